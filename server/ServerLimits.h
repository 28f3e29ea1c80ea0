#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace koratel::server {

// What the gateway allows a client and itself; the settings of the same names fill it in.
struct ServerLimits
{
    std::size_t rateLimit = 5;           // per client address and per session, a minute; 0: none
    std::size_t maxRequestBytes = 16384; // body of one request
    unsigned maxConnections = 1000;
    unsigned maxConnectionsPerAddress = 64;
    std::size_t connectionMemoryBytes = 32768; // headers and buffers of one connection
    unsigned idleTimeoutSeconds = 10;
    unsigned headTimeoutSeconds = 10; // for a whole request head, however steadily it arrives
    int listenBacklog = 511;
    unsigned threads = 8;          // that serve connections
    unsigned deliveryThreads = 16; // that wait on the outbox or Kannel
    std::chrono::hours formLifetime = std::chrono::hours(24);
    // Proxies whose X-Forwarded-For names the client; from anyone else the header is ignored.
    std::vector<std::string> trustedProxies;
};

} // namespace koratel::server
