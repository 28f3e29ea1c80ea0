#include "gateway/BrowserHost.h"

#include "gateway/browser/WebBrowser.h"

namespace koratel {

BrowserHost::BrowserHost(QWidget *parent)
    : QWidget(parent)
    , m_engine(std::make_unique<WebBrowser>())
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

BrowserHost::~BrowserHost() = default;

} // namespace koratel
