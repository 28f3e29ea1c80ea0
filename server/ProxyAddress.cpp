/*
 * Works out which client a request came from when it passed through proxies, and reads host:port
 * texts. Addresses are compared in the one spelling that canonicalAddress gives them, so different
 * ways of writing an address count as equal. forwardedClient builds on this to walk the forwarded
 * list from its nearest end.
 */
#include "ProxyAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace koratel::server {

namespace {

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

std::optional<std::string> canonicalAddress(const std::string &text)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    in_addr four{};
    if (inet_pton(AF_INET, text.c_str(), &four) == 1)
        return inet_ntop(AF_INET, &four, buffer, sizeof buffer);
    in6_addr six{};
    if (inet_pton(AF_INET6, text.c_str(), &six) != 1)
        return std::nullopt;
    // An IPv4 address wrapped in IPv6, as a dual-stack socket reports it. Its last four bytes are
    // the IPv4 address, so it matches a proxy listed in plain IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        std::memcpy(&four, six.s6_addr + 12, sizeof four);
        return inet_ntop(AF_INET, &four, buffer, sizeof buffer);
    }
    return inet_ntop(AF_INET6, &six, buffer, sizeof buffer);
}

bool isNumericAddress(const std::string &text)
{
    return canonicalAddress(text).has_value();
}

std::string forwardedClient(const std::string &peer,
                            const std::string &forwardedFor,
                            const std::vector<std::string> &trustedProxies)
{
    const auto trusted = [&](const std::string &address) {
        const auto canonical = canonicalAddress(address);
        // An entry in trustedProxies that is no numeric address matches nothing, because canonical
        // holds a value here.
        return canonical && std::any_of(trustedProxies.begin(), trustedProxies.end(), [&](const std::string &proxy) {
                   return canonicalAddress(proxy) == canonical;
               });
    };
    // Anyone can send the header, so it counts only when a listed proxy delivered it.
    if (!trusted(peer))
        return peer;
    std::string client = canonicalAddress(peer).value_or(peer);
    std::size_t end = forwardedFor.size();
    // Goes from right to left, as each proxy appends the address it saw. With "X, C, P" and P a
    // listed proxy, P is passed, C is the answer and X, which the client could have made up, is
    // not read.
    while (end > 0) {
        const auto comma = forwardedFor.rfind(',', end - 1);
        const std::size_t start = comma == std::string::npos ? 0 : comma + 1;
        const auto hop = canonicalAddress(trimmed(forwardedFor.substr(start, end - start)));
        // Empty or unreadable entries end the walk, and the last good address stands.
        if (!hop)
            break;
        client = *hop;
        if (!trusted(*hop) || comma == std::string::npos)
            break;
        end = comma;
    }
    return client;
}

std::optional<std::pair<std::string, int>> splitHostPort(const std::string &text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // An IPv6 address without brackets is refused, since its last group could not be told from
        // a port.
        return std::nullopt;
    }
    const std::string port = text.substr(colon + 1);
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text has to be a number: "80x" stops short of the end and a value too big for int
    // sets error. Port 0 is accepted, and "[]" leaves an empty host, which is refused.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535
        || host.empty())
        return std::nullopt;
    return std::make_pair(host, number);
}

} // namespace koratel::server
