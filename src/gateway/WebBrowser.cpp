// Placeholder until the engine lands: loads nothing, every load fails.
#include "WebBrowser.h"

#include "HtmlDocument.h"

#include <QTimer>

namespace koratel {

// Stands for a browser without an engine: the timeout and body limit are kept for their getters,
// and no load reads them.
struct WebBrowser::Private
{
    int readyState = 0;
    // Made up front and replaced nowhere here, so Document() gives the same empty document before
    // and after a failed navigation.
    std::shared_ptr<HtmlDocument> document = std::make_shared<HtmlDocument>();
    std::chrono::milliseconds timeout{30000};
    qint64 maxBody = 8 * 1024 * 1024;
};

WebBrowser::WebBrowser(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
}

WebBrowser::~WebBrowser() = default;

void WebBrowser::Navigate2(const QString &url)
{
    d->readyState = Loading;
    // The zero timer lets Navigate2 return with the state at Loading before the error is emitted.
    // With this as context, a browser destroyed meanwhile gets no call.
    QTimer::singleShot(0, this, [this, url] {
        d->readyState = Complete;
        emit NavigateError(QUrl(url), tr("The browser cannot load pages yet."));
    });
}

int WebBrowser::ReadyState() const { return d->readyState; }
std::shared_ptr<HtmlDocument> WebBrowser::Document() const { return d->document; }
void WebBrowser::setTransferTimeout(std::chrono::milliseconds timeout) { d->timeout = timeout; }
std::chrono::milliseconds WebBrowser::transferTimeout() const { return d->timeout; }
void WebBrowser::setMaximumBodySize(qint64 bytes) { d->maxBody = bytes; }
qint64 WebBrowser::maximumBodySize() const { return d->maxBody; }

} // namespace koratel
