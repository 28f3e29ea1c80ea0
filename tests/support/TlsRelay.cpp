/*
 * Ends TLS in front of a plain server so that HTTPS clients can be tested against it. start()
 * prepares one SSL_CTX from the options and only then starts the listener, whose connections each
 * run relay() with an SSL object made from that shared context. relay() completes the handshake,
 * connects to the backend and copies bytes both ways until one side ends or the listener stops.
 */
#include "support/TlsRelay.h"

#include "support/Listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace koratel::test {

struct TlsRelay::Private
{
    quint16 backendPort = 0;
    Options options;
    SSL_CTX *context = nullptr;
    Listener listener{[this](int client) { relay(client); }};

    void relay(int client);
};

namespace {

// Returns a descriptor that the caller must close, or -1 with nothing left open.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

void TlsRelay::Private::relay(int client)
{
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    // The backend is contacted only after a successful handshake, so a client that refuses the
    // certificate leaves no connection there.
    const int backend = SSL_accept(ssl) == 1 ? connectTo(backendPort) : -1;
    char buffer[16384];
    while (backend >= 0 && !listener.stopping()) {
        // When pending bytes make the code skip poll(), revents stays 0 and the backend is left
        // for a later round. The 100 ms limit brings the loop back to check stopping() on idle
        // connections.
        pollfd polled[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        // Bytes OpenSSL has already read and decrypted do not show on the socket.
        if (SSL_pending(ssl) == 0 && ::poll(polled, 2, 100) <= 0)
            continue;
        if (SSL_pending(ssl) > 0 || (polled[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            // A short send counts as failure, and the end of either side ends both directions.
            if (n <= 0 || ::send(backend, buffer, std::size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (polled[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
            if (n <= 0 || SSL_write(ssl, buffer, int(n)) != int(n))
                break;
        }
    }
    if (backend >= 0) {
        SSL_shutdown(ssl);
        ::close(backend);
    }
    // SSL_set_fd() does not give the descriptor to the SSL object, so it is still open for the
    // shutdown below.
    SSL_free(ssl);
    ::shutdown(client, SHUT_RDWR);
}

TlsRelay::TlsRelay(quint16 backendPort, Options options)
    : d(std::make_unique<Private>())
{
    d->backendPort = backendPort;
    d->options = std::move(options);
}

TlsRelay::~TlsRelay()
{
    // Relays use the context, so they must have ended before it is freed. Freeing null does
    // nothing, which covers a relay that was never started.
    stop();
    SSL_CTX_free(d->context);
}

bool TlsRelay::start()
{
    // OpenSSL writes with write(2): a client that went away must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    d->context = SSL_CTX_new(TLS_server_method());
    if (d->options.onlyOldProtocols || d->options.weakKeys) {
        // Debian's OpenSSL refuses these at its default security level; an outdated server has them.
        SSL_CTX_set_security_level(d->context, 0);
        SSL_CTX_set_cipher_list(d->context, "DEFAULT:@SECLEVEL=0");
    }
    if (d->options.onlyOldProtocols) {
        SSL_CTX_set_min_proto_version(d->context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(d->context, TLS1_1_VERSION);
    }
    // Comes after the security level is lowered, since OpenSSL checks key strength while loading.
    // The certificate goes first so that loading the key also checks that the two match.
    if (SSL_CTX_use_certificate_chain_file(d->context, d->options.certificateChain.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(d->context, d->options.privateKey.toLocal8Bit().constData(), SSL_FILETYPE_PEM)
            != 1)
        return false;
    // Requiring a certificate takes both flags. Without one SSL_accept() fails and the backend
    // sees nothing.
    if (d->options.askClientCertificate)
        SSL_CTX_set_verify(d->context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return d->listener.start();
}

void TlsRelay::stop()
{
    d->listener.stop();
}

quint16 TlsRelay::port() const
{
    return d->listener.port();
}

QString TlsRelay::urlString(const QString &pathAndQuery) const
{
    // The path should already be percent-encoded, as toLatin1() cannot carry characters outside
    // Latin-1.
    return d->listener.urlString(pathAndQuery.toLatin1(), u"https");
}

} // namespace koratel::test
