#include "gateway/browser/internal/PageLoaderTransfer.h"

#include <QDateTime>
#include <QSocketNotifier>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace koratel {

namespace {

int loaderIndex(const CurlLibrary &lib)
{
    static const int index = lib.CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The URL parser writes an IPv6 host in brackets and an IPv4 one dotted; anything else is a name.
QByteArray ipText(const QByteArray &host)
{
    return host.startsWith('[') && host.endsWith(']') ? host.mid(1, host.size() - 2) : host;
}

bool isIpAddress(const QByteArray &host)
{
    unsigned char address[16];
    const QByteArray text = ipText(host);
    return inet_pton(AF_INET, text.constData(), address) == 1 || inet_pton(AF_INET6, text.constData(), address) == 1;
}

} // namespace

PageLoader::Curl::Curl(const CurlLibrary &library)
    : lib(library)
    , multi(lib.curl_multi_init())
    , easy(lib.curl_easy_init())
{
    share = lib.curl_share_init();
    lib.curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    for (const char *line : {"User-Agent: Mozilla/5.0 (compatible; Koratel/1.0)",
                             "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
                             // The pages are read by the program, which looks for English texts; ask for those.
                             "Accept-Language: en"}) {
        fixedHeaders = lib.curl_slist_append(fixedHeaders, line);
    }
    for (fixedLast = fixedHeaders; fixedLast && fixedLast->next;)
        fixedLast = fixedLast->next;
}

PageLoader::Curl::~Curl()
{
    clearHeaders();
    lib.curl_slist_free_all(fixedHeaders);
    lib.curl_easy_cleanup(easy);
    lib.curl_multi_cleanup(multi);
    if (cookieReader)
        lib.curl_easy_cleanup(cookieReader);
    lib.curl_share_cleanup(share);
}

void PageLoader::Curl::clearHeaders()
{
    if (fixedLast)
        fixedLast->next = nullptr;
    lib.curl_slist_free_all(headers);
    headers = nullptr;
}

void PageLoader::Curl::addHeader(const QByteArray &line)
{
    headers = lib.curl_slist_append(headers, line.constData());
    if (fixedLast)
        fixedLast->next = headers;
}

int PageLoader::Curl::socket(CURL *, curl_socket_t fd, int what, void *self, void *)
{
    static_cast<PageLoader *>(self)->watchSocket(fd, what);
    return 0;
}

int PageLoader::Curl::timer(CURLM *, long timeoutMs, void *self)
{
    auto *loader = static_cast<PageLoader *>(self);
    if (timeoutMs < 0)
        loader->m_curlTimer.stop();
    else
        loader->m_curlTimer.start(int(std::min<long>(timeoutMs, std::numeric_limits<int>::max())));
    return 0;
}

std::size_t PageLoader::Curl::header(char *data, std::size_t size, std::size_t count, void *self)
{
    return static_cast<PageLoader *>(self)->takeHeader(QByteArrayView(data, qsizetype(size * count)));
}

std::size_t PageLoader::Curl::body(char *data, std::size_t size, std::size_t count, void *self)
{
    return static_cast<PageLoader *>(self)->takeBody(QByteArrayView(data, qsizetype(size * count)));
}

// The body goes through here rather than as CURLOPT_POSTFIELDS: without a seek callback
// libcurl cannot rewind it, so where it would repeat the request on a reused connection that
// died after some of the body had left, it fails instead (CURLE_SEND_FAIL_REWIND).
std::size_t PageLoader::Curl::upload(char *buffer, std::size_t size, std::size_t count, void *self)
{
    auto *loader = static_cast<PageLoader *>(self);
    const QByteArray &body = loader->m_request.body;
    const std::size_t n
        = std::min(size * count, std::size_t(std::max<qsizetype>(0, body.size() - loader->m_uploadOffset)));
    std::memcpy(buffer, body.constData() + loader->m_uploadOffset, n);
    loader->m_uploadOffset += qsizetype(n);
    return n;
}

int PageLoader::Curl::progress(void *self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow)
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
CURLcode PageLoader::Curl::sslContext(CURL *, void *context, void *self)
{
    auto *ctx = static_cast<SSL_CTX *>(context);
    auto *loader = static_cast<PageLoader *>(self);
    const CurlLibrary &lib = loader->m_curl->lib;
    lib.SSL_CTX_set_ex_data(ctx, loaderIndex(lib), loader);
    X509_VERIFY_PARAM *param = lib.SSL_CTX_get0_param(ctx);
    lib.X509_VERIFY_PARAM_set_hostflags(param,
                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const QByteArray host = loader->m_request.url.host();
    if (isIpAddress(host))
        lib.X509_VERIFY_PARAM_set1_ip_asc(param, ipText(host).constData());
    else
        lib.X509_VERIFY_PARAM_set1_host(param, host.constData(), std::size_t(host.size()));
    lib.SSL_CTX_set_verify(ctx, lib.SSL_CTX_get_verify_mode(ctx), &Curl::verify);
    lib.SSL_CTX_set_client_cert_cb(ctx, &Curl::clientCertificate);
    return CURLE_OK;
}

// Koratel has no certificate of its own to show; a gateway that asks for one is noted, so that
// its refusal can be put into words.
int PageLoader::Curl::clientCertificate(SSL *ssl, X509 **, EVP_PKEY **)
{
    const CurlLibrary *lib = CurlLibrary::get();
    if (auto *loader = static_cast<PageLoader *>(lib->SSL_CTX_get_ex_data(lib->SSL_get_SSL_CTX(ssl), loaderIndex(*lib))))
        loader->m_clientCertificateAsked = true;
    return 0;
}

int PageLoader::Curl::verify(int ok, X509_STORE_CTX *store)
{
    if (ok)
        return ok;
    // Called only once the library has loaded.
    const CurlLibrary &lib = *CurlLibrary::get();
    const int error = lib.X509_STORE_CTX_get_error(store);
    if (error != X509_V_ERR_HOSTNAME_MISMATCH && error != X509_V_ERR_IP_ADDRESS_MISMATCH)
        return ok;
    auto *ssl = static_cast<SSL *>(lib.X509_STORE_CTX_get_ex_data(store, lib.SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *loader = ssl ? static_cast<PageLoader *>(lib.SSL_CTX_get_ex_data(lib.SSL_get_SSL_CTX(ssl), loaderIndex(lib)))
                       : nullptr;
    if (loader) {
        X509 *certificate = lib.X509_STORE_CTX_get_current_cert(store);
        loader->m_nameOnlyInCommonName
            = certificate && lib.X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) < 0;
    }
    return ok;
}

void PageLoader::noteActivity()
{
    // Cheaper than restarting the timer for every piece of every response.
    if (m_easy)
        m_lastActivity.start();
}

void PageLoader::noteUpload()
{
    if (!m_easy || m_submissionSent || !m_request.formSubmission)
        return;
    curl_off_t uploaded = 0;
    m_curl->lib.curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    long requestBytes = 0;
    m_curl->lib.curl_easy_getinfo(m_easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (m_request.body.isEmpty() ? requestBytes > 0 : uploaded >= m_request.body.size())
        m_submissionSent = true;
}

void PageLoader::watchSocket(int fd, int what)
{
    SocketWatch &watch = m_sockets[fd];
    if (what == CURL_POLL_REMOVE) {
        // Kept, switched off, for the next request: libcurl leaves a connection that it keeps for
        // reuse unwatched between requests. The kernel hands out the lowest free descriptor, so few
        // numbers ever come.
        for (QSocketNotifier *notifier : {watch.read, watch.write}) {
            if (notifier)
                notifier->setEnabled(false);
        }
        return;
    }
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
    m_curl->lib.curl_multi_socket_action(m_curl->multi, curl_socket_t(fd), events, &running);
    int left = 0;
    while (CURLMsg *message = m_curl->lib.curl_multi_info_read(m_curl->multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
            // A slot of finished() may start the next load; nothing here touches the old one after.
            onDone(int(message->data.result));
            return;
        }
    }
}

void PageLoader::dropEasy()
{
    m_silenceTimer.stop();
    m_awaitingLibrary = false;
    if (!m_easy)
        return;
    noteUpload();
    CURL *easy = m_easy;
    m_easy = nullptr;
    // The handle stays for the next request, its connection in the multi handle's cache.
    m_curl->lib.curl_multi_remove_handle(m_curl->multi, easy);
    m_curl->clearHeaders();
}

CURL *PageLoader::Curl::cookieHandle()
{
    if (!cookieReader) {
        cookieReader = lib.curl_easy_init();
        lib.curl_easy_setopt(cookieReader, CURLOPT_SHARE, share);
        lib.curl_easy_setopt(cookieReader, CURLOPT_COOKIEFILE, "");
    }
    return cookieReader;
}

void PageLoader::Curl::setCookieLine(const QByteArray &netscapeLine)
{
    lib.curl_easy_setopt(cookieHandle(), CURLOPT_COOKIELIST, netscapeLine.constData());
}

QByteArrayList PageLoader::cookieNames() const
{
    QByteArrayList names;
    if (!m_curl)
        return names; // nothing has loaded yet, so nothing was kept
    curl_slist *list = nullptr;
    m_curl->lib.curl_easy_getinfo(m_curl->cookieHandle(), CURLINFO_COOKIELIST, &list);
    // One cookie a line, in the Netscape file's form: its expiry is the fifth field, its name the
    // sixth. An expired one is still listed until libcurl next sends cookies.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const curl_slist *item = list; item; item = item->next) {
        const QByteArrayList fields = QByteArray(item->data).split('\t');
        const qint64 expires = fields.size() >= 7 ? fields[4].toLongLong() : 0;
        if (fields.size() >= 7 && (expires == 0 || expires > now))
            names.append(fields[5]);
    }
    m_curl->lib.curl_slist_free_all(list);
    return names;
}

} // namespace koratel
