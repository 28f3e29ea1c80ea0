#include "gateway/BrowserHost.h"

#include "gateway/browser/WebBrowser.h"

#include <QTimer>

namespace koratel {

BrowserHost::BrowserHost(QWidget *parent)
    : QWidget(parent)
    , m_engine(std::make_unique<WebBrowser>())
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

BrowserHost::~BrowserHost() = default;

void BrowserHost::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (m_painted)
        return;
    m_painted = true;
    // After this paint has reached the screen: what the engine loads must not hold the window up.
    QTimer::singleShot(0, this, [] { WebBrowser::prepare(); });
}

} // namespace koratel
