/*
 * Opens listening TCP sockets and turns socket addresses into text. listenOn() tries the resolved
 * addresses in turn and keeps the first that can be bound and listened on. addressText() gives the
 * plain numeric form, and addressKey() turns such text into a key that groups IPv6 addresses by
 * prefix.
 */
#include "Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace koratel::server {

std::optional<BoundSocket> listenOn(const std::string &address, int port, int backlog, std::string &error)
{
    addrinfo hints{};
    // Accepts IPv4 and IPv6 results alike; the family of each candidate decides its socket.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return std::nullopt;
    }
    int fd = -1;
    for (const addrinfo *candidate = found; candidate; candidate = candidate->ai_next) {
        fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, candidate->ai_protocol);
        if (fd < 0)
            continue;
        // SO_REUSEADDR only: SO_REUSEPORT would let a second gateway share the port unnoticed.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(fd, backlog) == 0)
            break;
        // The error is read before close(), which could change errno. A later candidate may still
        // succeed, so a set error alone does not mean failure.
        error = std::strerror(errno);
        ::close(fd);
        // Marks the candidate as failed; after the last one, -1 tells the code below that nothing
        // was bound.
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0)
        return std::nullopt;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the kernel for the port in use, since for port 0 it chose one itself. The port arrives
    // in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    BoundSocket socket;
    socket.fd = fd;
    socket.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
    return socket;
}

std::string addressText(const sockaddr *address)
{
    if (!address)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string addressKey(const std::string &address)
{
    in6_addr six{};
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &six) != 1)
        return "address " + address;
    // Clears the lower 64 bits, so 2001:db8:1:2:aaaa::1 and 2001:db8:1:2::5 both give "address
    // 2001:db8:1:2::/64".
    std::memset(six.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &six, text, sizeof text);
    return "address " + std::string(text) + "/64";
}

} // namespace koratel::server
