#pragma once

#include "Delivery.h"
#include "RateLimiter.h"
#include "Sessions.h"

#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace koratel::server {

// The gateway's web site: the send page, the form submission and the result pages.
class GatewayServer final
{
public:
    struct Limits
    {
        std::size_t rateLimit = 5;
        std::size_t maxRequestBytes = 16384;
    };

    GatewayServer(Delivery &delivery, Limits limits);
    ~GatewayServer();
    GatewayServer(const GatewayServer &) = delete;
    GatewayServer &operator=(const GatewayServer &) = delete;

    // The port bound (the free one picked for port 0), or -1.
    int bind(const std::string &address, int port);
    // Serves until stop(); false when serving failed.
    bool serve();
    // Safe from any thread; requests under way are answered first.
    void stop();

private:
    void install();

    Delivery &m_delivery;
    Limits m_limits;
    SessionStore m_sessions;
    RateLimiter m_rateLimiter;
    std::unique_ptr<httplib::Server> m_http;
};

} // namespace koratel::server
