#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace koratel {

// The KeyAscii codes that a key press raises in a number box, one per typed character, in order.
// Empty for a key that types no character (arrows, Home, End, Delete, ...): the box handles it
// itself. std::nullopt when a typed character has no KeyAscii code, so the press is dropped.
// key is a Qt::Key, text and modifiers as the key event carries them.
std::optional<std::vector<qint16>> keyAsciiCodes(int key, Qt::KeyboardModifiers modifiers, QStringView text);

} // namespace koratel
