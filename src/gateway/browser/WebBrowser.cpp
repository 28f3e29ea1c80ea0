/*
 * Drives one navigation at a time through a page loader, an HTML parse and two timers, and reports
 * the outcome with signals. Navigate2(), submit() and a page's refresh meet in navigate(), which
 * numbers the navigation and starts the loader. The answer goes to onLoaded(), which swaps in the
 * parsed document and then either arms the refresh timer or announces completion; failures and the
 * deadline end in completeWithError(). A slot may navigate from inside a signal, so code that goes
 * on after emitting one first compares its number with the current one.
 */
#include "gateway/browser/WebBrowser.h"

#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/internal/CurlLibrary.h"
#include "gateway/browser/internal/PageLoader.h"
#include "gateway/browser/internal/PageParse.h"

#include <QTimer>

#include <algorithm>

namespace koratel {

namespace {

// A GET form's query holds what was typed: a notice names only where it would have gone.
QByteArray withoutQuery(const Url &url)
{
    return url.origin() + url.path();
}

} // namespace

struct WebBrowser::Private
{
    WebBrowser *q = nullptr;
    int readyState = Uninitialized;
    std::shared_ptr<HtmlDocument> document = std::make_shared<HtmlDocument>();
    PageLoader loader;
    QTimer refreshTimer;
    // Covers a navigation together with its refreshes: navigate() restarts it only for a call that
    // is not a refresh.
    QTimer deadline;
    std::chrono::milliseconds deadlineLength{30000};
    Url refreshUrl;
    // Kept because a navigation that runs out of time has no response to take an address from.
    Url loadingUrl;
    // Stays true through later refreshes, since the form's data has left whatever page comes next;
    // a navigation that is not a refresh clears it.
    bool submissionSent = false;
    int refreshes = 0;
    int maximumRefreshes = 20;
    // Counts navigations, so that work which emitted a signal notices a navigation made by a slot.
    quint64 navigation = 0;

