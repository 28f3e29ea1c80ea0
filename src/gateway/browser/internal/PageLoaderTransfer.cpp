#include "gateway/browser/internal/PageLoaderTransfer.h"

#include <QDateTime>
#include <QSocketNotifier>

#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace koratel {

namespace {

void initialiseCurl()
{
    struct Global
    {
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
    };
    static Global global;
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

int loaderIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

PageLoader::Curl::Curl()
{
    initialiseCurl();
    multi = curl_multi_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

PageLoader::Curl::~Curl()
{
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    if (cookieReader)
        curl_easy_cleanup(cookieReader);
    curl_share_cleanup(share);
}

void PageLoader::Curl::clearHeaders()
{
    curl_slist_free_all(headers);
    headers = nullptr;
}

void PageLoader::Curl::addHeader(const QByteArray &line)
{
    headers = curl_slist_append(headers, line.constData());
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
    SSL_CTX_set_ex_data(ctx, loaderIndex(), loader);
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const QByteArray host = loader->m_request.url.host();
    if (isIpAddress(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, ipText(host).constData());
    else
        X509_VERIFY_PARAM_set1_host(param, host.constData(), std::size_t(host.size()));
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &Curl::verify);
    SSL_CTX_set_client_cert_cb(ctx, &Curl::clientCertificate);
    return CURLE_OK;
}

// Koratel has no certificate of its own to show; a gateway that asks for one is noted, so that
// its refusal can be put into words.
int PageLoader::Curl::clientCertificate(SSL *ssl, X509 **, EVP_PKEY **)
{
    if (auto *loader = static_cast<PageLoader *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), loaderIndex())))
        loader->m_clientCertificateAsked = true;
    return 0;
}

int PageLoader::Curl::verify(int ok, X509_STORE_CTX *store)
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

CURL *PageLoader::Curl::cookieHandle()
{
    if (!cookieReader) {
        cookieReader = curl_easy_init();
        curl_easy_setopt(cookieReader, CURLOPT_SHARE, share);
        curl_easy_setopt(cookieReader, CURLOPT_COOKIEFILE, "");
    }
    return cookieReader;
}

void PageLoader::Curl::setCookieLine(const QByteArray &netscapeLine)
{
    curl_easy_setopt(cookieHandle(), CURLOPT_COOKIELIST, netscapeLine.constData());
}

QByteArrayList PageLoader::cookieNames() const
{
    QByteArrayList names;
    curl_slist *list = nullptr;
    curl_easy_getinfo(m_curl->cookieHandle(), CURLINFO_COOKIELIST, &list);
    // One cookie a line, in the Netscape file's form: its expiry is the fifth field, its name the
    // sixth. An expired one is still listed until libcurl next sends cookies.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const curl_slist *item = list; item; item = item->next) {
        const QByteArrayList fields = QByteArray(item->data).split('\t');
        const qint64 expires = fields.size() >= 7 ? fields[4].toLongLong() : 0;
        if (fields.size() >= 7 && (expires == 0 || expires > now))
            names.append(fields[5]);
    }
    curl_slist_free_all(list);
    return names;
}

} // namespace koratel
