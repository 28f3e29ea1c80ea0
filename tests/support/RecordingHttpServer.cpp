/*
 * Serves scripted HTTP answers to tests and keeps a copy of what clients sent. The listener passes
 * each connection to serve(), which loops: read a request, record it, get the response from
 * answer(), wait if it is held or delayed, then send. The test's thread sets routes and reads
 * counts while connections are running, so routes, requests and counters share one mutex. Held and
 * delayed answers wait on the same condition variable, and their predicates tell a release from a
 * stop.
 */
#include "support/RecordingHttpServer.h"

#include "support/HttpWire.h"
#include "support/Listener.h"

#include <QHash>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

namespace koratel::test {

namespace {

// A status without a phrase here still gives a complete status line: 418 is sent as "HTTP/1.1 418
// Status".
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// send() may take only part of the bytes, so the loop continues from there: if 600 of 1000 go out,
// the next call sends 400 from offset 600. MSG_NOSIGNAL makes a closed peer a failed call instead
// of a signal that would end the test process.
bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, std::size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

} // namespace

HttpResponse HttpResponse::html(QByteArray body, QByteArray contentType)
{
    HttpResponse response;
    response.body = std::move(body);
    response.headers.append({QByteArrayLiteral("Content-Type"), std::move(contentType)});
    return response;
}

HttpResponse HttpResponse::redirect(int status, QByteArray location)
{
    HttpResponse response;
    response.status = status;
    response.headers.append({QByteArrayLiteral("Location"), std::move(location)});
    return response;
}

HttpResponse &HttpResponse::header(QByteArray name, QByteArray value)
{
    // Appends without replacing, so a name given twice goes out twice, in call order.
    headers.append({std::move(name), std::move(value)});
    return *this;
}

QByteArray HttpRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray HttpRequest::query() const
{
    // For "/a?b=1" the mark is at 2, so path() gives "/a" and this gives "b=1". "/a" and "/a?"
    // both give an empty query.
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

// Tells an absent header from one with an empty value, which header() returns alike.
bool HttpRequest::hasHeader(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

struct RecordingHttpServer::Private
{
    mutable std::mutex mutex; // guards everything below
    std::condition_variable stopped;
    QHash<QByteArray, Handler> routes;
    QList<HttpRequest> requests;
    int held = 0;
    quint64 releases = 0; // counts release() calls, so that a held answer sees its own
    int disconnects = 0;

    // Declared last, so it is destroyed first, while the mutex, condition variable and routes that
    // serve() uses still exist.
    Listener listener{[this](int fd) { serve(fd); }};

    bool stopping() const { return listener.stopping(); }
    void serve(int fd);
    bool waitForRelease(int fd);
    void peerClosed();
    HttpResponse answer(const HttpRequest &request);
};

HttpResponse RecordingHttpServer::Private::answer(const HttpRequest &request)
{
    Handler handler;
    {
        // The handler is copied out and called without the lock, so it may itself call on(),
        // requests() or release(), which take this mutex. An unknown path yields an empty handler,
        // which becomes the 404 below.
        std::lock_guard lock(mutex);
        handler = routes.value(request.path());
    }
    if (!handler) {
        HttpResponse missing = HttpResponse::html("<title>Not Found</title>");
        missing.status = 404;
        return missing;
    }
    return handler(request);
}

void RecordingHttpServer::Private::peerClosed()
{
    std::lock_guard lock(mutex);
    ++disconnects;
}

// False when the server stops or the client goes away first.
bool RecordingHttpServer::Private::waitForRelease(int fd)
{
    std::unique_lock lock(mutex);
    ++held;
    // Remembers the count at the moment of holding: with seen at 3, the release() that makes it 4
    // ends this wait, while a response held afterwards starts from 4 and needs another call.
    const quint64 seen = releases;
    for (;;) {
        // Short waits, so that a client that closes meanwhile is seen and recorded.
        if (stopped.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping() || releases != seen; }))
            break;
        pollfd peer{fd, POLLIN, 0};
        char probe;
        // A result of 0 means the client closed its side. MSG_PEEK leaves any real byte in place
        // for the next readHttpRequest().
        if (::poll(&peer, 1, 0) > 0 && ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            --held;
            ++disconnects;
            return false;
        }
    }
    --held;
    return !stopping();
}

void RecordingHttpServer::Private::serve(int fd)
{
    // Lives as long as the connection, so bytes left over from one read are still there for the
    // next request.
    QByteArray buffer;
    for (;;) {
        HttpRequest request;
        if (stopping())
            break;
        if (!readHttpRequest(fd, buffer, request)) {
            // A read that fails because the server is stopping is not counted as the client's
            // disconnect.
            if (!stopping())
                peerClosed();
            break;
        }
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so a handler that calls requests() finds its own
            // request there, and a held request is already visible to the test.
            requests.append(request);
        }
        const HttpResponse response = answer(request);
        if (response.held && !waitForRelease(fd))
            break;
        if (response.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // release() notifies this variable too; the predicate makes the wait go on for the
            // rest of the delay. Only a stop ends it early, and then nothing is sent.
            if (stopped.wait_for(lock, response.delay, [this] { return stopping(); }))
                break;
        }
        QByteArray out;
        if (response.raw) {
            // Raw bytes replace the status line, headers and body, but held and delay have already
            // been honoured above.
            out = *response.raw;
        } else {
            out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                + (response.reason.isEmpty() ? reasonFor(response.status) : response.reason) + "\r\n";
            bool hasLength = false;
            for (const auto &[name, value] : response.headers) {
                // A scripted Content-Length is kept as given, so a test can announce a length that
                // differs from the body.
                hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
                out += name + ": " + value + "\r\n";
            }
            if (!hasLength)
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            if (response.close)
                out += "Connection: close\r\n";
            out += "\r\n";
            // A HEAD answer keeps the Content-Length of the body it leaves out.
            if (request.method != "HEAD")
                out += response.body;
        }
        // Raw bytes may not show where the answer ends, so closing the connection marks the end.
        if (!sendAll(fd, out) || response.close || response.raw)
            break;
    }
    // The descriptor is closed by stop(), so that it is never reused while stop() may still shut it.
    ::shutdown(fd, SHUT_RDWR);
}

