#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace koratel::server {

// At most `limit` messages per key (a client address, a session) in any window of `window`; 0
// turns it off. It holds at most `maxKeys` keys: past that the one used longest ago is forgotten.
// Thread-safe.
class RateLimiter final
{
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(std::size_t limit, Clock::duration window = std::chrono::minutes(1), std::size_t maxKeys = 20000);

    // Counts one message for every key, when none of them has reached the limit; otherwise counts
    // nothing and answers the wait until all of them allow one.
    std::optional<std::chrono::seconds> take(std::initializer_list<std::string> keys, Clock::time_point now = Clock::now());

    // Undoes the latest take() of these keys: what it counted turned out to be a replay.
    void giveBack(std::initializer_list<std::string> keys);

    std::size_t keyCount() const;

private:
    struct Entry
    {
        std::deque<Clock::time_point> times;
        std::list<std::string>::iterator use;
    };

    Entry &entry(const std::string &key, Clock::time_point now);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    std::list<std::string> m_uses; // most recent first
    std::size_t m_limit;
    Clock::duration m_window;
    std::size_t m_maxKeys;
};

} // namespace koratel::server
