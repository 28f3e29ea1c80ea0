// koratel-gateway: the reference SMS web gateway.
#include "GatewayConfig.h"
#include "GatewayServer.h"
#include "KannelDelivery.h"
#include "Outbox.h"

#include <pthread.h>
#include <csignal>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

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

std::unique_ptr<Delivery> makeDelivery(const GatewayConfig &config, std::string &description, std::string &error)
{
    if (config.backend == GatewayConfig::Backend::Kannel) {
        const auto address = HttpAddress::parse(config.kannelUrl);
        if (!address) {
            error = "bad Kannel sendsms address: " + config.kannelUrl;
            return nullptr;
        }
        const auto password = readKannelPassword(config, error);
        if (!password)
            return nullptr;
        description = "kannel at " + address->origin() + address->path;
        return std::make_unique<KannelDelivery>(*address, config.kannelUsername, *password);
    }
    const std::string path = config.outboxPath.empty() ? defaultOutboxPath() : config.outboxPath;
    std::error_code ignored;
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
        std::filesystem::create_directories(parent, ignored);
    auto outbox = Outbox::open(path, error);
    if (!outbox) {
        error = "cannot open the outbox " + path + ": " + error;
        return nullptr;
    }
    description = "outbox " + path;
    return outbox;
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

    // Signals are taken by one thread with sigwait, so that stopping is not done inside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string description;
    const auto delivery = makeDelivery(*config, description, error);
    if (!delivery) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    GatewayServer server(*delivery, {config->rateLimit, config->maxRequestBytes});
    const int port = server.bind(config->address, config->port);
    if (port < 0) {
        std::cerr << "koratel-gateway: cannot listen on " << config->address << ":" << config->port << '\n';
        return 1;
    }

    std::atomic<bool> served{false};
    std::thread stopper([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        if (!served)
            std::cerr << "koratel-gateway: stopping on signal " << received << '\n';
        server.stop();
    });

    const std::string host = config->address.find(':') != std::string::npos ? "[" + config->address + "]"
                                                                            : config->address;
    std::cerr << "koratel-gateway: delivering to " << description << '\n';
    std::cout << "listening on " << host << ":" << port << std::endl;
    const bool ok = server.serve();
    served = true;
    // Wakes the stopper when serving ended on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return ok ? 0 : 1;
}
