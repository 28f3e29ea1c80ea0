#include "gateway/browser/WebBrowser.h"

#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/FormModel.h"
#include "gateway/browser/PageLoader.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace koratel {

struct WebBrowser::Private
{
    WebBrowser *q = nullptr;
    int readyState = Uninitialized;
    std::shared_ptr<HtmlDocument> document = std::make_shared<HtmlDocument>();
    PageLoader loader;
    QTimer refreshTimer;
    QUrl refreshUrl;
    int refreshes = 0;
    int maximumRefreshes = 20;
    // Counts navigations, so that work which emitted a signal notices a navigation made by a slot.
    quint64 navigation = 0;

    void hold(std::shared_ptr<HtmlDocument> next);
    void onLoaded(const PageResponse &response, quint64 id);
    void completeWithError(const QUrl &url, const QString &reason, quint64 id);
};

void WebBrowser::Private::hold(std::shared_ptr<HtmlDocument> next)
{
    DocumentModel::of(*document).navigate = nullptr;
    document = std::move(next);
    QPointer<WebBrowser> browser(q);
    DocumentModel::of(*document).navigate = [browser](const PageRequest &request) -> Status {
        if (!browser)
            return Status::failure(QStringLiteral("The form cannot be sent: its browser is gone."));
        browser->navigate(request, false);
        return {};
    };
}

void WebBrowser::Private::onLoaded(const PageResponse &response, quint64 id)
{
    if (!response.status) {
        completeWithError(response.url, response.status.message(), id);
        return;
    }
    readyState = Interactive;
    auto parsed = HtmlDocument::parse(response.url, response.body, response.contentType, response.refresh);
    if (const Status readable = parsed->readable(); !readable) {
        completeWithError(response.url, readable.message(), id);
        return;
    }
    hold(std::move(parsed));
    const std::shared_ptr<HtmlDocument> page = document;
    emit q->TitleChange(page->title());
    if (id != navigation)
        return;
    readyState = Complete;

    const std::optional<Refresh> refresh = page->refresh();
    if (refresh && refreshes < maximumRefreshes && refresh->url.isValid()
        && (refresh->url.scheme() == u"http" || refresh->url.scheme() == u"https")) {
        refreshUrl = refresh->url;
        refreshTimer.start(refresh->delay);
        return;
    }
    emit q->DocumentComplete(page->url());
}

void WebBrowser::Private::completeWithError(const QUrl &url, const QString &reason, quint64 id)
{
    const bool hadTitle = !document->title().isEmpty();
    readyState = Interactive;
    hold(std::make_shared<HtmlDocument>(url));
    if (hadTitle) {
        emit q->TitleChange(QString());
        if (id != navigation)
            return;
    }
    readyState = Complete;
    emit q->NavigateError(url, reason);
}

WebBrowser::WebBrowser(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
    d->refreshTimer.setSingleShot(true);
    connect(&d->refreshTimer, &QTimer::timeout, this, [this] {
        ++d->refreshes;
        PageRequest request;
        request.url = d->refreshUrl;
        request.referrer = d->document->url();
        navigate(request, true);
    });
    connect(&d->loader, &PageLoader::finished, this, [this](const PageResponse &response) {
        d->onLoaded(response, d->navigation);
    });
}

WebBrowser::~WebBrowser()
{
    DocumentModel::of(*d->document).navigate = nullptr;
}

void WebBrowser::Navigate2(const QString &url)
{
    PageRequest request;
    request.url = QUrl(url.trimmed());
    navigate(request, false);
}

void WebBrowser::navigate(const PageRequest &request, bool refresh)
{
    const quint64 id = ++d->navigation;
    d->refreshTimer.stop();
    d->loader.abort();
    if (!refresh)
        d->refreshes = 0;
    d->readyState = Loading;
    const QUrl &url = request.url;
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty()) {
        const QString reason = url.isValid() && !url.scheme().isEmpty()
            ? tr("%1 is not a web address; only http and https pages load.").arg(url.toDisplayString())
            : tr("\"%1\" is not a web address.").arg(url.toString());
        // Reported from the event loop, as a failed load would be.
        QTimer::singleShot(0, this, [this, url, reason, id] {
            if (id == d->navigation)
                d->completeWithError(url, reason, id);
        });
        return;
    }
    d->loader.start(request);
}

int WebBrowser::ReadyState() const
{
    return d->readyState;
}

std::shared_ptr<HtmlDocument> WebBrowser::Document() const
{
    return d->document;
}

void WebBrowser::setTransferTimeout(std::chrono::milliseconds timeout)
{
    d->loader.setTransferTimeout(timeout);
}

std::chrono::milliseconds WebBrowser::transferTimeout() const
{
    return d->loader.transferTimeout();
}

void WebBrowser::setMaximumBodySize(qint64 bytes)
{
    d->loader.setMaximumBodySize(bytes);
}

qint64 WebBrowser::maximumBodySize() const
{
    return d->loader.maximumBodySize();
}

void WebBrowser::setMaximumRefreshes(int refreshes)
{
    d->maximumRefreshes = std::max(0, refreshes);
}

int WebBrowser::maximumRefreshes() const
{
    return d->maximumRefreshes;
}

QNetworkCookieJar *WebBrowser::cookieJar()
{
    return d->loader.cookieJar();
}

} // namespace koratel
