/*
 * Cuts one HTTP request out of a byte stream: it receives until the blank line, parses the
 * headers, then receives until the body is complete. The caller must pass the same buffer for the
 * whole connection, since a read may already hold the next request.
 */
#include "support/HttpWire.h"

#include <QList>

#include <sys/socket.h>

namespace koratel::test {

bool readHttpRequest(int fd, QByteArray &buffer, HttpRequest &request)
{
    char chunk[16384];
    const auto readMore = [&] {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
        return true;
    };
    qsizetype headerEnd;
    // The buffer is searched before receiving, because a request that has already arrived would
    // otherwise leave recv() blocking.
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (!readMore())
            return false;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        if (line.left(colon).compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = line.mid(colon + 1).trimmed().toLongLong();
    }
    // The 4 is the blank line's length: headers ending at 50 with a body of 10 make 64.
    const qsizetype total = headerEnd + 4 + contentLength;
    while (buffer.size() < total) {
        if (!readMore())
            return false;
    }
    request.raw = buffer.left(total);
    request.body = buffer.mid(headerEnd + 4, contentLength);
    buffer.remove(0, total);
    return true;
}

} // namespace koratel::test
