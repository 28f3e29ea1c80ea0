#include "RateLimiter.h"

namespace koratel::server {

namespace {

constexpr std::size_t TidyAbove = 10000;

} // namespace

RateLimiter::RateLimiter(std::size_t limit, Clock::duration window)
    : m_limit(limit)
    , m_window(window)
{
}

std::optional<std::chrono::seconds> RateLimiter::take(const std::string &sender, Clock::time_point now)
{
    if (m_limit == 0)
        return std::nullopt;
    const std::lock_guard lock(m_mutex);
    if (m_sent.size() > TidyAbove) {
        std::erase_if(m_sent, [&](const auto &entry) { return now - entry.second.back() >= m_window; });
    }
    auto &times = m_sent[sender];
    while (!times.empty() && now - times.front() >= m_window)
        times.pop_front();
    if (times.size() >= m_limit) {
        const auto wait = std::chrono::ceil<std::chrono::seconds>(times.front() + m_window - now);
        return std::max(wait, std::chrono::seconds(1));
    }
    times.push_back(now);
    return std::nullopt;
}

} // namespace koratel::server
