#pragma once

#include <QString>
#include <QUrl>

#include <memory>

namespace koratel::test {

// An HTTPS front for a plain test server: accepts TLS on 127.0.0.1 (a free port) with the given
// certificate chain and key, and relays the bytes to and from the backend's port on 127.0.0.1.
// Runs on threads of its own.
class TlsRelay final
{
public:
    struct Options
    {
        QString certificateChain;          // PEM: the server's certificate, then any intermediates
        QString privateKey;                // PEM
        bool onlyOldProtocols = false;     // TLS 1.0 and 1.1 only, as an outdated server
        bool weakKeys = false;             // serve a key that OpenSSL refuses by default
        bool askClientCertificate = false; // require one from the client, as some servers do
    };

    TlsRelay(quint16 backendPort, Options options);
    ~TlsRelay();
    TlsRelay(const TlsRelay &) = delete;
    TlsRelay &operator=(const TlsRelay &) = delete;

    // False when the certificate or key cannot be used or no port is free.
    bool start();
    void stop();

    quint16 port() const;
    // https://127.0.0.1:port followed by pathAndQuery.
    QString urlString(const QString &pathAndQuery) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace koratel::test
