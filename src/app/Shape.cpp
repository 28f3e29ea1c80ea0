#include "app/Shape.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace koratel {

Shape::Shape(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Shape::setBorder(const QColor &colour, int width)
{
    m_border = colour;
    m_borderWidth = width;
    update();
}

void Shape::setFill(const QColor &colour)
{
    m_fill = colour;
    update();
}

void Shape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the path: inset by half its width so the whole border lies inside.
    const qreal inset = m_borderWidth / 2.0;
    const QRectF outline = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Corners of about a sixth of the shorter side, as a rounded panel of this size usually has.
    const qreal radius = std::min(width(), height()) / 6.0;
    QPen pen(m_border, m_borderWidth);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(m_borderWidth > 0 ? pen : QPen(Qt::NoPen));
    painter.setBrush(m_fill);
    painter.drawRoundedRect(outline, radius, radius);
}

} // namespace koratel
