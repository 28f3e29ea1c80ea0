#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <memory>

namespace koratel::test {

// One HTTP/1.1 answer as read off the wire. status 0: none came (see error).
struct RawResponse
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString error;

    QByteArray header(const QByteArray &name) const;
};

// An HTTP client on a bare socket, for what a browser would never send: any bytes, from any local
// address (127.0.0.2 and up count as other machines), as slowly as a test likes. Waits on socket
// events, at most timeoutMs for each call.
class RawHttpClient final
{
public:
    explicit RawHttpClient(const QHostAddress &from = QHostAddress::LocalHost, int timeoutMs = 15000);

    bool connectTo(quint16 port);
    bool isConnected() const;
    // Queues bytes; true when the socket took them.
    bool write(const QByteArray &bytes);
    // Waits until what was written has left this process, or the peer closed.
    bool flush();
    // Reads one whole answer (Content-Length bodies; none for 1xx, 204, 304 and HEAD).
    RawResponse readResponse(bool head = false);
    // Waits until the peer closes the connection.
    bool waitForClose();
    // Writes chunk again and again until total bytes went out or the peer stopped taking them;
    // answers the bytes written.
    qint64 flood(const QByteArray &chunk, qint64 total);

    QTcpSocket &socket() { return *m_socket; }

    // A request with the given method, path, extra header lines ("Name: value\r\n" each) and body.
    static QByteArray request(const QByteArray &method,
                              const QByteArray &path,
                              const QByteArray &headers = {},
                              const QByteArray &body = {});

private:
    bool waitForData();

    std::unique_ptr<QTcpSocket> m_socket;
    QHostAddress m_from;
    int m_timeoutMs;
    QByteArray m_buffer;
};

} // namespace koratel::test
