#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace koratel::server {

// The operator's and the load balancer's listener, apart from the public port: GET /healthz
// (200 "ready" only while the store answers, else 503) and GET /metrics (Prometheus text).
class AdminServer final
{
public:
    using Ready = std::function<bool(std::string &error)>;
    using Metrics = std::function<std::string()>;

    AdminServer(Ready ready, Metrics metrics);
    ~AdminServer();
    AdminServer(const AdminServer &) = delete;
    AdminServer &operator=(const AdminServer &) = delete;

    // Listens on ADDR:PORT and serves in the background: the port bound, or -1 with `error` set.
    int start(const std::string &address, int port, std::string &error);
    void stop();

    struct Callbacks;

private:
    Ready m_ready;
    Metrics m_metrics;
    MHD_Daemon *m_daemon = nullptr;
};

} // namespace koratel::server
