#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace koratel::server {

// What the gateway tells its operator in the Prometheus text format: the answers to form posts
// (accepted, replayed, refused by reason), how long a message took to be handed over, and the
// backlog that the store reports. Thread-safe.
class GatewayMetrics final
{
public:
    struct Backlog
    {
        long long waiting = 0; // stored, not handed over yet
        long long inDoubt = 0; // a hand-over cut off before its outcome was recorded
    };

    // The log outcome of a post of the send form: "sent ...", "replayed ...", "refused: REASON...".
    void countOutcome(const std::string &outcome);
    void observeHandOver(std::chrono::steady_clock::duration took);

    std::string prometheusText(const Backlog &backlog) const;

private:
    static constexpr std::array<double, 12> Buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1, 0.25, 0.5, 1, 2.5, 10};
    // Reasons are the gateway's own words, but a backend's may vary: past this many, "other".
    static constexpr std::size_t MaxReasons = 32;

    std::atomic<std::uint64_t> m_accepted = 0;
    std::atomic<std::uint64_t> m_replayed = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_refused;
    std::array<std::uint64_t, Buckets.size()> m_handOverBuckets{};
    std::uint64_t m_handOvers = 0;
    double m_handOverSeconds = 0;
};

} // namespace koratel::server
