#pragma once

#include <QString>
#include <QStringList>

namespace koratel {

// The window asks for its design's font families; where one is missing, Qt falls back to the first
// installed look-alike of similar metrics, so that the text keeps its place in the boxes and labels.
// Call once, before the window is created; it looks nothing up.
void installFontSubstitutes();

// The look-alikes tried for family, best first; empty for a family the window does not use.
QStringList fontLookAlikes(const QString &family);

} // namespace koratel
