/*
 * Serves HTTP connections whose replies are written by test scripts. The listener calls serve() on
 * a thread per connection; it either hands the raw connection to the connect script or reads
 * requests in turn, records them and runs the script found for the path. Scripts act through
 * RawConnection, whose ended flag stops both further sending and the request loop. Routes,
 * recorded requests and the condition variable share one mutex, which is not held while a script
 * runs.
 */
#include "support/MisbehavingServer.h"

#include "support/HttpWire.h"
#include "support/Listener.h"

#include <QHash>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

namespace koratel::test {

// Lives on the stack of serve(), so a script must not keep its RawConnection beyond the call.
struct RawConnection::Private
{
    int fd = -1;
    bool ended = false;
    MisbehavingServer::Private *server = nullptr;
};

struct MisbehavingServer::Private
{
    mutable std::mutex mutex; // guards everything below
    std::condition_variable stopped;
    QHash<QByteArray, Script> routes;
    ConnectScript onConnect;
    QList<HttpRequest> requests;

    // Declared last and so destroyed first: its destructor joins the threads while the mutex,
    // routes and requests they use still exist.
    Listener listener{[this](int fd) { serve(fd); }};

    bool stopping() const { return listener.stopping(); }
    void serve(int fd);
    bool wait(std::chrono::milliseconds time)
    {
        std::unique_lock lock(mutex);
        // wait_for() returns whether the server is stopping, so the negation gives true for a
        // pause that ran its full time.
        return !stopped.wait_for(lock, time, [this] { return stopping(); });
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
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the whole test process. The call may take only part of the
        // bytes, hence the loop.
        const ssize_t n = ::send(d->fd, bytes.data() + sent, std::size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return !d->ended;
}

bool RawConnection::trickle(QByteArrayView bytes, qsizetype piece, std::chrono::milliseconds pause)
{
    // Ten bytes in pieces of 4 go out as 4, 4 and 2. The piece must be above zero, as it is what
    // moves the loop on.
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
    while (!d->server->stopping()) {
        pollfd fds{d->fd, POLLIN, 0};
        // The 50 ms limit lets the loop look at stopping() even when the peer stays silent. Bytes
        // that arrive are read and dropped, so that the peer's close can be seen behind them.
        if (::poll(&fds, 1, 50) > 0 && ::recv(d->fd, chunk, sizeof chunk, 0) <= 0)
            break;
    }
    d->ended = true;
}

void RawConnection::reset()
{
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    const linger abortive{1, 0};
    ::setsockopt(d->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    // Only closing sends the reset; stop() is told not to close the descriptor again.
    d->server->listener.closeNow(d->fd);
    d->ended = true;
}

void RawConnection::close()
{
    ::shutdown(d->fd, SHUT_RDWR);
    // The descriptor itself stays open until stop(); the flag keeps serve() from reading another
    // request.
    d->ended = true;
}

void MisbehavingServer::Private::serve(int fd)
{
    RawConnection::Private state{fd, false, this};
    RawConnection connection(&state);
    ConnectScript connectScript;
    {
        // The script is copied and run without the lock: it may take long, and pause() takes this
        // same mutex, so holding it here would deadlock.
        std::lock_guard lock(mutex);
        connectScript = onConnect;
    }
    if (connectScript) {
        connectScript(connection);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    QByteArray buffer;
    while (!stopping() && !state.ended) {
        HttpRequest request;
        if (!readHttpRequest(fd, buffer, request))
            break;
        Script script;
        {
            std::lock_guard lock(mutex);
            // Recorded before the script runs, so a client that has its answer will find its
            // request in requests().
            requests.append(request);
            // An unknown path yields an empty function, which leads to the 404 below.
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
    return d->listener.start();
}

void MisbehavingServer::stop()
{
    // Passing the mutex and the condition variable lets the stop end any script that sits in
    // pause().
    d->listener.stop(d->mutex, d->stopped);
}

quint16 MisbehavingServer::port() const
{
    return d->listener.port();
}

QUrl MisbehavingServer::url(QByteArrayView pathAndQuery) const
{
    return QUrl(urlString(pathAndQuery));
}

QString MisbehavingServer::urlString(QByteArrayView pathAndQuery) const
{
    return d->listener.urlString(pathAndQuery);
}

void MisbehavingServer::on(const QByteArray &path, Script script)
{
    std::lock_guard lock(d->mutex);
    // A second script for the same path replaces the first; requests already being answered go on
    // with their own copy.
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
    // An empty method counts every request; otherwise the comparison adds 1 or 0.
    for (const HttpRequest &request : d->requests)
        count += method.isEmpty() || request.method == method;
    return count;
}

QByteArray MisbehavingServer::response(int status, QByteArrayView headers, QByteArrayView body)
{
    // Content-Length follows the given headers directly, so each of them must bring its own line
    // end, as in the 404 of serve(), whose 24-byte body gives "Content-Length: 24".
    return "HTTP/1.1 " + QByteArray::number(status) + (status < 400 ? " OK\r\n" : " Failed\r\n") + headers.toByteArray()
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.toByteArray();
}

} // namespace koratel::test
