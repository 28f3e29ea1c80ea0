#pragma once

// The loader's side of libcurl: its handles and the functions that libcurl and OpenSSL call back.
// PageLoaderTransfer.cpp holds them with the sockets and timers that drive a transfer from the
// event loop; PageLoader.cpp what goes out and what the answer means. Internal to the engine.

#include "gateway/browser/internal/CurlLibrary.h"
#include "gateway/browser/internal/PageLoader.h"

namespace koratel {

struct PageLoader::Curl
{
    const CurlLibrary &lib;
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;      // the cookies of every transfer
    CURL *cookieReader = nullptr; // see cookieHandle()
    // One handle for every request: libcurl keeps what it worked out for the last one.
    CURL *easy = nullptr;
    // The header lines of every request, made once; each request's own lines follow them.
    curl_slist *fixedHeaders = nullptr;
    curl_slist *fixedLast = nullptr;
    curl_slist *headers = nullptr;

    explicit Curl(const CurlLibrary &library);
    ~Curl();
    Q_DISABLE_COPY_MOVE(Curl)

    // The handle that reads and writes the shared cookies outside a transfer.
    CURL *cookieHandle();
    void setCookieLine(const QByteArray &netscapeLine);
    // The request's header lines: the fixed ones, then those added since the last clearHeaders().
    curl_slist *requestHeaders() const { return fixedHeaders; }
    void clearHeaders();
    void addHeader(const QByteArray &line);

    static int socket(CURL *, curl_socket_t fd, int what, void *self, void *);
    static int timer(CURLM *, long timeoutMs, void *self);
    static std::size_t header(char *data, std::size_t size, std::size_t count, void *self);
    static std::size_t body(char *data, std::size_t size, std::size_t count, void *self);
    static std::size_t upload(char *buffer, std::size_t size, std::size_t count, void *self);
    static int progress(void *self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow);
    static CURLcode sslContext(CURL *, void *context, void *self);
    static int verify(int ok, X509_STORE_CTX *store);
    static int clientCertificate(SSL *ssl, X509 **certificate, EVP_PKEY **key);
};

} // namespace koratel
