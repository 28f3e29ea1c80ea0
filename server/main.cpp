// koratel-gateway: the reference SMS web gateway.
#include "AccessLog.h"
#include "AdminServer.h"
#include "GatewayConfig.h"
#include "GatewayServer.h"
#include "Html.h"
#include "KannelForwarder.h"
#include "ProxyAddress.h"
#include "Signer.h"
#include "SqliteStore.h"
#include "StoreLocation.h"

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

// Opens the outbox without create, so that printing does not make or migrate a schema, and writes
// one JSON line per message. The result is the process's exit status.
int printOutbox(const StoreLocation &where)
{
    std::string error;
    const auto store = openMessageStore(where, false, error);
    const auto messages = store ? store->all(error) : std::nullopt;
    // A store that did not open and a read that failed both end as an empty optional, so one test
    // covers them.
    if (!messages) {
        std::cerr << "koratel-gateway: cannot read the outbox " << describeStore(where.location) << ": " << error << '\n';
        return 1;
    }
    for (const auto &stored : *messages)
        std::cout << outboxJsonLine(stored) << '\n';
    // Flushed before the stream is tested, so that a write error such as a full disk shows in the
    // exit status.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// Marks one message as stored again and leaves the sending to a running gateway; nothing is handed
// to Kannel from here.
int resend(const StoreLocation &where, long long id)
{
    const std::string path = describeStore(where.location);
    std::string error;
    const auto store = openMessageStore(where, false, error);
    if (!store || !store->resend(id, error)) {
        std::cerr << "koratel-gateway: cannot resend message " << id << " of " << path << ": " << error << '\n';
        return 1;
    }
    std::cout << "message " << id << " is stored again: a gateway on " << path << " hands it to Kannel once more\n";
    return 0;
}

// Opens the outbox for serving, with create set. On failure it returns null, and error holds the
// whole sentence that main prints after the program's name.
std::unique_ptr<MessageStore> openStore(const StoreLocation &where, std::string &error)
{
    const std::string &path = where.location;
    if (isPostgresUri(path)) {
        auto store = openMessageStore(where, true, error);
        if (!store)
            error = "cannot open the outbox " + describeStore(path) + ": " + error;
        return store;
    }
    // A bare file name has an empty parent path and needs no folder.
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(parent, failure);
        // Judged by whether the folder is there now, not by what create_directories returned;
        // failure only adds the reason to the message.
        if (!std::filesystem::is_directory(parent)) {
            error = "the outbox's folder " + parent.string() + " does not exist and cannot be made"
                + (failure ? ": " + failure.message() : std::string());
            return nullptr;
        }
    }
    auto store = SqliteStore::open(path, true, error);
    if (!store)
        error = "cannot open the outbox " + path + ": " + error;
    return store;
}

// The report route as Kannel reaches it, when the settings leave it to the listening address.
std::string reportUrl(const GatewayConfig &config, int port)
{
    // The word "none" gives an empty URL, while an empty setting goes on to the address built
    // below.
    if (config.kannelReportUrl == "none")
        return {};
    if (!config.kannelReportUrl.empty())
        return config.kannelReportUrl;
    std::string host = config.address;
    if (host == "0.0.0.0" || host.empty())
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1].
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + std::string(ReportPath);
}

