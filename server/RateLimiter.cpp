/*
 * Limits messages per key with a sliding window of time stamps. take() first looks up every key
 * through entry(), which drops expired stamps, and only then adds a stamp to each; giveBack()
 * removes the newest again. A map holds the stamps and a list holds the order of use, and both
 * change together under one mutex.
 */
#include "RateLimiter.h"

#include <algorithm>
#include <vector>

namespace koratel::server {

RateLimiter::RateLimiter(std::size_t limit, Clock::duration window, std::size_t maxKeys)
    : m_limit(limit)
    , m_window(window)
    , m_maxKeys(std::max<std::size_t>(maxKeys, 8)) // never evicts a key of the same take()
{
}

// The caller holds m_mutex. A found key moves to the front of m_uses; splice keeps its stored
// iterator valid.
RateLimiter::Entry &RateLimiter::entry(const std::string &key, Clock::time_point now)
{
    if (const auto found = m_entries.find(key); found != m_entries.end()) {
        m_uses.splice(m_uses.begin(), m_uses, found->second.use);
        auto &times = found->second.times;
        while (!times.empty() && now - times.front() >= m_window)
            times.pop_front();
        return found->second;
    }
    // Map and list lose the same key, the one at the back, before a new one enters.
    while (m_entries.size() >= m_maxKeys) {
        m_entries.erase(m_uses.back());
        m_uses.pop_back();
    }
    m_uses.push_front(key);
    auto &created = m_entries[key];
    created.use = m_uses.begin();
    return created;
}

std::optional<std::chrono::seconds> RateLimiter::take(std::initializer_list<std::string> keys, Clock::time_point now)
{
    if (m_limit == 0)
        return std::nullopt;
    const std::lock_guard lock(m_mutex);
    // Pointers to map elements stay valid when later insertions rehash the map.
    std::vector<Entry *> entries;
    std::optional<std::chrono::seconds> wait;
    for (const auto &key : keys) {
        Entry &found = entry(key, now);
        entries.push_back(&found);
        if (found.times.size() >= m_limit) {
            // With a window of 60 s and the oldest stamp 12.3 s old, 47.7 s remain, rounded up to
            // 48; the longest wait of all keys wins.
            const auto until = std::chrono::ceil<std::chrono::seconds>(found.times.front() + m_window - now);
            wait = std::max({wait.value_or(std::chrono::seconds(1)), until, std::chrono::seconds(1)});
        }
    }
    if (wait)
        return wait;
    for (Entry *found : entries)
        found->times.push_back(now);
    return std::nullopt;
}

void RateLimiter::giveBack(std::initializer_list<std::string> keys)
{
    if (m_limit == 0)
        return;
    const std::lock_guard lock(m_mutex);
    for (const auto &key : keys) {
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && !found->second.times.empty())
            found->second.times.pop_back();
    }
}

std::size_t RateLimiter::keyCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace koratel::server
