#include "entry/KeyCodes.h"

#include <QChar>
#include <QList>
#include <QString>

namespace koratel {

namespace {

// Keys that Qt may hand over with a character (Delete as U+007F, function keys in a private-use
// range) although a text box takes them as editing or movement, never as a typed character.
bool typesNoCharacter(int key)
{
    if (key < Qt::Key_Escape || key > Qt::Key_unknown)
        return false;
    switch (key) {
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Backspace:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_unknown:
        return false;
    default:
        return true;
    }
}

} // namespace

bool isAccessKeyPress(Qt::KeyboardModifiers modifiers, QStringView text)
{
    if (!modifiers.testFlag(Qt::AltModifier) || modifiers.testFlag(Qt::ControlModifier) || text.isEmpty())
        return false;
    // Control codes (Backspace, Enter, Tab) keep their editing meaning under Alt.
    const QChar first = text.front();
    return first.isPrint() || first.isSurrogate();
}

std::optional<std::vector<qint16>> keyAsciiCodes(int key, Qt::KeyboardModifiers modifiers, QStringView text)
{
    std::vector<qint16> codes;
    if (typesNoCharacter(key))
        return codes;
    if (isAccessKeyPress(modifiers, text))
        return std::nullopt;
    // Ctrl with a letter types that letter's control code on the usual platforms; some hand over
    // the plain letter instead.
    const bool control = modifiers.testFlag(Qt::ControlModifier) && !modifiers.testFlag(Qt::AltModifier);
    for (char32_t code : text.toUcs4()) {
        if (control && code < 0x80 && QChar::isLetter(code))
            code = QChar::toUpper(code) - U'A' + 1;
        // KeyAscii is a signed 16-bit code: a character that does not fit is no digit.
        if (code < 1 || code > 32767)
            return std::nullopt;
        codes.push_back(static_cast<qint16>(code));
    }
    return codes;
}

} // namespace koratel