RecordingHttpServer::RecordingHttpServer()
    : d(std::make_unique<Private>())
{
}

RecordingHttpServer::~RecordingHttpServer()
{
    stop();
}

bool RecordingHttpServer::start()
{
    return d->listener.start();
}

void RecordingHttpServer::stop()
{
    d->listener.stop(d->mutex, d->stopped);
}

quint16 RecordingHttpServer::port() const
{
    return d->listener.port();
}

QUrl RecordingHttpServer::url(QByteArrayView pathAndQuery) const
{
    return QUrl(urlString(pathAndQuery));
}

QString RecordingHttpServer::urlString(QByteArrayView pathAndQuery) const
{
    return d->listener.urlString(pathAndQuery);
}

void RecordingHttpServer::on(const QByteArray &path, HttpResponse response)
{
    on(path, Handler([response](const HttpRequest &) { return response; }));
}

void RecordingHttpServer::on(const QByteArray &path, Handler handler)
{
    std::lock_guard lock(d->mutex);
    d->routes.insert(path, std::move(handler));
}

QList<HttpRequest> RecordingHttpServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

int RecordingHttpServer::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->requests.size());
}

void RecordingHttpServer::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->requests.clear();
}

int RecordingHttpServer::heldCount() const
{
    std::lock_guard lock(d->mutex);
    return d->held;
}

// Frees only responses already held, so a test should see heldCount() rise before calling it.
void RecordingHttpServer::release()
{
    {
        // Changing the count under the mutex keeps a waiter from checking it, missing the change
        // and then sleeping through the notification.
        std::lock_guard lock(d->mutex);
        ++d->releases;
    }
    d->stopped.notify_all();
}

int RecordingHttpServer::disconnectCount() const
{
    std::lock_guard lock(d->mutex);
    return d->disconnects;
}

} // namespace koratel::test
