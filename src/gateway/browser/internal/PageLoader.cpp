#include "gateway/browser/internal/PageLoader.h"

#include "gateway/browser/internal/CookieJar.h"
#include "gateway/browser/internal/TransferFailure.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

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

QString silent(const QUrl &url, std::chrono::milliseconds silence)
{
    return QStringLiteral("The gateway at %1 sent nothing for %2 seconds.")
        .arg(hostOf(url))
        .arg(double(silence.count()) / 1000.0);
}

void initialiseCurl()
{
    struct Global
    {
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
    };
    static Global global;
}

int loaderIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

struct PageLoader::Curl
{
    CURLM *multi = nullptr;
    curl_slist *headers = nullptr;

    Curl()
    {
        initialiseCurl();
        multi = curl_multi_init();
    }
    ~Curl()
    {
        curl_slist_free_all(headers);
        curl_multi_cleanup(multi);
    }
    Q_DISABLE_COPY_MOVE(Curl)

    void clearHeaders()
    {
        curl_slist_free_all(headers);
        headers = nullptr;
    }
    void addHeader(const QByteArray &line) { headers = curl_slist_append(headers, line.constData()); }

    static int socket(CURL *, curl_socket_t fd, int what, void *self, void *)
    {
        static_cast<PageLoader *>(self)->watchSocket(fd, what);
        return 0;
    }

    static int timer(CURLM *, long timeoutMs, void *self)
    {
        auto *loader = static_cast<PageLoader *>(self);
        if (timeoutMs < 0)
            loader->m_curlTimer.stop();
        else
            loader->m_curlTimer.start(int(std::min<long>(timeoutMs, std::numeric_limits<int>::max())));
        return 0;
    }

    static std::size_t header(char *data, std::size_t size, std::size_t count, void *self)
    {
        return static_cast<PageLoader *>(self)->takeHeader(QByteArrayView(data, qsizetype(size * count)));
    }

    static std::size_t body(char *data, std::size_t size, std::size_t count, void *self)
    {
        return static_cast<PageLoader *>(self)->takeBody(QByteArrayView(data, qsizetype(size * count)));
    }

    // The body goes through here rather than as CURLOPT_POSTFIELDS: without a seek callback
    // libcurl cannot rewind it, so where it would repeat the request on a reused connection that
    // died after some of the body had left, it fails instead (CURLE_SEND_FAIL_REWIND).
    static std::size_t upload(char *buffer, std::size_t size, std::size_t count, void *self)
    {
        auto *loader = static_cast<PageLoader *>(self);
        const QByteArray &body = loader->m_request.body;
        const std::size_t n
            = std::min(size * count, std::size_t(std::max<qsizetype>(0, body.size() - loader->m_uploadOffset)));
        std::memcpy(buffer, body.constData() + loader->m_uploadOffset, n);
        loader->m_uploadOffset += qsizetype(n);
        return n;
    }

    static int progress(void *self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow)
    {
        auto *loader = static_cast<PageLoader *>(self);
        if (downNow != loader->m_seenDown || upNow != loader->m_seenUp) {
            loader->m_seenDown = downNow;
            loader->m_seenUp = upNow;
            loader->noteActivity();
            loader->noteUpload();
        }
        return 0;
    }

    // Browsers match the host against subjectAltName only; OpenSSL does that itself once told the
    // host, and fails the handshake with a verify result we can put into words.
    static CURLcode sslContext(CURL *, void *context, void *self)
    {
        auto *ctx = static_cast<SSL_CTX *>(context);
        auto *loader = static_cast<PageLoader *>(self);
        SSL_CTX_set_ex_data(ctx, loaderIndex(), loader);
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_hostflags(param,
                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const QByteArray host = loader->m_request.url.host();
        if (QHostAddress(QString::fromUtf8(host)).isNull())
            X509_VERIFY_PARAM_set1_host(param, host.constData(), std::size_t(host.size()));
        else
            X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
        SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &Curl::verify);
        return CURLE_OK;
    }

    static int verify(int ok, X509_STORE_CTX *store)
    {
        if (ok)
            return ok;
        const int error = X509_STORE_CTX_get_error(store);
        if (error != X509_V_ERR_HOSTNAME_MISMATCH && error != X509_V_ERR_IP_ADDRESS_MISMATCH)
            return ok;
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto *loader
            = ssl ? static_cast<PageLoader *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), loaderIndex())) : nullptr;
        if (loader) {
            X509 *certificate = X509_STORE_CTX_get_current_cert(store);
            loader->m_nameOnlyInCommonName
                = certificate && X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) < 0;
        }
        return ok;
    }
};

