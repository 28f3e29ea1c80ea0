#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace koratel {

// Where the load step puts a window of outer size windowOuter (frame included) on screen: half the
// screen's size minus half the window's, in single precision, rounded to the nearest pixel (halves
// away from zero). Not clamped: a window larger than the screen gets a negative offset.
QPoint centredTopLeft(const QSize &windowOuter, const QRect &screen);

} // namespace koratel
