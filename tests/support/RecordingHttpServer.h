#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace koratel::test {

// What the server answers to one request.
struct HttpResponse
{
    int status = 200;
    QByteArray reason; // empty: the usual phrase for status
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds delay{0}; // waited before answering (ends early when the server stops)
    bool close = false;                 // close the connection after answering
    // Answered only once the test calls release() (or the server stops): a page that takes as long
    // as the test wants, with no clock involved.
    bool held = false;
    std::optional<QByteArray> raw; // sent byte for byte in place of all of the above

    static HttpResponse html(QByteArray body, QByteArray contentType = QByteArrayLiteral("text/html; charset=utf-8"));
    static HttpResponse redirect(int status, QByteArray location);
    HttpResponse &header(QByteArray name, QByteArray value);
};

// One request as it arrived.
struct HttpRequest
{
    QByteArray raw; // every byte of the request: request line, headers and body
    QByteArray method;
    QByteArray target; // as on the request line: path and query
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray path() const;  // target without its query
    QByteArray query() const; // after the "?", empty if none
    bool hasHeader(QByteArrayView name) const;
    QByteArray header(QByteArrayView name) const; // first of that name, any case; empty if none
};

// An HTTP/1.1 server on 127.0.0.1 (a free port) for tests: answers each path as scripted and records
// every request it receives, byte for byte. It runs on threads of its own, so it answers whatever
// the test's thread is doing. Unknown paths get 404.
class RecordingHttpServer final
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    RecordingHttpServer();
    ~RecordingHttpServer();
    RecordingHttpServer(const RecordingHttpServer &) = delete;
    RecordingHttpServer &operator=(const RecordingHttpServer &) = delete;

    bool start();
    void stop(); // closes every connection; waits for the server's threads

    quint16 port() const;
    // http://127.0.0.1:port followed by pathAndQuery (which starts with "/").
    QUrl url(QByteArrayView pathAndQuery) const;
    QString urlString(QByteArrayView pathAndQuery) const;

    // Answers requests for path (the query is not looked at); a later call for a path replaces it.
    void on(const QByteArray &path, HttpResponse response);
    void on(const QByteArray &path, Handler handler);

    QList<HttpRequest> requests() const;
    int requestCount() const;
    void clearRequests();

    // Requests whose held response has not been released yet.
    int heldCount() const;
    // Sends every held response.
    void release();
    // Connections that the client closed (after a request or while its answer was held).
    int disconnectCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace koratel::test