    void onLoaded(const PageResponse &response, quint64 id);
    void completeWithError(const Url &url, const QString &reason, quint64 id);
    void onDeadline();
};

void WebBrowser::Private::onLoaded(const PageResponse &response, quint64 id)
{
    submissionSent = submissionSent || response.submissionSent;
    if (!response.status) {
        completeWithError(response.url, response.status.message(), id);
        return;
    }
    readyState = Interactive;
    std::unique_ptr<DocumentModel> parsed = parsePage(response.url, response.body, response.contentType, response.refresh);
    if (!parsed->unreadable.isEmpty()) {
        completeWithError(response.url, parsed->unreadable, id);
        return;
    }
    // Copied out before the parsed model is moved into the document.
    const std::optional<Refresh> refresh = parsed->refresh;
    document = std::make_shared<HtmlDocument>(std::move(parsed));
    // Keeps this page alive through the signals, even if a slot runs an event loop in which
    // another document replaces it.
    const std::shared_ptr<HtmlDocument> page = document;
    emit q->TitleChange(page->title());
    if (id != navigation)
        return;
    readyState = Complete;

    // A refresh that would come after the deadline is not waited for.
    if (refresh && refreshes < maximumRefreshes && !refresh->url.isNull()
        && std::chrono::milliseconds(deadline.remainingTime()) > refresh->delay) {
        // With a maximum of 20, the twentieth refresh still starts (19 < 20) and the page it
        // brings is taken as it is. The deadline keeps running meanwhile: with 28 seconds left, a
        // delay of 5 is waited for and one of 30 is not.
        refreshUrl = refresh->url;
        refreshTimer.start(refresh->delay);
        return;
    }
    deadline.stop();
    // Comes last, with no state changed after it, so a slot can start the next navigation without
    // having it overwritten.
    emit q->DocumentComplete(page->url().toQUrl());
}

void WebBrowser::Private::completeWithError(const Url &url, const QString &reason, quint64 id)
{
    deadline.stop();
    // Read before the document is replaced: the empty title is signalled only when there was a
    // title to take away.
    const bool hadTitle = !document->title().isEmpty();
    readyState = Interactive;
    document = std::make_shared<HtmlDocument>(url);
    if (hadTitle) {
        emit q->TitleChange(QString());
        if (id != navigation)
            return;
    }
    readyState = Complete;
    emit q->NavigateError(url.toQUrl(), reason);
}

void WebBrowser::Private::onDeadline()
{
    if (!loader.isLoading() && !refreshTimer.isActive())
        return;
    // Asked before abort(), because the loader's answer counts only while it is loading.
    submissionSent = submissionSent || (loader.isLoading() && loader.submissionSent());
    loader.abort();
    refreshTimer.stop();
    // A fresh number makes whatever still carries the old one stale, and lets completeWithError()
    // notice a slot that navigates.
    const quint64 id = ++navigation;
    completeWithError(loadingUrl,
                      QStringLiteral("The gateway did not finish its answer within %1 seconds.").arg(double(deadlineLength.count()) / 1000.0),
                      id);
}

WebBrowser::WebBrowser(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
    d->refreshTimer.setSingleShot(true);
    d->deadline.setSingleShot(true);
    connect(&d->deadline, &QTimer::timeout, this, [this] { d->onDeadline(); });
    connect(&d->refreshTimer, &QTimer::timeout, this, [this] {
        // Counted when the refresh starts, not when it is scheduled, so one cancelled during its
        // delay does not count.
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

WebBrowser::~WebBrowser() = default;

void WebBrowser::Navigate2(const QString &url)
{
    // Typed or configured text, read as a browser's address bar reads a whole address.
    const Result<Url> address = Url::parse(url);
    PageRequest request;
    if (address)
        request.url = *address;
    navigate(request, false, address ? QString() : address.message());
}

void WebBrowser::navigate(const PageRequest &request, bool refresh, const QString &unusable)
{
    const quint64 id = ++d->navigation;
    d->refreshTimer.stop();
    d->loader.abort();
    // A refresh inherits the count, the submission flag and the running deadline, so a chain of
    // refreshing pages cannot extend its own time.
    if (!refresh) {
        d->refreshes = 0;
        d->submissionSent = false;
        d->deadline.start(d->deadlineLength);
    }
    d->readyState = Loading;
    const Url &url = request.url;
    d->loadingUrl = url;
    if (url.isNull()) {
        const QString reason = unusable.isEmpty() ? QStringLiteral("The page has no web address.") : unusable;
        // Reported from the event loop, as a failed load would be.
        QTimer::singleShot(0, this, [this, url, reason, id] {
            // Stop() or another navigation may have come before the event loop got here; the
            // failure is then dropped.
            if (id == d->navigation)
                d->completeWithError(url, reason, id);
        });
        return;
    }
    d->loader.start(request);
}

Status WebBrowser::submit(const HtmlForm &form)
{
    // Compares identity, not address: the same page loaded again is a new document, and forms of
    // the earlier one are refused.
    if (&form.document() != d->document.get())
        return Status::failure(QStringLiteral("The form cannot be sent: its page is no longer the one shown."));
    Result<PageRequest> request = form.submission();
    if (!request)
        return request.status();
    // As browsers do, a secure page's form does not send its fields in the clear.
    if (request->referrer.scheme() == "https" && request->url.scheme() == "http")
        return Status::failure(QStringLiteral("The form would send the message unencrypted to %1, although its "
                                              "page came over a secure connection.")
                                   .arg(QString::fromLatin1(withoutQuery(request->url))));
    // Set only after the checks above, so a refused form leaves the current page and any load
    // under way untouched.
    request->formSubmission = true;
    navigate(*request, false);
    return {};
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
    d->loader.setSilenceTimeout(timeout);
}

std::chrono::milliseconds WebBrowser::transferTimeout() const
{
    return d->loader.silenceTimeout();
}

void WebBrowser::setNavigationDeadline(std::chrono::milliseconds deadline)
{
    // Read when a navigation starts; a timer already running keeps its length.
    d->deadlineLength = deadline;
}

std::chrono::milliseconds WebBrowser::navigationDeadline() const
{
    return d->deadlineLength;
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
    // A negative number counts as 0, which follows no refresh.
    d->maximumRefreshes = std::max(0, refreshes);
}

int WebBrowser::maximumRefreshes() const
{
    return d->maximumRefreshes;
}

void WebBrowser::prepare()
{
    CurlLibrary::preload();
}

QByteArrayList WebBrowser::cookieNames() const
{
    return d->loader.cookieNames();
}

void WebBrowser::setCertificateAuthorities(const QString &pemFile)
{
    d->loader.setCertificateAuthorities(pemFile);
}

void WebBrowser::Stop()
{
    // Makes a failure still queued by navigate() stale, and stops a handler that is waiting for a
    // slot to return from going on.
    ++d->navigation;
    // Saved before abort(), after which the loader is no longer asked.
    d->submissionSent = submissionSent();
    d->loader.abort();
    d->refreshTimer.stop();
    d->deadline.stop();
    if (d->readyState != Uninitialized)
        d->readyState = Complete;
}

bool WebBrowser::submissionSent() const
{
    // The flag holds what earlier loads of this navigation sent; the loader adds the one still
    // running.
    return d->submissionSent || (d->loader.isLoading() && d->loader.submissionSent());
}

} // namespace koratel
