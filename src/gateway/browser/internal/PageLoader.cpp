#include "gateway/browser/internal/PageLoader.h"

#include "gateway/browser/internal/ContentDecoding.h"
#include "gateway/browser/internal/CurlLibrary.h"
#include "gateway/browser/internal/PageLoaderTransfer.h"
#include "gateway/browser/internal/TransferFailure.h"

#include <QSocketNotifier>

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

QString tooLarge(const QUrl &url, qint64 limit)
{
    return QStringLiteral("The page at %1 is larger than the limit of %2 bytes.").arg(url.toDisplayString()).arg(limit);
}

QString undecodable(const QUrl &url)
{
    return QStringLiteral("The gateway at %1 sent a broken response: its compressed body cannot be decoded.")
        .arg(hostOf(url));
}

QString silent(const QUrl &url, std::chrono::milliseconds silence)
{
    return QStringLiteral("The gateway at %1 sent nothing for %2 seconds.")
        .arg(hostOf(url))
        .arg(double(silence.count()) / 1000.0);
}

} // namespace

PageLoader::PageLoader(QObject *parent)
    : QObject(parent)
{
    m_curlTimer.setSingleShot(true);
    // libcurl asks for waits of a millisecond or so; a coarse timer would make each one longer.
    m_curlTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_curlTimer, &QTimer::timeout, this, [this] { socketActivity(CURL_SOCKET_TIMEOUT, 0); });
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        // Bytes that came meanwhile only noted the time; the wait runs on from the last of them.
        const std::chrono::milliseconds quiet(m_lastActivity.elapsed());
        if (quiet < m_silence)
            m_silenceTimer.start(m_silence - quiet);
        else
            fail(silent(messageUrl(), m_silence));
    });
}

PageLoader::~PageLoader()
{
    dropEasy();
    // libcurl closes its connections here and may still report their sockets.
    m_curl.reset();
    for (const SocketWatch &watch : std::as_const(m_sockets)) {
        delete watch.read;
        delete watch.write;
    }
}

void PageLoader::start(const PageRequest &request)
{
    dropEasy();
    m_request = request;
    m_hops = 0;
    m_formResent = false;
    m_formSentTo.clear();
    m_formQueryUrl.clear();
    m_submissionSent = false;
    if (haveCurl()) {
        sendCurrent();
        return;
    }
    // libcurl loads on a thread while the program starts; a load asked for before waits for it.
    m_awaitingLibrary = true;
    CurlLibrary::whenLoaded(this, [this] { onLibraryLoaded(); });
}

void PageLoader::onLibraryLoaded()
{
    if (!m_awaitingLibrary)
        return; // dropped meanwhile, or started on an earlier call
    m_awaitingLibrary = false;
    if (haveCurl())
        sendCurrent();
    else
        fail(CurlLibrary::loadError());
}

bool PageLoader::haveCurl()
{
    if (m_curl && m_easyCaFile == m_caFile)
        return true;
    const CurlLibrary *lib = CurlLibrary::get();
    if (!lib)
        return false;
    if (!m_curl) {
        m_curl = std::make_unique<Curl>(*lib);
        lib->curl_multi_setopt(m_curl->multi, CURLMOPT_SOCKETFUNCTION, &Curl::socket);
        lib->curl_multi_setopt(m_curl->multi, CURLMOPT_SOCKETDATA, this);
        lib->curl_multi_setopt(m_curl->multi, CURLMOPT_TIMERFUNCTION, &Curl::timer);
        lib->curl_multi_setopt(m_curl->multi, CURLMOPT_TIMERDATA, this);
    } else {
        // Other authorities: a handle set up afresh, so that none of the old ones stays.
        lib->curl_easy_cleanup(m_curl->easy);
        m_curl->easy = lib->curl_easy_init();
    }
    // What every request of this loader shares, set once on the one handle.
    CURL *easy = m_curl->easy;
    lib->curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    lib->curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    lib->curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    lib->curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    // Every encoding this libcurl knows is asked for, and undone here (takeBody) as the bytes
    // come, so that the cap holds for a bomb too and a stream that stops short is seen to.
    lib->curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    lib->curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // libcurl's cookie engine, shared by every transfer of this loader, keeps the cookies as the
    // cookie standard has them: prefixes, host-only cookies on addresses, the public suffixes.
    lib->curl_easy_setopt(easy, CURLOPT_SHARE, m_curl->share);
    lib->curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    lib->curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Curl::header);
    lib->curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    lib->curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Curl::body);
    lib->curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    lib->curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Curl::upload);
    lib->curl_easy_setopt(easy, CURLOPT_READDATA, this);
    lib->curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    lib->curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Curl::progress);
    lib->curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    lib->curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    lib->curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Curl::sslContext);
    lib->curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    if (!m_caFile.isEmpty()) {
        const QByteArray file = m_caFile.toLocal8Bit();
        lib->curl_easy_setopt(easy, CURLOPT_CAINFO, file.constData());
        lib->curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    m_easyCaFile = m_caFile;
    return true;
}

