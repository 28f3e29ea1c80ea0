#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koratel::server {

// The canonical text of a numeric IPv4 or IPv6 address (an IPv4-mapped IPv6 one as IPv4);
// nothing for anything else.
std::optional<std::string> canonicalAddress(const std::string &text);
bool isNumericAddress(const std::string &text);

// The client of a request that came from `peer`: the peer itself unless it is a trusted proxy;
// then the right-most hop of X-Forwarded-For that is no trusted proxy, walking left past the
// trusted ones (the left-most when all of them are). A hop that is no address ends the walk at
// the proxy that passed it on.
std::string forwardedClient(const std::string &peer,
                            const std::string &forwardedFor,
                            const std::vector<std::string> &trustedProxies);

// ADDR:PORT or [IPV6]:PORT; nothing when it is neither or the port is not 0 to 65535.
std::optional<std::pair<std::string, int>> splitHostPort(const std::string &text);

} // namespace koratel::server
