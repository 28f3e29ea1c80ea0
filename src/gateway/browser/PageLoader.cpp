/*
 * Loads one page at a time over HTTP and hands the outcome to the finished signal, as a page or as
 * a failure with its reason. start() stores the request and sendCurrent() sends it; onFinished()
 * then either rewrites the stored request for a redirect and sends again, or reports. Size limits,
 * the deadline and network errors end in fail(). Both reporting paths drop the reply before they
 * emit, so a receiver may start the next load from within the signal. A load that is aborted or
 * replaced emits nothing.
 */
#include "gateway/browser/PageLoader.h"

#include "gateway/browser/Ascii.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace koratel {

namespace {

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // A port left out counts as the scheme's default, so an https address with port 443 written
    // out equals one without it.
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(a.scheme() == u"https" ? 443 : 80) == b.port(b.scheme() == u"https" ? 443 : 80);
}

QByteArray originOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toEncoded();
}

// The Referer a browser sends under its default policy, strict-origin-when-cross-origin.
QByteArray refererFor(const QUrl &referrer, const QUrl &target)
{
    if (!referrer.isValid() || !ascii::isWebScheme(referrer))
        return {};
    if (sameOrigin(referrer, target))
        return referrer.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo).toEncoded();
    // A page that came over https is not named to a target that does not use it.
    if (referrer.scheme() == u"https" && target.scheme() != u"https")
        return {};
    // The origin carries no path, so the slash makes it the address of the site's root.
    return originOf(referrer) + '/';
}

QString hostOf(const QUrl &url)
{
    // port() is -1 when the address states none, so only a port that was written out is shown.
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

} // namespace

PageLoader::PageLoader(QObject *parent)
    : QObject(parent)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &PageLoader::onDeadline);
}

PageLoader::~PageLoader()
{
    // Disconnects before aborting, so the reply cannot call back into a loader that is being
    // destroyed.
    dropReply();
}

QNetworkAccessManager *PageLoader::manager()
{
    // Made on first use and kept for the loader's life, so cookies set by one answer go out with
    // later requests, including those that follow a redirect.
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        // Redirects must reach onFinished(), which counts them, adapts the method and has the
        // headers built anew for each hop.
        m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_manager->setStrictTransportSecurityEnabled(false);
        m_manager->setCookieJar(new QNetworkCookieJar(m_manager));
    }
    return m_manager;
}

QNetworkCookieJar *PageLoader::cookieJar()
{
    return manager()->cookieJar();
}

void PageLoader::start(const PageRequest &request)
{
    // A load still under way is dropped without a finished signal; only the new one reports.
    dropReply();
    m_request = request;
    m_hops = 0;
    sendCurrent();
}

void PageLoader::abort()
{
    dropReply();
}

void PageLoader::sendCurrent()
{
    // Cleared for each hop, or the body of a redirect answer would stand in front of the next
    // page's.
    m_body.clear();
    QNetworkRequest request(m_request.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt takes an int, and a timeout of 0 would switch its limit off, so the value is held between
    // 1 and the largest int.
    const auto timeoutMs = int(std::clamp<qint64>(m_timeout.count(), 1, std::numeric_limits<int>::max()));
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Mozilla/5.0 (compatible; Koratel/1.0)"));
    request.setRawHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    // The pages are read by the program, which looks for English texts; ask for those.
    request.setRawHeader("Accept-Language", "en");
    const QByteArray referer = refererFor(m_request.referrer, m_request.url);
    if (!referer.isEmpty())
        request.setRawHeader("Referer", referer);

    QNetworkReply *reply = nullptr;
    if (m_request.method == "POST") {
        // The Origin header goes out with posts only, and only when the referring page has a web
        // address.
        if (m_request.referrer.isValid() && ascii::isWebScheme(m_request.referrer))
            request.setRawHeader("Origin", originOf(m_request.referrer));
        request.setHeader(QNetworkRequest::ContentTypeHeader, m_request.contentType);
        reply = manager()->post(request, m_request.body);
    } else {
        reply = manager()->get(request);
    }
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &PageLoader::onReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PageLoader::onMetaDataChanged);
    connect(reply, &QNetworkReply::finished, this, &PageLoader::onFinished);
    // The transfer timeout above ends a transfer that stalls; this timer also ends one that keeps
    // trickling. It restarts with each hop, so a load with 2 redirects may take up to three times
    // the timeout.
    m_deadline.start(std::chrono::milliseconds(timeoutMs));
}

void PageLoader::onMetaDataChanged()
{
    // Refuses an oversized page by its declared length before the body is read. The header may be
    // absent, so the bytes received are counted as well.
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_maximumBodySize)
        fail(tr("The page at %1 is larger than the limit of %2 bytes.").arg(m_request.url.toDisplayString()).arg(m_maximumBodySize));
}

void PageLoader::onReadyRead()
{
    m_body += m_reply->readAll();
    if (m_body.size() > m_maximumBodySize)
        fail(tr("The page at %1 is larger than the limit of %2 bytes.").arg(m_request.url.toDisplayString()).arg(m_maximumBodySize));
}