PageLoader::PageLoader(QObject *parent)
    : QObject(parent)
    , m_curl(std::make_unique<Curl>())
    , m_cookies(std::make_unique<CookieJar>())
{
    curl_multi_setopt(m_curl->multi, CURLMOPT_SOCKETFUNCTION, &Curl::socket);
    curl_multi_setopt(m_curl->multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_curl->multi, CURLMOPT_TIMERFUNCTION, &Curl::timer);
    curl_multi_setopt(m_curl->multi, CURLMOPT_TIMERDATA, this);
    m_curlTimer.setSingleShot(true);
    // libcurl asks for waits of a millisecond or so; a coarse timer would make each one longer.
    m_curlTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_curlTimer, &QTimer::timeout, this, [this] { socketActivity(CURL_SOCKET_TIMEOUT, 0); });
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] { fail(silent(m_qurl, m_silence)); });
}

PageLoader::~PageLoader()
{
    dropEasy();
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
    m_submissionSent = false;
    sendCurrent();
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
    m_setCookies.clear();
    m_abortReason.clear();
    m_seenDown = m_seenUp = 0;
    m_uploadOffset = 0;
    m_nameOnlyInCommonName = false;
    m_errorText[0] = 0;
    // The one place where an address becomes the bytes on the request line.
    {
        Url sent = m_request.url;
        sent.clearFragment();
        m_url = sent.href();
    }
    m_qurl = m_request.url.toQUrl();

    CURL *easy = curl_easy_init();
    m_easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, m_url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    // Every encoding this libcurl decodes; it hands over decoded bytes as they come, so the cap
    // below holds for a bomb too.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_maximumBodySize));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Curl::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Curl::body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Curl::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Curl::sslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    if (!m_caFile.isEmpty()) {
        const QByteArray file = m_caFile.toLocal8Bit();
        curl_easy_setopt(easy, CURLOPT_CAINFO, file.constData());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }

    m_curl->clearHeaders();
    m_curl->addHeader("User-Agent: Mozilla/5.0 (compatible; Koratel/1.0)");
    m_curl->addHeader("Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    // The pages are read by the program, which looks for English texts; ask for those.
    m_curl->addHeader("Accept-Language: en");
    const QByteArray referer = refererFor(m_request.referrer, m_request.url);
    if (!referer.isEmpty())
        m_curl->addHeader("Referer: " + referer);
    if (m_request.method == "POST") {
        if (!m_request.referrer.isNull())
            m_curl->addHeader("Origin: " + m_request.referrer.origin());
        m_curl->addHeader("Content-Type: " + m_request.contentType);
        // The whole body follows the headers at once; a server never gets to ask for it twice.
        m_curl->addHeader("Expect:");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_request.body.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Curl::upload);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
    }
    // libcurl repeats a request that fails on a reused connection before any answer (the server
    // may have closed it meanwhile). A body it cannot rewind stops that once a byte of it has left;
    // a request whose headers alone make the submission (a GET form, an empty post) has nothing to
    // stop it, so it gets a new connection.
    if ((m_request.method == "POST" && m_request.body.isEmpty()) || (m_request.formSubmission && m_hops == 0 && m_request.method != "POST"))
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    const QByteArray cookies = m_cookies->cookieHeader(m_qurl);
    if (!cookies.isEmpty())
        m_curl->addHeader("Cookie: " + cookies);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_curl->headers);

    m_silenceTimer.start(m_silence);
    curl_multi_add_handle(m_curl->multi, easy);
    // The request goes out now, not after what the event loop does first (a window's repaint);
    // a load that ends at once is still reported from the event loop.
    int running = 0;
    curl_multi_socket_action(m_curl->multi, CURL_SOCKET_TIMEOUT, 0, &running);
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
        // A new block of headers: an interim 1xx answer's are forgotten.
        m_headerBytes = 0;
        m_contentType.clear();
        m_refresh.clear();
        m_location.clear();
        m_setCookies.clear();
        const qsizetype code = line.indexOf(' ');
        const qsizetype phrase = code < 0 ? -1 : line.indexOf(' ', code + 1);
        m_reasonPhrase = phrase < 0 ? QByteArray() : line.sliced(phrase + 1).trimmed().toByteArray();
    }
    m_headerBytes += data.size();
    if (m_headerBytes > m_maximumHeaderSize) {
        m_abortReason = QStringLiteral("The gateway at %1 sent headers larger than %2 bytes.")
                            .arg(hostOf(m_qurl))
                            .arg(m_maximumHeaderSize);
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
    else if (name == "set-cookie")
        m_setCookies.append(value);
    return std::size_t(data.size());
}

