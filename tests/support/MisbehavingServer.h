#pragma once

#include "support/RecordingHttpServer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace koratel::test {

// One accepted connection, handed to a script that says on the wire what it likes.
class RawConnection final
{
public:
    // Writes every byte; false once the peer has gone or the server stops.
    bool send(QByteArrayView bytes);
    // Writes bytes a piece at a time with a pause after each piece.
    bool trickle(QByteArrayView bytes, qsizetype piece, std::chrono::milliseconds pause);
    // Waits, ending early (false) when the server stops.
    bool pause(std::chrono::milliseconds time);
    // Says nothing more until the peer closes or the server stops.
    void hold();
    // Ends the connection with a reset in place of an orderly close.
    void reset();
    // Ends it with an orderly close.
    void close();

private:
    friend class MisbehavingServer;
    struct Private;
    explicit RawConnection(Private *d);
    Private *d;
};

// A server on 127.0.0.1 (a free port) that misbehaves on the wire as each test scripts it: it
// reads each request (and records it, byte for byte), then runs the script of its path, which
// writes what it likes and may stall, cut or reset the connection. A connection stays open for the
// next request unless the script ended it. Runs on threads of its own.
class MisbehavingServer final
{
public:
    using Script = std::function<void(RawConnection &, const HttpRequest &)>;
    using ConnectScript = std::function<void(RawConnection &)>;

    MisbehavingServer();
    ~MisbehavingServer();
    MisbehavingServer(const MisbehavingServer &) = delete;
    MisbehavingServer &operator=(const MisbehavingServer &) = delete;

    bool start();
    void stop(); // ends every connection and waits for the server's threads

    quint16 port() const;
    QUrl url(QByteArrayView pathAndQuery) const;
    QString urlString(QByteArrayView pathAndQuery) const;

    // The script for requests to path (the query is not looked at); unknown paths get a 404.
    void on(const QByteArray &path, Script script);
    // Sends bytes as they are, connection kept open.
    void on(const QByteArray &path, QByteArray raw);
    // Runs in place of reading any request: for peers that are not to hear HTTP at all.
    void onConnect(ConnectScript script);

    QList<HttpRequest> requests() const;
    int requestCount(QByteArrayView method = {}) const;

    // A whole response: status line, the headers given, Content-Length and body.
    static QByteArray response(int status, QByteArrayView headers, QByteArrayView body);

    struct Private; // shared with RawConnection

private:
    std::unique_ptr<Private> d;
};

} // namespace koratel::test
