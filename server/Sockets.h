#pragma once

#include <optional>
#include <string>

struct sockaddr;

namespace koratel::server {

struct BoundSocket
{
    int fd = -1;
    int port = 0; // the free one picked for port 0
};

// A listening TCP socket (non-blocking, close-on-exec) on the first address that `address`
// resolves to; nothing, with `error` set, when none could be bound.
std::optional<BoundSocket> listenOn(const std::string &address, int port, int backlog, std::string &error);

// The numeric text of an IPv4 or IPv6 address; empty for anything else.
std::string addressText(const sockaddr *address);

// One person's machine: an IPv4 address, or the /64 of an IPv6 one (a host may pick any address
// in its prefix).
std::string addressKey(const std::string &address);

} // namespace koratel::server
