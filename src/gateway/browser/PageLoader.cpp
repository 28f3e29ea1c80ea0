#include "gateway/browser/PageLoader.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace koratel {

namespace {

// The Referer a browser sends under its default policy, strict-origin-when-cross-origin.
QByteArray refererFor(const Url &referrer, const Url &target)
{
    if (referrer.isNull())
        return {};
    if (referrer.origin() == target.origin()) {
        Url bare = referrer;
        bare.clearFragment();
        bare.clearCredentials();
        return bare.href();
    }
    if (referrer.scheme() == "https" && target.scheme() != "https")
        return {};
    return referrer.origin() + '/';
}

QString hostOf(const Url &url)
{
    return QString::fromLatin1(url.port() >= 0 ? url.host() + ':' + QByteArray::number(url.port()) : url.host());
}

QString displayed(const Url &url)
{
    return QString::fromLatin1(url.href());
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
    dropReply();
}

QNetworkAccessManager *PageLoader::manager()
{
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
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
    m_body.clear();
    // The one place where an address becomes Qt's: Qt may decode an escaped unreserved character.
    QNetworkRequest request(m_request.url.toQUrl());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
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
        if (!m_request.referrer.isNull())
            request.setRawHeader("Origin", m_request.referrer.origin());
        request.setHeader(QNetworkRequest::ContentTypeHeader, m_request.contentType);
        reply = manager()->post(request, m_request.body);
    } else {
        reply = manager()->get(request);
    }
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &PageLoader::onReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PageLoader::onMetaDataChanged);
    connect(reply, &QNetworkReply::finished, this, &PageLoader::onFinished);
    m_deadline.start(std::chrono::milliseconds(timeoutMs));
}

void PageLoader::onMetaDataChanged()
{
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_maximumBodySize)
        fail(tr("The page at %1 is larger than the limit of %2 bytes.").arg(displayed(m_request.url)).arg(m_maximumBodySize));
}

void PageLoader::onReadyRead()
{
    m_body += m_reply->readAll();
    if (m_body.size() > m_maximumBodySize)
        fail(tr("The page at %1 is larger than the limit of %2 bytes.").arg(displayed(m_request.url)).arg(m_maximumBodySize));
}

void PageLoader::onDeadline()
{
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
    const bool statusError = (error >= 201 && error <= 299) || (error >= 401 && error <= 499);
    if (status == 0 || (error != QNetworkReply::NoError && !statusError)) {
        fail(networkErrorText(reply->error(), reply->errorString()));
        return;
    }
    m_body += reply->readAll();
    if (m_body.size() > m_maximumBodySize) {
        fail(tr("The page at %1 is larger than the limit of %2 bytes.").arg(displayed(m_request.url)).arg(m_maximumBodySize));
        return;
    }

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const QByteArray location = reply->rawHeader("Location");
    if (redirect && !location.isEmpty()) {
        // Location is read as UTF-8, whatever the page's encoding, as browsers read it.
        const Result<Url> next = Url::parse(QString::fromUtf8(location), &m_request.url);
        if (!next) {
            fail(tr("The gateway redirected to %1, which is not a web address.").arg(QString::fromUtf8(location)));
            return;
        }
        if (++m_hops > m_maximumRedirects) {
            fail(tr("The gateway redirected more than %1 times.").arg(m_maximumRedirects));
            return;
        }
        dropReply();
        if ((status == 303 && m_request.method != "HEAD") || ((status == 301 || status == 302) && m_request.method == "POST")) {
            m_request.method = QByteArrayLiteral("GET");
            m_request.body.clear();
            m_request.contentType.clear();
        }
        m_request.url = *next;
        sendCurrent();
        return;
    }

    if (status >= 400) {
        const QString phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        fail(phrase.isEmpty() ? tr("The gateway answered %1.").arg(status) : tr("The gateway answered %1 %2.").arg(status).arg(phrase));
        return;
    }

    PageResponse response;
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
        return tr("The gateway's host %1 could not be found.").arg(QString::fromLatin1(m_request.url.host()));
    case QNetworkReply::RemoteHostClosedError:
        return tr("The gateway at %1 closed the connection without an answer.").arg(host);
    case QNetworkReply::TimeoutError:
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
        return tr("The page %1 could not be loaded: %2").arg(displayed(m_request.url), detail);
    }
}

} // namespace koratel