std::size_t PageLoader::takeBody(QByteArrayView data)
{
    noteActivity();
    if (m_body.size() + data.size() > m_maximumBodySize) {
        m_abortReason = tooLarge(m_qurl, m_maximumBodySize);
        return 0;
    }
    m_body.append(data);
    return std::size_t(data.size());
}

void PageLoader::noteActivity()
{
    if (m_easy)
        m_silenceTimer.start(m_silence);
}

void PageLoader::noteUpload()
{
    if (!m_easy || m_submissionSent || !m_request.formSubmission)
        return;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    long requestBytes = 0;
    curl_easy_getinfo(m_easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (m_request.body.isEmpty() ? requestBytes > 0 : uploaded >= m_request.body.size())
        m_submissionSent = true;
}

void PageLoader::watchSocket(int fd, int what)
{
    if (what == CURL_POLL_REMOVE) {
        const SocketWatch watch = m_sockets.take(fd);
        // Possibly inside the notifier's own signal: let it go after that.
        for (QSocketNotifier *notifier : {watch.read, watch.write}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
        return;
    }
    SocketWatch &watch = m_sockets[fd];
    if (!watch.read) {
        watch.read = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        connect(watch.read, &QSocketNotifier::activated, this, [this, fd] { socketActivity(fd, CURL_CSELECT_IN); });
        watch.write = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        connect(watch.write, &QSocketNotifier::activated, this, [this, fd] { socketActivity(fd, CURL_CSELECT_OUT); });
    }
    watch.read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    watch.write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

void PageLoader::socketActivity(int fd, int events)
{
    // Bytes in or out, a header line's piece included, which no callback of libcurl shows.
    if (events != 0)
        noteActivity();
    int running = 0;
    curl_multi_socket_action(m_curl->multi, curl_socket_t(fd), events, &running);
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(m_curl->multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
            // A slot of finished() may start the next load; nothing here touches the old one after.
            onDone(int(message->data.result));
            return;
        }
    }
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
        fail(tooLarge(m_qurl, m_maximumBodySize));
        return;
    }
    // Only a body that has begun to leave needs a rewind.
    if (code == CURLE_SEND_FAIL_REWIND && m_request.formSubmission)
        m_submissionSent = true;
    if (code != CURLE_OK) {
        TransferFailure failure;
        failure.code = code;
        curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
        curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &failure.proxyAnswer);
        failure.nameOnlyInCommonName = m_nameOnlyInCommonName;
        failure.detail = QByteArray(m_errorText);
        fail(describeTransferFailure(failure, m_qurl));
        return;
    }

    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    m_cookies->takeSetCookieHeaders(m_setCookies, m_qurl);

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && !m_location.isEmpty()) {
        // Location is read as UTF-8, whatever the page's encoding, as browsers read it.
        const Result<Url> parsed = Url::parse(QString::fromUtf8(m_location), &m_request.url);
        if (!parsed) {
            fail(QStringLiteral("The gateway redirected to %1, which is not a web address.")
                     .arg(QString::fromUtf8(m_location)));
            return;
        }
        if (++m_hops > m_maximumRedirects) {
            fail(QStringLiteral("The gateway redirected more than %1 times.").arg(m_maximumRedirects));
            return;
        }
        const bool becomesGet = (status == 303 && m_request.method != "HEAD")
            || ((status == 301 || status == 302) && m_request.method == "POST");
        const Url &next = *parsed;
        if (!becomesGet && m_request.method == "POST" && m_request.url.scheme() == "https"
            && next.scheme() == "http") {
            fail(QStringLiteral("The gateway asked for the message to be sent again to %1, which is not encrypted; "
                                "it was not sent there.")
                     .arg(QString::fromLatin1(next.href())));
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

    if (status == 407 && !proxyFor(m_qurl).isEmpty()) {
        fail(QStringLiteral("The proxy %1 asks for credentials, which Koratel does not have.")
                 .arg(proxyFor(m_qurl)));
        return;
    }
    if (status >= 400) {
        const QString phrase = QString::fromLatin1(m_reasonPhrase);
        fail(phrase.isEmpty() ? QStringLiteral("The gateway answered %1.").arg(status)
                              : QStringLiteral("The gateway answered %1 %2.").arg(status).arg(phrase));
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

void PageLoader::dropEasy()
{
    m_silenceTimer.stop();
    if (!m_easy)
        return;
    noteUpload();
    CURL *easy = m_easy;
    m_easy = nullptr;
    curl_multi_remove_handle(m_curl->multi, easy);
    curl_easy_cleanup(easy);
    m_curl->clearHeaders();
}

} // namespace koratel
