#include "support/MisbehavingServer.h"

#include "support/HttpWire.h"

#include <QHash>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace koratel::test {

struct RawConnection::Private
{
    int fd = -1;
    bool ended = false;
    MisbehavingServer::Private *server = nullptr;
};

struct MisbehavingServer::Private
{
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex; // guards everything below
    std::condition_variable stopped;
    QHash<QByteArray, Script> routes;
    ConnectScript onConnect;
    QList<HttpRequest> requests;
    std::vector<std::thread> connections;
    std::vector<int> connectionFds;

    void acceptLoop();
    void serve(int fd);
    bool wait(std::chrono::milliseconds time)
    {
        std::unique_lock lock(mutex);
        return !stopped.wait_for(lock, time, [this] { return stopping.load(); });
    }
};

RawConnection::RawConnection(Private *d)
    : d(d)
{
}

bool RawConnection::send(QByteArrayView bytes)
{
    qsizetype sent = 0;
    while (!d->ended && sent < bytes.size()) {
        const ssize_t n = ::send(d->fd, bytes.data() + sent, std::size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return !d->ended;
}

bool RawConnection::trickle(QByteArrayView bytes, qsizetype piece, std::chrono::milliseconds pause)
{
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        if (!send(bytes.sliced(at, std::min(piece, bytes.size() - at))) || !this->pause(pause))
            return false;
    }
    return true;
}

bool RawConnection::pause(std::chrono::milliseconds time)
{
    return d->server->wait(time);
}

void RawConnection::hold()
{
    char chunk[4096];
    while (!d->server->stopping) {
        pollfd fds{d->fd, POLLIN, 0};
        if (::poll(&fds, 1, 50) > 0 && ::recv(d->fd, chunk, sizeof chunk, 0) <= 0)
            break;
    }
    d->ended = true;
}

void RawConnection::reset()
{
    const linger abortive{1, 0};
    ::setsockopt(d->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    // Only closing sends the reset; stop() is told not to close the descriptor again.
    std::lock_guard lock(d->server->mutex);
    for (int &fd : d->server->connectionFds) {
        if (fd == d->fd)
            fd = -1;
    }
    ::close(d->fd);
    d->ended = true;
}

void RawConnection::close()
{
    ::shutdown(d->fd, SHUT_RDWR);
    d->ended = true;
}

void MisbehavingServer::Private::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (stopping || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        connectionFds.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}


void MisbehavingServer::Private::serve(int fd)
{
    RawConnection::Private state{fd, false, this};
    RawConnection connection(&state);
    ConnectScript connectScript;
    {
        std::lock_guard lock(mutex);
        connectScript = onConnect;
    }
    if (connectScript) {
        connectScript(connection);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    QByteArray buffer;
    while (!stopping && !state.ended) {
        HttpRequest request;
        if (!readHttpRequest(fd, buffer, request))
            break;
        Script script;
        {
            std::lock_guard lock(mutex);
            requests.append(request);
            script = routes.value(request.path());
        }
        if (script)
            script(connection, request);
        else
            connection.send(response(404, "Content-Type: text/html\r\n", "<title>Not Found</title>"));
    }
    // The descriptor is closed by stop(), so that it is never reused while stop() may still shut it.
    if (!state.ended)
        ::shutdown(fd, SHUT_RDWR);
}

MisbehavingServer::MisbehavingServer()
    : d(std::make_unique<Private>())
{
}

MisbehavingServer::~MisbehavingServer()
{
    stop();
}

bool MisbehavingServer::start()
{
    if (d->listenFd >= 0)
        return true;
    d->stopping = false;
    if (::pipe(d->wakePipe) != 0)
        return false;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (d->listenFd < 0 || ::bind(d->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(d->listenFd, 64) != 0
        || ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (d->listenFd >= 0)
            ::close(d->listenFd);
        d->listenFd = -1;
        return false;
    }
    d->port = ntohs(address.sin_port);
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
    return true;
}

void MisbehavingServer::stop()
{
    if (d->listenFd < 0)
        return;
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        for (int fd : d->connectionFds) {
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        }
    }
    d->stopped.notify_all();
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(d->wakePipe[1], &byte, 1);
    d->acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(d->mutex);
        threads.swap(d->connections);
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int fd : d->connectionFds) {
        if (fd >= 0)
            ::close(fd);
    }
    d->connectionFds.clear();
    ::close(d->listenFd);
    ::close(d->wakePipe[0]);
    ::close(d->wakePipe[1]);
    d->listenFd = -1;
}

quint16 MisbehavingServer::port() const
{
    return d->port;
}

QUrl MisbehavingServer::url(QByteArrayView pathAndQuery) const
{
    return QUrl(urlString(pathAndQuery));
}

QString MisbehavingServer::urlString(QByteArrayView pathAndQuery) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port) + QString::fromLatin1(pathAndQuery);
}

void MisbehavingServer::on(const QByteArray &path, Script script)
{
    std::lock_guard lock(d->mutex);
    d->routes.insert(path, std::move(script));
}

void MisbehavingServer::on(const QByteArray &path, QByteArray raw)
{
    on(path, [raw](RawConnection &connection, const HttpRequest &) { connection.send(raw); });
}

void MisbehavingServer::onConnect(ConnectScript script)
{
    std::lock_guard lock(d->mutex);
    d->onConnect = std::move(script);
}

QList<HttpRequest> MisbehavingServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

int MisbehavingServer::requestCount(QByteArrayView method) const
{
    std::lock_guard lock(d->mutex);
    int count = 0;
    for (const HttpRequest &request : d->requests)
        count += method.isEmpty() || request.method == method;
    return count;
}

QByteArray MisbehavingServer::response(int status, QByteArrayView headers, QByteArrayView body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + (status < 400 ? " OK\r\n" : " Failed\r\n") + headers.toByteArray()
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.toByteArray();
}

} // namespace koratel::test
