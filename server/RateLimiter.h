#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace koratel::server {

// At most `limit` messages per sender in any window of `window`; 0 turns it off. Thread-safe.
class RateLimiter final
{
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(std::size_t limit, Clock::duration window = std::chrono::minutes(1));

    // Counts one message of `sender`; when the limit is reached nothing is counted and the wait
    // until the next message is allowed is returned.
    std::optional<std::chrono::seconds> take(const std::string &sender, Clock::time_point now = Clock::now());

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_sent;
    std::size_t m_limit;
    Clock::duration m_window;
};

} // namespace koratel::server
