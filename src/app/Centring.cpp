/*
 * Centres by size, then adds the screen's own corner: a window 400 wide on a 1920 wide screen
 * starting at x = 1920 lands at 2680.
 */
#include "app/Centring.h"

#include <cmath>

namespace koratel {

QPoint centredTopLeft(const QSize &windowOuter, const QRect &screen)
{
    const float left = static_cast<float>(screen.width()) / 2.0F - static_cast<float>(windowOuter.width()) / 2.0F;
    const float top = static_cast<float>(screen.height()) / 2.0F - static_cast<float>(windowOuter.height()) / 2.0F;
    return screen.topLeft() + QPoint(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
}

} // namespace koratel