void PageLoader::abort()
{
    dropEasy();
}

void PageLoader::sendCurrent()
{
    m_body.clear();
    m_headerBytes = 0;
    m_reasonPhrase.clear();
    m_contentType.clear();
    m_refresh.clear();
    m_location.clear();
    m_abortReason.clear();
    m_seenDown = m_seenUp = 0;
    m_uploadOffset = 0;
    m_nameOnlyInCommonName = false;
    m_clientCertificateAsked = false;
    m_contentLength.clear();
    m_contentEncoding.clear();
    m_decoding = false;
    m_decoder.reset(); // nothing of the last hop's body is waited for
    m_errorText[0] = 0;
    // The one place where an address becomes the bytes on the request line.
    {
        Url sent = m_request.url;
        sent.clearFragment();
        m_url = sent.href();
    }
    if (carriesForm())
        m_formSentTo.append(m_url);
    else if (m_request.formSubmission && m_hops == 0)
        m_formQueryUrl = m_url; // a GET form's data is its query

    const CurlLibrary &lib = m_curl->lib;
    CURL *easy = m_curl->easy;
    m_easy = easy;
    lib.curl_easy_setopt(easy, CURLOPT_URL, m_url.constData());
    lib.curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_maximumBodySize));

    m_curl->clearHeaders();
    const QByteArray referer = refererFor(m_request.referrer, m_request.url);
    if (!referer.isEmpty())
        m_curl->addHeader("Referer: " + referer);
    if (m_request.method == "POST") {
        if (!m_request.referrer.isNull())
            m_curl->addHeader("Origin: " + m_request.referrer.origin());
        m_curl->addHeader("Content-Type: " + m_request.contentType);
        // The whole body follows the headers at once; a server never gets to ask for it twice.
        m_curl->addHeader("Expect:");
        lib.curl_easy_setopt(easy, CURLOPT_POST, 1L);
        lib.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_request.body.size()));
    } else {
        lib.curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // libcurl repeats a request that fails on a reused connection before any answer (the server
    // may have closed it meanwhile). A body it cannot rewind stops that once a byte of it has left;
    // a request whose headers alone make the submission (a GET form, an empty post) has nothing to
    // stop it, so it gets a new connection.
    const bool fresh = (m_request.method == "POST" && m_request.body.isEmpty())
        || (m_request.formSubmission && m_hops == 0 && m_request.method != "POST");
    lib.curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long(fresh));
    lib.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_curl->requestHeaders());

    m_lastActivity.start();
    m_silenceTimer.start(m_silence);
    lib.curl_multi_add_handle(m_curl->multi, easy);
    // The request goes out now, not after what the event loop does first (a window's repaint);
    // a load that ends at once is still reported from the event loop.
    int running = 0;
    lib.curl_multi_socket_action(m_curl->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    if (running == 0)
        m_curlTimer.start(0);
}

