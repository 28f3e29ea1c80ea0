#pragma once

#include <QtGlobal>

namespace koratel {

// The number boxes' key filter: a code of 26 or less (signed, so every negative code too) or one of
// the digits "0" to "9" passes unchanged; any other code is set to 0, which tells the box to drop
// the key.
void ValidNumbers(qint16 &KeyAscii);

} // namespace koratel
