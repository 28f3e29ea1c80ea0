#pragma once

#include <QColor>
#include <QWidget>

namespace koratel {

// A rounded rectangle with a solid border drawn inside its rectangle and a solid fill; it takes no
// input and never the focus.
class Shape final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Shape)

public:
    explicit Shape(QWidget *parent = nullptr);

    void setBorder(const QColor &colour, int width);
    void setFill(const QColor &colour);
    QColor borderColour() const { return m_border; }
    int borderWidth() const { return m_borderWidth; }
    QColor fillColour() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_border = Qt::black;
    int m_borderWidth = 1;
    QColor m_fill = Qt::transparent;
};

} // namespace koratel
