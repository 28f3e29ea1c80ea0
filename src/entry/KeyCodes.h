#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace koratel {

// The KeyAscii codes that a key press raises in a number box, one per typed character, in order.
// Empty for a key that types no character (arrows, Home, End, Delete, ...): the box handles it
// itself. std::nullopt when a typed character has no KeyAscii code, or when the press is an access
// key (below), so the press is dropped. key is a Qt::Key, text and modifiers as the key event
// carries them.
std::optional<std::vector<qint16>> keyAsciiCodes(int key, Qt::KeyboardModifiers modifiers, QStringView text);

// Whether a press is a character typed with Alt held (Ctrl+Alt is AltGr, which types). The design's
// toolkit hands such a press to the window's access keys, never to the box with the focus: where no
// control claims it, no box takes it either.
bool isAccessKeyPress(Qt::KeyboardModifiers modifiers, QStringView text);

} // namespace koratel
