#pragma once

#include "ServerLimits.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server {

struct GatewayConfig
{
    enum class Backend {
        Outbox,
        Kannel
    };

    std::string address = "127.0.0.1";
    int port = 8629; // 0: any free port
    Backend backend = Backend::Outbox;
    std::string outboxPath;         // empty: the default under the XDG data directory; or a PostgreSQL URI
    std::string outboxPasswordFile; // the PostgreSQL role's password; empty: libpq's (PGPASSFILE)
    std::string adminListen;        // ADDR:PORT of /healthz and /metrics; empty: none
    std::string kannelUrl = "http://127.0.0.1:13013/cgi-bin/sendsms";
    std::string kannelUsername;
    std::string kannelPasswordFile;
    std::string kannelPasswordEnv;
    std::string secretFile = "gateway-secret"; // relative: in the outbox's folder
    unsigned kannelTimeoutSeconds = 15;
    unsigned kannelConnections = 16;
    // Where Kannel reaches this gateway's report route; empty: the listening address; "none".
    std::string kannelReportUrl;
    ServerLimits limits;

    // --print-outbox PATH: print and leave.
    std::optional<std::string> printOutbox;
    // --resend ID: hand a message in doubt or failed to Kannel again, and leave.
    std::optional<long long> resend;
    bool help = false;
    bool version = false;
};

// Reads options (a --config file first, then the command line over it). Nothing, with `error` set,
// on an unknown option or a bad value.
std::optional<GatewayConfig> parseGatewayArguments(const std::vector<std::string> &arguments, std::string &error);

// The Kannel password from its file or environment variable. The variable is wiped and removed
// once read, so that it does not stay readable in the process's environment.
std::optional<std::string> readKannelPassword(const GatewayConfig &config, std::string &error);

std::string defaultOutboxPath();
// The outbox file that the settings name.
std::string outboxPath(const GatewayConfig &config);
// The secret file: a relative one lies in the outbox's folder.
std::string secretPath(const GatewayConfig &config);

extern const char *const GatewayUsage;

} // namespace koratel::server
