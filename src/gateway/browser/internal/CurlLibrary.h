#pragma once

// libcurl, and the OpenSSL under it, loaded while the program runs instead of linked: linked, they
// and the libraries they pull in would all be mapped and initialised before the window could open.
// They load on a thread of their own, once; every call into them goes through CurlLibrary's table.
// Internal to the engine.

#include <QString>

#include <functional>

// The calls go through pointers; libcurl's checking macros would take them for its own functions.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

class QObject;

namespace koratel {

// Every function of libcurl and OpenSSL that the engine calls. Add one here and it is looked up with
// the rest; a library that lacks one does not load.
#define KORATEL_CURL_FUNCTIONS(X)                         \
    X(curl_global_init)                                   \
    X(curl_global_cleanup)                                \
    X(curl_easy_init)                                     \
    X(curl_easy_setopt)                                   \
    X(curl_easy_getinfo)                                  \
    X(curl_easy_perform) /* the send bench's bare loop */ \
    X(curl_easy_cleanup)                                  \
    X(curl_easy_strerror)                                 \
    X(curl_slist_append)                                  \
    X(curl_slist_free_all)                                \
    X(curl_multi_init)                                    \
    X(curl_multi_setopt)                                  \
    X(curl_multi_add_handle)                              \
    X(curl_multi_remove_handle)                           \
    X(curl_multi_socket_action)                           \
    X(curl_multi_info_read)                               \
    X(curl_multi_cleanup)                                 \
    X(curl_share_init)                                    \
    X(curl_share_setopt)                                  \
    X(curl_share_cleanup)                                 \
    X(CRYPTO_get_ex_new_index)                            \
    X(SSL_CTX_set_ex_data)                                \
    X(SSL_CTX_get_ex_data)                                \
    X(SSL_CTX_get0_param)                                 \
    X(SSL_CTX_get_verify_mode)                            \
    X(SSL_CTX_set_verify)                                 \
    X(SSL_CTX_set_client_cert_cb)                         \
    X(SSL_get_SSL_CTX)                                    \
    X(SSL_get_ex_data_X509_STORE_CTX_idx)                 \
    X(X509_VERIFY_PARAM_set_hostflags)                    \
    X(X509_VERIFY_PARAM_set1_host)                        \
    X(X509_VERIFY_PARAM_set1_ip_asc)                      \
    X(X509_STORE_CTX_get_error)                           \
    X(X509_STORE_CTX_get_ex_data)                         \
    X(X509_STORE_CTX_get_current_cert)                    \
    X(X509_get_ext_by_NID)                                \
    X(X509_verify_cert_error_string)

struct CurlLibrary
{
    // A name in a declarator takes no parentheses (GCC warns of them).
#define KORATEL_CURL_POINTER(name) decltype(&::name) name = nullptr; // NOLINT(bugprone-macro-parentheses)
    KORATEL_CURL_FUNCTIONS(KORATEL_CURL_POINTER)
#undef KORATEL_CURL_POINTER

    // Starts the load on a thread of its own unless it has started already. Event-loop thread only.
    static void preload();
    // The table once the load has succeeded; null while it runs or after it failed. Starts the load
    // if nothing has.
    static const CurlLibrary *get();
    // Why the load failed, for a person to read; empty unless it has.
    static QString loadError();
    // Calls then from the event loop once the load is over, either way (soon, if it is over
    // already); not once context has gone. Starts the load if nothing has.
    static void whenLoaded(QObject *context, std::function<void()> then);

    // The file to load in place of libcurl's; for tests, before anything loads it.
    static void setFileForTesting(const char *file);
};

} // namespace koratel
