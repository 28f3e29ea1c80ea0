#include "support/TlsRelay.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace koratel::test {

struct TlsRelay::Private
{
    quint16 backendPort = 0;
    Options options;
    SSL_CTX *context = nullptr;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex mutex;
    std::vector<std::thread> connections;
    std::vector<int> fds;

    void acceptLoop();
    void relay(int client);
};

namespace {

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

void TlsRelay::Private::acceptLoop()
{
    for (;;) {
        pollfd polled[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0 && errno == EINTR)
            continue;
        if (stopping || (polled[1].revents & POLLIN))
            return;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex);
        fds.push_back(fd);
        connections.emplace_back([this, fd] { relay(fd); });
    }
}

void TlsRelay::Private::relay(int client)
{
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    const int backend = SSL_accept(ssl) == 1 ? connectTo(backendPort) : -1;
    char buffer[16384];
    while (backend >= 0 && !stopping) {
        pollfd polled[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        // Bytes OpenSSL has already read and decrypted do not show on the socket.
        if (SSL_pending(ssl) == 0 && ::poll(polled, 2, 100) <= 0)
            continue;
        if (SSL_pending(ssl) > 0 || (polled[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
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
    if (SSL_CTX_use_certificate_chain_file(d->context, d->options.certificateChain.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(d->context, d->options.privateKey.toLocal8Bit().constData(), SSL_FILETYPE_PEM)
            != 1
        || ::pipe(d->wakePipe) != 0)
        return false;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (d->listenFd < 0 || ::bind(d->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(d->listenFd, 16) != 0
        || ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    d->port = ntohs(address.sin_port);
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
    return true;
}

void TlsRelay::stop()
{
    if (!d->acceptThread.joinable())
        return;
    d->stopping = true;
    {
        std::lock_guard lock(d->mutex);
        for (int fd : d->fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(d->wakePipe[1], &byte, 1);
    d->acceptThread.join();
    for (std::thread &thread : d->connections)
        thread.join();
    d->connections.clear();
    for (int fd : d->fds)
        ::close(fd);
    d->fds.clear();
    ::close(d->listenFd);
    ::close(d->wakePipe[0]);
    ::close(d->wakePipe[1]);
}

quint16 TlsRelay::port() const
{
    return d->port;
}

QString TlsRelay::urlString(const QString &pathAndQuery) const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(d->port) + pathAndQuery;
}

} // namespace koratel::test
