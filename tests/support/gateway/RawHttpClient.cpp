/*
 * Speaks HTTP/1.1 over a blocking QTcpSocket, sending the caller's bytes unchecked and parsing
 * answers by hand. connectTo() comes first; write() and flood() then send, and readResponse()
 * takes one answer off the stream. Received bytes gather in m_buffer, which outlives each call, so
 * whatever follows one answer is there for the next.
 */
#include "support/gateway/RawHttpClient.h"

#include <QDeadlineTimer>

namespace koratel::test {

// The first match wins, whatever its case. A missing header and an empty one look the same.
QByteArray RawResponse::header(const QByteArray &name) const
{
    for (const auto &[headerName, value] : headers) {
        if (headerName.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

RawHttpClient::RawHttpClient(const QHostAddress &from, int timeoutMs)
    : m_socket(std::make_unique<QTcpSocket>())
    , m_from(from)
    , m_timeoutMs(timeoutMs)
{
}

bool RawHttpClient::connectTo(quint16 port)
{
    // Binding before connecting fixes the source address the server sees; port 0 lets the system
    // choose the port.
    if (!m_socket->bind(m_from, 0))
        return false;
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    return m_socket->waitForConnected(m_timeoutMs);
}

bool RawHttpClient::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

bool RawHttpClient::write(const QByteArray &bytes)
{
    return m_socket->write(bytes) == bytes.size();
}

bool RawHttpClient::flush()
{
    const QDeadlineTimer deadline(m_timeoutMs);
    while (m_socket->bytesToWrite() > 0 && isConnected() && !deadline.hasExpired())
        m_socket->waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 1)));
    return m_socket->bytesToWrite() == 0;
}

bool RawHttpClient::waitForData()
{
    // Bytes may already have arrived during an earlier wait, and waitForReadyRead() would wait for
    // new ones.
    if (m_socket->bytesAvailable() > 0 || m_socket->waitForReadyRead(m_timeoutMs)) {
        m_buffer += m_socket->readAll();
        return true;
    }
    return false;
}

RawResponse RawHttpClient::readResponse(bool head)
{
    RawResponse response;
    qsizetype end = -1;
    while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
        if (!waitForData()) {
            response.error = QStringLiteral("no answer: %1").arg(m_socket->errorString());
            return response;
        }
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    // "HTTP/1.1 404 Not Found" splits at the spaces, and the second piece gives 404.
    response.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const auto colon = lines.at(i).indexOf(':');
        if (colon < 0)
            continue;
        response.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
        if (response.headers.last().first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = response.headers.last().second.toLongLong();
    }
    // An answer to HEAD may announce a Content-Length yet carry no body; waiting for it would end
    // in a timeout.
    if (head || response.status / 100 == 1 || response.status == 204 || response.status == 304)
        length = 0;
    while (m_buffer.size() < length) {
        if (!waitForData()) {
            response.error = QStringLiteral("the body ended early");
            break;
        }
    }
    response.body = m_buffer.left(length);
    // Only this body is removed; the start of a following answer stays buffered.
    m_buffer.remove(0, length);
    return response;
}

bool RawHttpClient::waitForClose()
{
    const QDeadlineTimer deadline(m_timeoutMs);
    while (isConnected() && !deadline.hasExpired()) {
        if (m_socket->waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            m_buffer += m_socket->readAll();
    }
    return !isConnected();
}

// An empty POST still gets "Content-Length: 0", while a GET without a body gets no such line.
QByteArray RawHttpClient::request(const QByteArray &method,
                                  const QByteArray &path,
                                  const QByteArray &headers,
                                  const QByteArray &body)
{
    QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.isEmpty() || method == "POST")
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

qint64 RawHttpClient::flood(const QByteArray &chunk, qint64 total)
{
    qint64 written = 0;
    while (written < total && m_socket->state() == QAbstractSocket::ConnectedState) {
        // Less than four chunks may be waiting before another is queued, which bounds memory when
        // the peer reads slowly. Whole chunks are sent: 1000 bytes towards a total of 2500 makes
        // 3000.
        if (m_socket->bytesToWrite() < 4 * chunk.size()) {
            if (m_socket->write(chunk) != chunk.size())
                break;
            written += chunk.size();
        } else if (!m_socket->waitForBytesWritten(5000)) {
            break;
        }
    }
    return written;
}

} // namespace koratel::test