std::size_t PageLoader::takeHeader(QByteArrayView data)
{
    noteActivity();
    QByteArrayView line = data;
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new block of headers: an interim 1xx answer's are forgotten, but still count towards
        // the cap, or a flood of them would never reach it.
        m_contentLength.clear();
        m_contentEncoding.clear();
        m_contentType.clear();
        m_refresh.clear();
        m_location.clear();
        const qsizetype code = line.indexOf(' ');
        const qsizetype phrase = code < 0 ? -1 : line.indexOf(' ', code + 1);
        m_reasonPhrase = phrase < 0 ? QByteArray() : line.sliced(phrase + 1).trimmed().toByteArray();
    }
    m_headerBytes += data.size();
    if (m_headerBytes > MaximumHeaderSize) {
        m_abortReason = QStringLiteral("The gateway at %1 sent headers larger than %2 bytes.")
                            .arg(hostOf(messageUrl()))
                            .arg(MaximumHeaderSize);
        return 0;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return std::size_t(data.size());
    const QByteArray name = line.first(colon).trimmed().toByteArray().toLower();
    const QByteArray value = line.sliced(colon + 1).trimmed().toByteArray();
    if (name == "content-type")
        m_contentType = value;
    else if (name == "refresh")
        m_refresh = value;
    else if (name == "location")
        m_location = value;
    else if (name == "content-length" && !takeContentLength(value))
        return 0;
    else if (name == "content-encoding")
        m_contentEncoding += (m_contentEncoding.isEmpty() ? "" : ",") + value;
    else if (name == "set-cookie")
        refuseHostCookieWithDomain(value);
    return std::size_t(data.size());
}

// A __Host- cookie may carry no Domain attribute at all. libcurl takes one whose Domain is the
// address it came from as host-only, and so keeps it; it has taken the header by now, so the
// cookie goes again at once.
void PageLoader::refuseHostCookieWithDomain(const QByteArray &setCookie)
{
    const QByteArrayList parts = setCookie.split(';');
    const QByteArray pair = parts.first().trimmed();
    const qsizetype equals = pair.indexOf('=');
    const QByteArray cookieName = (equals < 0 ? pair : pair.first(equals)).trimmed();
    if (!cookieName.toLower().startsWith("__host-"))
        return;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray attribute = parts[i].trimmed().toLower();
        if (attribute == "domain" || attribute.startsWith("domain=") || attribute.startsWith("domain ")) {
            // Expired, it takes the place of the one just set, and libcurl drops it.
            m_curl->setCookieLine(m_request.url.host() + "\tFALSE\t/\tTRUE\t1\t" + cookieName + '\t');
            return;
        }
    }
}

// libcurl keeps the last of several lengths and cuts the body to it; HTTP makes a message with
// lengths that disagree invalid, and so does a browser.
bool PageLoader::takeContentLength(const QByteArray &value)
{
    for (const QByteArray &part : value.split(',')) {
        const QByteArray length = part.trimmed();
        if (m_contentLength.isEmpty())
            m_contentLength = length;
        if (length != m_contentLength) {
            m_abortReason = QStringLiteral("The gateway at %1 sent a broken response: it gives two different lengths "
                                           "for its body.")
                                .arg(hostOf(messageUrl()));
            return false;
        }
    }
    return true;
}

std::size_t PageLoader::takeBody(QByteArrayView data)
{
    noteActivity();
    if (!m_decoding) {
        m_decoding = true;
        if (!m_decoder.start(m_contentEncoding)) {
            m_abortReason = undecodable(messageUrl());
            return 0;
        }
    }
    const ContentDecoder::Fed fed = m_decoder.feed(data, [this](QByteArrayView piece) {
        if (m_body.size() + piece.size() > m_maximumBodySize) {
            m_abortReason = tooLarge(messageUrl(), m_maximumBodySize);
            return false;
        }
        m_body.append(piece);
        return true;
    });
    if (fed == ContentDecoder::Fed::Broken)
        m_abortReason = undecodable(messageUrl());
    return fed == ContentDecoder::Fed::Ok ? std::size_t(data.size()) : 0;
}

