// koratel-gateway: the reference SMS web gateway.
#include "AccessLog.h"
#include "GatewayConfig.h"
#include "GatewayServer.h"
#include "KannelDelivery.h"
#include "KannelLedger.h"
#include "Outbox.h"
#include "Signer.h"

#include <curl/curl.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

using namespace koratel::server;

namespace {

int printOutbox(const std::string &path)
{
    std::string error;
    const auto messages = Outbox::read(path, error);
    if (!messages) {
        std::cerr << "koratel-gateway: cannot read the outbox " << path << ": " << error << '\n';
        return 1;
    }
    for (const auto &stored : *messages)
        std::cout << outboxJsonLine(stored) << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}

std::unique_ptr<Outbox> openOutbox(const std::string &path, std::string &error)
{
    std::error_code ignored;
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
        std::filesystem::create_directories(parent, ignored);
    auto outbox = Outbox::open(path, error);
    if (!outbox)
        error = "cannot open the outbox " + path + ": " + error;
    return outbox;
}

// Enough descriptors for every connection the settings allow, when the hard limit permits.
void raiseDescriptorLimit(unsigned connections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char **argv)
{
    std::string error;
    const auto config = parseGatewayArguments(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!config) {
        std::cerr << "koratel-gateway: " << error << "\nTry koratel-gateway --help.\n";
        return 2;
    }
    if (config->help) {
        std::cout << GatewayUsage;
        return 0;
    }
    if (config->printOutbox)
        return printOutbox(*config->printOutbox);

    // The outbox holds people's messages, the secret signs their forms: the owner's alone.
    ::umask(077);
    // Signals are taken with sigwait, so that stopping is not done inside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    raiseDescriptorLimit(config->limits.maxConnections);

    const std::string path = outboxPath(*config);
    const auto outbox = openOutbox(path, error);
    if (!outbox) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    const auto secret = loadOrCreateSecret(secretPath(*config), error);
    if (!secret) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    const Signer signer(*secret);

    Delivery *delivery = outbox.get();
    std::unique_ptr<KannelLedger> ledger;
    std::unique_ptr<KannelDelivery> kannel;
    std::string description = "outbox " + path;
    if (config->backend == GatewayConfig::Backend::Kannel) {
        const auto address = HttpAddress::parse(config->kannelUrl);
        if (!address) {
            std::cerr << "koratel-gateway: bad Kannel sendsms address: " << config->kannelUrl << '\n';
            return 1;
        }
        const auto password = readKannelPassword(*config, error);
        if (!password) {
            std::cerr << "koratel-gateway: " << error << '\n';
            return 1;
        }
        ledger = KannelLedger::open(outbox->file(), error);
        if (!ledger) {
            std::cerr << "koratel-gateway: cannot open the outbox " << path << ": " << error << '\n';
            return 1;
        }
        kannel = std::make_unique<KannelDelivery>(*address,
                                                  config->kannelUsername,
                                                  *password,
                                                  *ledger,
                                                  std::chrono::seconds(config->kannelTimeoutSeconds));
        delivery = kannel.get();
        description = "kannel at " + address->origin() + address->path + ", sends recorded in " + path;
    }

    GatewayServer server(*delivery, signer, config->limits);
    const int port = server.bind(config->address, config->port, error);
    if (port < 0) {
        std::cerr << "koratel-gateway: cannot listen on " << config->address << ":" << config->port << ": " << error
                  << '\n';
        return 1;
    }
    if (!server.start(error)) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }

    const std::string host = config->address.find(':') != std::string::npos ? "[" + config->address + "]"
                                                                            : config->address;
    logNotice("delivering to " + description);
    std::cout << "listening on " << host << ":" << port << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    logNotice("stopping on signal " + std::to_string(received));
    server.stop();
    curl_global_cleanup();
    return 0;
}
