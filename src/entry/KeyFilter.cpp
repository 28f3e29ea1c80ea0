/*
 * Filters one key code in place through its reference parameter, so the caller reads zero as a
 * refusal.
 */
#include "entry/KeyFilter.h"

#include <QChar>
#include <QStringView>

namespace koratel {

void ValidNumbers(qint16 &KeyAscii)
{
    constexpr qint16 controlCodeLimit = 26;
    if (KeyAscii <= controlCodeLimit)
        return;
    if (QStringView(u"0123456789").contains(QChar(static_cast<char16_t>(KeyAscii))))
        return;
    KeyAscii = 0;
}

} // namespace koratel