// Enough descriptors for every connection the settings allow, when the hard limit permits.
void raiseDescriptorLimit(unsigned connections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The 64 on top leaves room for descriptors other than connections: 1000 connections ask for
    // 1064.
    const rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    if (limit.rlim_cur >= wanted)
        return;
    // The soft limit cannot pass the hard one: 1064 wanted under a hard limit of 1024 gives 1024.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

// Starts in order of dependence: arguments, one-shot commands, process-wide setup, store, secret,
// forwarder, server, admin server. It then waits for a stop signal and stops the services. The
// exit status is 2 for bad arguments, 1 when a step of the start fails and 0 after a normal stop.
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
    if (config->version) {
        std::cout << "koratel-gateway " << KORATEL_VERSION << '\n';
        return 0;
    }
    // The two one-shot commands open the store themselves and return before any signal, curl or
    // server setup. Their connections field is left at its default of 16.
    if (config->printOutbox)
        return printOutbox({*config->printOutbox, config->outboxPasswordFile});
    if (config->resend)
        return resend({outboxPath(*config), config->outboxPasswordFile}, *config->resend);

    // The outbox holds people's messages, the secret signs their forms: the owner's alone.
    ::umask(077);
    // Signals are taken with sigwait, so that stopping is not done inside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before the server and forwarder start, because new threads inherit the mask. A
    // thread with these signals unblocked could take one, and its default action would end the
    // process before sigtimedwait saw it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    raiseDescriptorLimit(config->limits.maxConnections);

    // For messages only: the raw location of a PostgreSQL outbox may hold a password.
    const std::string path = describeStore(outboxPath(*config));
    // Asks for one connection per delivery thread and per Kannel connection: 4 and 8 make 12. Only
    // the PostgreSQL branch passes the number on.
    const auto store = openStore({outboxPath(*config), config->outboxPasswordFile,
                                  config->limits.deliveryThreads + config->kannelConnections},
                                 error);
    if (!store) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    const std::string secretFile = secretPath(*config);
    if (isPostgresUri(outboxPath(*config))) {
        // Beside a file outbox its folder exists already; a database has none.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(secretFile).parent_path(), ignored);
    }
    const auto secret = loadOrCreateSecret(secretFile, error);
    if (!secret) {
        std::cerr << "koratel-gateway: " << error << '\n';
        return 1;
    }
    const Signer signer(*secret);
    // Checked before the server binds, so that a gateway whose secret the outbox refuses takes no
    // requests.
    if (!store->adoptSecret(signer.fingerprint(), error)) {
        std::cerr << "koratel-gateway: the secret file " << secretFile << " does not fit the outbox " << path << ": "
                  << error << " (was the secret file deleted or replaced? Put the secret back that the other gateways "
                  << "on this outbox use)\n";
        return 1;
    }

    // Stays null unless the backend is Kannel. It is declared before server, which is given the
    // raw pointer, and is therefore destroyed after it.
    std::unique_ptr<KannelForwarder> forwarder;
    std::string description = "outbox " + path;
    if (config->backend == GatewayConfig::Backend::Kannel) {
        KannelForwarder::Settings kannel;
        const auto address = HttpAddress::parse(config->kannelUrl);
        if (!address) {
            std::cerr << "koratel-gateway: bad Kannel sendsms address: " << config->kannelUrl << '\n';
            return 1;
        }
        auto password = readKannelPassword(*config, error);
        if (!password) {
            std::cerr << "koratel-gateway: " << error << '\n';
            return 1;
        }
        kannel.sendsms = *address;
        kannel.username = config->kannelUsername;
        kannel.password = std::move(*password);
        kannel.timeout = std::chrono::seconds(config->kannelTimeoutSeconds);
        kannel.connections = config->kannelConnections;
        forwarder = std::make_unique<KannelForwarder>(*store, signer, std::move(kannel));
        description = "kannel at " + address->origin() + address->path + ", stored first in " + path;
    }

    GatewayServer server(*store, forwarder.get(), signer, config->limits);
    // Bound before the forwarder is set up, because the report URL needs the port returned here.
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
    if (forwarder) {
        // The report URL and the observer are set before start(), so that they are in place for
        // the first hand-over.
        forwarder->setReportUrl(reportUrl(*config, port));
        forwarder->setHandOverObserver([&server](std::chrono::steady_clock::duration took) {
            server.metrics().observeHandOver(took);
        });
        forwarder->start();
    }

    const auto bracketed = [](const std::string &address) {
        return address.find(':') != std::string::npos ? "[" + address + "]" : address;
    };
    // The callbacks hold references to store and server, so admin is declared after both and
    // destroyed before them.
    AdminServer admin([&store](std::string &failure) { return store->ready(failure); },
                      [&store, &server] {
                          GatewayMetrics::Backlog backlog;
                          std::string ignored;
                          store->backlog(backlog.waiting, backlog.inDoubt, ignored);
                          return server.metrics().prometheusText(backlog);
                      });
    // A setting that does not split into host and port leaves the admin server unstarted, and the
    // gateway runs without it.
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
    const timespec look{2, 0};
    // sigtimedwait returns the signal's number, or -1 after two seconds without one, so the body
    // runs about every two seconds until SIGTERM or SIGINT arrives.
    while ((received = sigtimedwait(&stopSignals, nullptr, &look)) < 0) {
        // A secret file deleted under a running gateway is written again, so that a gateway started
        // next on this outbox signs with the same secret rather than making another.
        if (std::error_code ignored; !std::filesystem::exists(secretFile, ignored) && !ignored) {
            // Written from the secret in memory. If that fails nothing is logged, and the next
            // look tries again. The test above also skips the write when the look itself failed,
            // since the file may still be there.
            if (placeSecret(secretFile, *secret, error))
                logNotice("the secret file " + secretFile + " was gone: written again");
        }
    }
    logNotice("stopping on signal " + std::to_string(received));
    // The admin server goes first, as its callbacks use the server; the forwarder goes after the
    // server that points to it.
    admin.stop();
    server.stop();
    if (forwarder)
        forwarder->stop();
    // The cast gives null for a store of another kind, and the line is then left out.
    if (const auto *file = dynamic_cast<const SqliteStore *>(store.get()))
        logNotice("outbox: " + file->commitFigures());
    curl_global_cleanup();
    return 0;
}
