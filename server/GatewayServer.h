#pragma once

#include "Delivery.h"
#include "GatewayMetrics.h"
#include "RateLimiter.h"
#include "ServerLimits.h"
#include "SiteTokens.h"
#include "WorkQueue.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace koratel::server {

class SharedRateLimits;

// The gateway's web site (the send page, the form submission and the result pages) on an
// event-driven HTTP core: a slow or hostile client holds one bounded connection, never a thread.
// Sends run on threads of their own while their connection waits, so a slow backend delays only
// its own sends.
class GatewayServer final
{
public:
    using Limits = ServerLimits;

    GatewayServer(Delivery &delivery, const Signer &signer, Limits limits);
    ~GatewayServer();
    GatewayServer(const GatewayServer &) = delete;
    GatewayServer &operator=(const GatewayServer &) = delete;

    // The port bound (the free one picked for port 0), or -1 with `error` set.
    int bind(const std::string &address, int port, std::string &error);
    // Starts serving in the background; false, with `error` set, when that failed.
    bool start(std::string &error);
    // Stops taking connections, answers the sends under way, and ends.
    void stop();

    // Counts messages against limits shared with other gateways instead of this process's own.
    void shareRateLimits(SharedRateLimits *shared) { m_sharedLimits = shared; }
    GatewayMetrics &metrics() { return m_metrics; }

private:
    struct Request;
    friend struct ServerCallbacks;

    int handle(MHD_Connection *connection, const char *url, const char *method, const char *data, std::size_t *size, void **state);
    int route(MHD_Connection *connection, Request &request);
    int receive(MHD_Connection *connection, Request &request, const char *data, std::size_t *size);
    int submit(MHD_Connection *connection, Request &request);
    std::optional<std::chrono::seconds> rateWait(const std::string &client, const std::string &session);

    Delivery &m_delivery;
    SiteTokens m_tokens;
    Limits m_limits;
    RateLimiter m_rateLimiter;
    SharedRateLimits *m_sharedLimits = nullptr;
    GatewayMetrics m_metrics;
    WorkQueue m_work;
    int m_listener = -1;
    MHD_Daemon *m_daemon = nullptr;
};

} // namespace koratel::server
