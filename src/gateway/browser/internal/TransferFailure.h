#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace koratel {

// How a transfer ended without a response, as libcurl and OpenSSL reported it.
struct TransferFailure
{
    int code = 0;                        // libcurl's result code
    long verifyResult = 0;               // OpenSSL's verdict on the peer's certificate (X509_V_*)
    bool nameOnlyInCommonName = false;   // the certificate names no host in subjectAltName
    bool clientCertificateAsked = false; // the server asked for a certificate of ours
    long proxyAnswer = 0;                // the proxy's HTTP status to our CONNECT, 0 if none
    QByteArray detail;                   // libcurl's own words, for the cases without plain ones
};

// The failure in a person's words, naming the gateway at url (or the proxy on the way to it).
QString describeTransferFailure(const TransferFailure &failure, const QUrl &url);

// The proxy that libcurl takes from http_proxy, https_proxy, all_proxy and no_proxy for url, as
// host[:port]; empty when it goes direct.
QString proxyFor(const QUrl &url);

// host:port as the user would recognise it, the port only when it is not the scheme's own.
QString hostOf(const QUrl &url);

} // namespace koratel
