#include "gateway/BrowserHost.h"

namespace koratel {

BrowserHost::BrowserHost(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

} // namespace koratel
