#pragma once

// The loader's side of libcurl: its handles and the functions that libcurl and OpenSSL call back.
// PageLoaderTransfer.cpp holds them with the sockets and timers that drive a transfer from the
// event loop; PageLoader.cpp what goes out and what the answer means. Internal to the engine.

#include "gateway/browser/internal/PageLoader.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace koratel {

struct PageLoader::Curl
{
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;      // the cookies of every transfer
    CURL *cookieReader = nullptr; // see cookieHandle()
    curl_slist *headers = nullptr;

    Curl();
    ~Curl();
    Q_DISABLE_COPY_MOVE(Curl)

    // The handle that reads and writes the shared cookies outside a transfer.
    CURL *cookieHandle();
    void setCookieLine(const QByteArray &netscapeLine);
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
