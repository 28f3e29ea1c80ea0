#pragma once

#include "MessageStore.h"
#include "SiteTokens.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace koratel::server {

// The parts of a sendsms address: http or https, a host, a port and a path.
struct HttpAddress
{
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;

    static std::optional<HttpAddress> parse(const std::string &url);
    std::string origin() const;
};

// Hands stored messages to Kannel's sendsms interface, oldest first, as UCS-2 so that any text and
// line breaks arrive intact: a few delivery threads, each on a kept-alive connection. While Kannel
// is unreachable or answers a temporary failure, the message stays stored and the threads back off.
// A message is handed over at most once on its own: one that may have reached Kannel unanswered
// is left in doubt for the operator.
class KannelForwarder final
{
public:
    struct Settings
    {
        HttpAddress sendsms;
        std::string username;
        std::string password;
        std::chrono::milliseconds timeout = std::chrono::seconds(15);
        unsigned connections = 16;
        // Where Kannel sends delivery reports (the gateway's report route); empty: none asked for.
        std::string reportUrl;
    };

    KannelForwarder(MessageStore &store, const Signer &signer, Settings settings);
    ~KannelForwarder();
    KannelForwarder(const KannelForwarder &) = delete;
    KannelForwarder &operator=(const KannelForwarder &) = delete;

    // Set before start(), once the gateway's port is known.
    void setReportUrl(std::string url) { m_settings.reportUrl = std::move(url); }
    // Set before start(): told how long each message that Kannel took spent with it.
    void setHandOverObserver(std::function<void(std::chrono::steady_clock::duration)> observer)
    {
        m_handedOver = std::move(observer);
    }
    // Marks the hand-overs of gateways gone since as in doubt (logging each), then starts.
    void start();
    // A message was stored: hand it over now rather than at the next look at the store.
    void wake();
    // Finishes the hand-overs under way and ends.
    void stop();

    // The query string of one message: credentials included, so it is never logged.
    std::string query(const StoredMessage &stored) const;

private:
    void deliverLoop(bool watchesAbandoned);
    // Waits for a wake, the stop, or `until`.
    void sleepUntil(std::chrono::steady_clock::time_point until);
    bool stopping();
    void recoverAbandoned();

    MessageStore &m_store;
    SiteTokens m_tokens; // signs the report addresses
    Settings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    unsigned long long m_wakes = 0;
    bool m_stopping = false;
    // While Kannel is unreachable: when the threads may try again, and the wait after that.
    std::chrono::steady_clock::time_point m_retryAt{};
    std::chrono::milliseconds m_backOff{0};
    std::vector<std::thread> m_threads;
    std::function<void(std::chrono::steady_clock::duration)> m_handedOver;
};

} // namespace koratel::server