void PageLoader::onDone(int code)
{
    m_silenceTimer.stop();
    noteUpload();
    if (!m_abortReason.isEmpty()) {
        fail(m_abortReason);
        return;
    }
    if (code == CURLE_FILESIZE_EXCEEDED) {
        fail(tooLarge(messageUrl(), m_maximumBodySize));
        return;
    }
    // Only a body that has begun to leave needs a rewind.
    if (code == CURLE_SEND_FAIL_REWIND && m_request.formSubmission)
        m_submissionSent = true;
    if (code != CURLE_OK) {
        TransferFailure failure;
        failure.code = code;
        m_curl->lib.curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
        m_curl->lib.curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &failure.proxyAnswer);
        failure.nameOnlyInCommonName = m_nameOnlyInCommonName;
        failure.clientCertificateAsked = m_clientCertificateAsked;
        failure.detail = QByteArray(m_errorText);
        fail(describeTransferFailure(failure, messageUrl()));
        return;
    }

    long status = 0;
    m_curl->lib.curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && !m_location.isEmpty()) {
        // Location is read as UTF-8, whatever the page's encoding, as browsers read it.
        const Result<Url> parsed = Url::parse(QString::fromUtf8(m_location), &m_request.url);
        if (!parsed) {
            fail(QStringLiteral("The gateway redirected to %1, which is not a web address.")
                     .arg(QString::fromUtf8(m_location)));
            return;
        }
        if (++m_hops > MaximumRedirects) {
            fail(QStringLiteral("The gateway redirected more than %1 times.").arg(MaximumRedirects));
            return;
        }
        const bool becomesGet = (status == 303 && m_request.method != "HEAD")
            || ((status == 301 || status == 302) && m_request.method == "POST");
        const Url &next = *parsed;
        // Each copy of the form's data that reaches the gateway may be a message sent: one move of
        // the form's address is followed, a second one or a way back is not.
        Url target = next;
        target.clearFragment();
        const bool resendsBody = carriesForm() && !becomesGet;
        if (resendsBody || (!carriesForm() && !m_formQueryUrl.isEmpty() && target.href() == m_formQueryUrl)) {
            if (!resendsBody || m_formResent || m_formSentTo.contains(target.href())) {
                fail(QStringLiteral("The gateway asked for the message to be sent once more, to %1; it was not sent "
                                    "again.")
                         .arg(QString::fromLatin1(next.origin() + next.path())));
                return;
            }
            m_formResent = true;
        }
        if (!becomesGet && m_request.method == "POST" && m_request.url.scheme() == "https"
            && next.scheme() == "http") {
            fail(QStringLiteral("The gateway asked for the message to be sent again to %1, which is not encrypted; "
                                "it was not sent there.")
                     .arg(QString::fromLatin1(next.origin() + next.path())));
            return;
        }
        dropEasy();
        if (becomesGet) {
            m_request.method = QByteArrayLiteral("GET");
            m_request.body.clear();
            m_request.contentType.clear();
        }
        m_request.url = next;
        sendCurrent();
        return;
    }

    if (status == 407 && !proxyFor(messageUrl()).isEmpty()) {
        fail(QStringLiteral("The proxy %1 asks for credentials, which Koratel does not have.")
                 .arg(proxyFor(messageUrl())));
        return;
    }
    if (status >= 400) {
        const QString phrase = QString::fromLatin1(m_reasonPhrase);
        fail(phrase.isEmpty() ? QStringLiteral("The gateway answered %1.").arg(status)
                              : QStringLiteral("The gateway answered %1 %2.").arg(status).arg(phrase));
        return;
    }
    if (!m_decoder.isWhole()) {
        fail(undecodable(messageUrl()));
        return;
    }

    PageResponse response;
    response.url = m_request.url;
    response.contentType = m_contentType;
    response.refresh = m_refresh;
    response.body = std::move(m_body);
    response.submissionSent = m_submissionSent;
    m_body = QByteArray();
    dropEasy();
    emit finished(response);
}

void PageLoader::fail(const QString &reason)
{
    PageResponse response;
    response.url = m_request.url;
    response.status = Status::failure(reason);
    dropEasy();
    response.submissionSent = m_submissionSent;
    m_body = QByteArray();
    emit finished(response);
}

} // namespace koratel
