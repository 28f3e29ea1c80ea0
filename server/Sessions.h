#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace koratel::server {

// Hex text of `bytes` bytes from the kernel's random source.
std::string randomHex(std::size_t bytes);

// Equality whose time depends on the length only, not on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Browser sessions: each cookie holds a session id and the session holds the anti-forgery token of
// its forms and the results of its sends. Bounded in count and idle time. Thread-safe.
class SessionStore final
{
public:
    using Clock = std::chrono::steady_clock;

    struct Issued
    {
        std::string id;
        std::string token;
    };

    explicit SessionStore(std::size_t maxSessions = 10000, Clock::duration idleLimit = std::chrono::hours(2));

    // The session of `id` if it is still alive, otherwise a new one.
    Issued open(std::string_view id);
    // The token of a live session.
    std::optional<std::string> token(std::string_view id);

    void addResult(std::string_view id, std::string reference, std::string receiver);
    // The receiver of a send that this session made.
    std::optional<std::string> result(std::string_view id, std::string_view reference);

private:
    struct Session
    {
        std::string token;
        Clock::time_point lastUsed;
        std::deque<std::pair<std::string, std::string>> results;
    };

    Session *live(std::string_view id, Clock::time_point now);
    void makeRoom(Clock::time_point now);

    std::mutex m_mutex;
    std::unordered_map<std::string, Session> m_sessions;
    std::size_t m_maxSessions;
    Clock::duration m_idleLimit;
};

} // namespace koratel::server