void PageLoader::onDeadline()
{
    // Dividing as a double keeps fractions: 1500 ms reads as 1.5 seconds.
    fail(tr("The gateway at %1 did not answer within %2 seconds.").arg(hostOf(m_request.url)).arg(double(m_timeout.count()) / 1000.0));
}

void PageLoader::onFinished()
{
    QNetworkReply *reply = m_reply;
    m_deadline.stop();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Content and server errors only restate the HTTP status, which is judged below; any other
    // error (a connection lost mid-body, say) fails the load even after a status line came.
    const int error = reply->error();
    // A 404 arrives as ContentNotFoundError (203) and passes, to be reported by its status below.
    // RemoteHostClosedError (2) after a status of 200 fails the load.
    const bool statusError = (error >= 201 && error <= 299) || (error >= 401 && error <= 499);
    // Status 0 means that no HTTP answer came at all.
    if (status == 0 || (error != QNetworkReply::NoError && !statusError)) {
        fail(networkErrorText(reply->error(), reply->errorString()));
        return;
    }
    m_body += reply->readAll();
    if (m_body.size() > m_maximumBodySize) {
        fail(tr("The page at %1 is larger than the limit of %2 bytes.").arg(m_request.url.toDisplayString()).arg(m_maximumBodySize));
        return;
    }

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const QByteArray location = reply->rawHeader("Location");
    // A redirect status without a Location is not followed; it falls through and is delivered as a
    // page.
    if (redirect && !location.isEmpty()) {
        // A relative Location is resolved against the address of this hop, not against the one the
        // load started with.
        const QUrl next = m_request.url.resolved(QUrl(QString::fromUtf8(location).trimmed()));
        if (!next.isValid() || !ascii::isWebScheme(next)) {
            fail(tr("The gateway redirected to %1, which is not a web address.").arg(QString::fromUtf8(location)));
            return;
        }
        // Counted before the test: with a limit of 5, five redirects are followed and the sixth
        // fails.
        if (++m_hops > m_maximumRedirects) {
            fail(tr("The gateway redirected more than %1 times.").arg(m_maximumRedirects));
            return;
        }
        dropReply();
        // A POST answered with 301, 302 or 303 goes on as a GET without body or content type;
        // after 307 or 308 the method and body are sent again unchanged.
        if ((status == 303 && m_request.method != "HEAD") || ((status == 301 || status == 302) && m_request.method == "POST")) {
            m_request.method = QByteArrayLiteral("GET");
            m_request.body.clear();
            m_request.contentType.clear();
        }
        // The referrer stays that of the first request, but sendCurrent() works out the Referer
        // header again for the new target.
        m_request.url = next;
        sendCurrent();
        return;
    }

    if (status >= 400) {
        // The reason phrase is optional, and HTTP/2 has none, so the message must also read well
        // without it.
        const QString phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        fail(phrase.isEmpty() ? tr("The gateway answered %1.").arg(status) : tr("The gateway answered %1 %2.").arg(status).arg(phrase));
        return;
    }

    PageResponse response;
    // After redirects this is the address of the last hop, the one that gave the body.
    response.url = m_request.url;
    response.httpStatus = status;
    response.contentType = reply->rawHeader("Content-Type");
    response.refresh = reply->rawHeader("Refresh");
    response.body = std::move(m_body);
    m_body = QByteArray();
    dropReply();
    emit finished(response);
}

void PageLoader::fail(const QString &reason)
{
    PageResponse response;
    response.url = m_request.url;
    response.status = Status::failure(reason);
    // Read before dropReply() clears m_reply. Without a reply, or before a status line has come,
    // there is no HTTP status to pass on.
    if (m_reply)
        response.httpStatus = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    dropReply();
    m_body = QByteArray();
    emit finished(response);
}

void PageLoader::dropReply()
{
    m_deadline.stop();
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    // The order matters: abort() emits finished at once, which would re-enter onFinished() if the
    // reply were still connected. Deletion is deferred because this may run inside one of the
    // reply's own signals.
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

QString PageLoader::networkErrorText(int error, const QString &detail) const
{
    const QString host = hostOf(m_request.url);
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return tr("The gateway at %1 refused the connection.").arg(host);
    case QNetworkReply::HostNotFoundError:
        return tr("The gateway's host %1 could not be found.").arg(m_request.url.host());
    case QNetworkReply::RemoteHostClosedError:
        return tr("The gateway at %1 closed the connection without an answer.").arg(host);
    case QNetworkReply::TimeoutError:
    // Qt reports an expired transfer timeout as a cancelled operation. The loader's own aborts do
    // not get here, since dropReply() disconnects first.
    case QNetworkReply::OperationCanceledError:
        return tr("The gateway at %1 did not answer within %2 seconds.").arg(host).arg(double(m_timeout.count()) / 1000.0);
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::InsecureRedirectError:
        return tr("A secure connection to %1 could not be made: %2").arg(host, detail);
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return tr("The network is not available: %1").arg(detail);
    default:
        return tr("The page %1 could not be loaded: %2").arg(m_request.url.toDisplayString(), detail);
    }
}

} // namespace koratel
