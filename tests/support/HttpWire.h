#pragma once

#include "support/RecordingHttpServer.h"

#include <QByteArray>

namespace koratel::test {

// Reads one request (headers, then a Content-Length body) from a blocking socket; buffer keeps
// what arrived beyond it, for the next request on the connection. False once the peer has closed
// or the read failed before the request was whole.
bool readHttpRequest(int fd, QByteArray &buffer, HttpRequest &request);

} // namespace koratel::test
