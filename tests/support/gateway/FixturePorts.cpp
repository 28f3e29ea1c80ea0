#include "support/gateway/FixturePorts.h"

#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace koratel::test {

namespace {

constexpr int LowestPort = 10000;

// The lowest port of the kernel's own range.
int ephemeralLow()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    const int low = range.open(QIODevice::ReadOnly) ? range.readAll().simplified().split(' ').first().toInt() : 0;
    return low > LowestPort + 1000 ? low : 32768;
}

} // namespace

QList<quint16> fixturePorts(int count)
{
    const int low = ephemeralLow();
    // Held open together while they are chosen, so that they differ.
    std::vector<std::unique_ptr<QTcpServer>> servers;
    QList<quint16> ports;
    for (int attempt = 0; attempt < 200 && ports.size() < count; ++attempt) {
        const auto port = quint16(LowestPort + QRandomGenerator::global()->bounded(low - LowestPort));
        auto server = std::make_unique<QTcpServer>();
        if (ports.contains(port) || !server->listen(QHostAddress::LocalHost, port))
            continue;
        ports.append(port);
        servers.push_back(std::move(server));
    }
    return ports.size() == count ? ports : QList<quint16>();
}

int holdPort(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without SO_REUSEADDR first, so that no server that sets it can bind beside the hold; with it
    // when the connections of the server that just stopped still linger on the port.
    for (const int reuse : {0, 1}) {
        const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (held < 0)
            return -1;
        if (::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0
            && ::bind(held, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return held;
        ::close(held);
    }
    return -1;
}

} // namespace koratel::test
