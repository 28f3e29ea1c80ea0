#pragma once

#include <QList>
#include <QtGlobal>

namespace koratel::test {

// Free loopback ports for a server that a fixture stops and starts again, all different: below
// the range that the kernel picks from for a listener on port 0 and for an outgoing connection,
// so that no other test's server or client can take one while the fixture's server is not bound
// to it. Empty when none could be found.
QList<quint16> fixturePorts(int count);

// A socket bound to the port and not listening: connections to it are refused and nobody else can
// bind it. -1 when it could not be bound.
int holdPort(quint16 port);

} // namespace koratel::test
