/*
 * Accepts loopback connections on one thread and runs the serve callback for each on another,
 * keeping every thread and descriptor in lists that stop() works through. Stopping goes in a fixed
 * order: shut the sockets so that blocked calls return, wake the server's own waits, end the
 * accept thread, join the connection threads, and close the descriptors last.
 */
#include "support/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace koratel::test {

struct Listener::Private
{
    Serve serve;
    int listenFd = -1;
    // A byte written here by stop() gets the accept thread out of a poll() that has no timeout.
    int wakePipe[2] = {-1, -1};
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    std::mutex mutex; // guards the two below
    std::vector<std::thread> connections;
    std::vector<int> connectionFds; // -1 where closeNow() closed one

    void acceptLoop();
};

void Listener::Private::acceptLoop()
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
        // stop() sets stopping under this same lock, so a new connection is either listed in time
        // to be shut or closed here. Without the second look, its thread could wait on a silent
        // peer and stop() would never finish joining.
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        connectionFds.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

Listener::Listener(Serve serve)
    : d(std::make_unique<Private>())
{
    d->serve = std::move(serve);
}

Listener::~Listener()
{
    stop();
}

bool Listener::start()
{
    if (d->listenFd >= 0)
        return true;
    // Cleared so that the listener can start again after a stop().
    d->stopping = false;
    if (::pipe(d->wakePipe) != 0)
        return false;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, which lets the system choose a free one; getsockname() then tells which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (d->listenFd < 0 || ::bind(d->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(d->listenFd, 64) != 0
        || ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (d->listenFd >= 0)
            ::close(d->listenFd);
        ::close(d->wakePipe[0]);
        ::close(d->wakePipe[1]);
        d->listenFd = -1;
        return false;
    }
    d->port = ntohs(address.sin_port);
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
    return true;
}

void Listener::stop(const std::function<void()> &wake)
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
    if (wake)
        wake();
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(d->wakePipe[1], &byte, 1);
    // Once this thread is gone, nobody adds to the connection list, so the swap below catches
    // every thread.
    d->acceptThread.join();
    std::vector<std::thread> threads;
    {
        // The threads are joined outside the lock, because one of them may be in closeNow(), which
        // needs it.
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

void Listener::stop(std::mutex &lock, std::condition_variable &waiters)
{
    stop([&] {
        // Taking the lock once orders the stop after any wait that has not yet begun to sleep.
        {
            std::lock_guard taken(lock);
        }
        waiters.notify_all();
    });
}

bool Listener::isListening() const
{
    return d->listenFd >= 0;
}

bool Listener::stopping() const
{
    return d->stopping;
}

quint16 Listener::port() const
{
    return d->port;
}

QString Listener::urlString(QByteArrayView pathAndQuery, QStringView scheme) const
{
    return scheme.toString() + QStringLiteral("://127.0.0.1:%1").arg(d->port) + QString::fromLatin1(pathAndQuery);
}

void Listener::closeNow(int fd)
{
    // The lock is held across the close, so stop() can't shut a number that the system has
    // meanwhile given to something else.
    std::lock_guard lock(d->mutex);
    for (int &open : d->connectionFds) {
        if (open == fd)
            open = -1;
    }
    ::close(fd);
}

} // namespace koratel::test
