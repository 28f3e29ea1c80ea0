// koratel-gateway: the reference SMS web gateway.
#include "AccessLog.h"
#include "AdminServer.h"
#include "GatewayConfig.h"
#include "GatewayServer.h"
#include "KannelDelivery.h"
#include "KannelLedger.h"
#include "MessageStore.h"
#include "Outbox.h"
#include "ProxyAddress.h"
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

int printOutbox(const StoreSettings &store)
{
    std::string error;
    const auto messages = readMessageStore(store, error);
    if (!messages) {
        std::cerr << "koratel-gateway: cannot read the outbox " << describeStore(store.location) << ": " << error << '\n';
        return 1;
    }
    for (const auto &stored : *messages)
        std::cout << outboxJsonLine(stored) << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}

std::unique_ptr<MessageStore> openStore(const StoreSettings &settings, std::string &error)
{
    if (!isPostgresUri(settings.location)) {
        std::error_code ignored;
        if (const auto parent = std::filesystem::path(settings.location).parent_path(); !parent.empty())
            std::filesystem::create_directories(parent, ignored);
    }
    auto store = openMessageStore(settings, error);
    if (!store)
        error = "cannot open the outbox " + describeStore(settings.location) + ": " + error;
    return store;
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
        return printOutbox({*config->printOutbox, config->outboxPasswordFile});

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

    const std::string path = describeStore(outboxPath(*config));
    const auto store = openStore({outboxPath(*config), config->outboxPasswordFile, config->limits.deliveryThreads}, error);
    if (!store) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    if (isPostgresUri(outboxPath(*config))) {
        // Beside a file outbox its folder exists already; a database has none.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(secretPath(*config)).parent_path(), ignored);
    }
    const auto secret = loadOrCreateSecret(secretPath(*config), error);
    if (!secret) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    const Signer signer(*secret);
    // Only a fingerprint of the secret goes into the store: enough to tell two apart.
    if (!store->agreeOnSecret(signer.sign("store secret check", {}), error)) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }

    Delivery *delivery = store.get();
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
        if (!store->sqliteOutbox()) {
            std::cerr << "koratel-gateway: the kannel backend records its sends in a SQLite outbox, not in a "
                         "PostgreSQL one\n";
            return 1;
        }
        ledger = KannelLedger::open(store->sqliteOutbox()->file(), error);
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
    server.shareRateLimits(store->sharedRateLimits());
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

    const auto bracketed = [](const std::string &address) {
        return address.find(':') != std::string::npos ? "[" + address + "]" : address;
    };
    AdminServer admin([&store](std::string &failure) { return store->ready(failure); },
                      [&server] { return server.metrics().prometheusText({}); });
    if (const auto adminAddress = splitHostPort(config->adminListen)) {
        const int adminPort = admin.start(adminAddress->first, adminAddress->second, error);
        if (adminPort < 0) {
            std::cerr << "koratel-gateway: cannot listen on " << config->adminListen << ": " << error << '\n';
            return 1;
        }
        std::cout << "admin listening on " << bracketed(adminAddress->first) << ":" << adminPort << std::endl;
    }
    const std::string host = bracketed(config->address);
    logNotice("delivering to " + description);
    std::cout << "listening on " << host << ":" << port << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    logNotice("stopping on signal " + std::to_string(received));
    admin.stop();
    server.stop();
    curl_global_cleanup();
    return 0;
}
