/*
 * Holds browser sessions in one map under one mutex, next to helpers for random hex text and
 * constant-time comparison. The public methods take the lock and reach a session through live(),
 * which drops it when it has been idle too long and otherwise renews its time of use. open() makes
 * room before it adds a session, so the map stays within its maximum. Callers receive copies,
 * since a pointer into the map is good only under the lock.
 */
#include "Sessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace koratel::server {

namespace {

constexpr std::size_t MaxResultsPerSession = 20;

} // namespace

std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes) {
        // A signal can interrupt the call and a short read is possible, so it repeats until the
        // buffer is full.
        const auto got = getrandom(raw.data() + filled, bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random source");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        hex += Hex[byte >> 4];
        hex += Hex[byte & 0x0F];
    }
    return hex;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of every position, so the loop runs to the end wherever the
    // first difference lies.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

SessionStore::SessionStore(std::size_t maxSessions, Clock::duration idleLimit)
    : m_maxSessions(std::max<std::size_t>(maxSessions, 1))
    , m_idleLimit(idleLimit)
{
}

// The caller holds m_mutex. A lookup counts as use: even reading a token extends the session. One
// idle for exactly m_idleLimit still lives.
SessionStore::Session *SessionStore::live(std::string_view id, Clock::time_point now)
{
    const auto found = m_sessions.find(std::string(id));
    if (found == m_sessions.end())
        return nullptr;
    if (now - found->second.lastUsed > m_idleLimit) {
        m_sessions.erase(found);
        return nullptr;
    }
    found->second.lastUsed = now;
    return &found->second;
}

void SessionStore::makeRoom(Clock::time_point now)
{
    if (m_sessions.size() < m_maxSessions)
        return;
    std::erase_if(m_sessions, [&](const auto &entry) { return now - entry.second.lastUsed > m_idleLimit; });
    if (m_sessions.size() < m_maxSessions)
        return;
    // Nothing had expired, so the session unused for longest goes. The map cannot be empty here,
    // because the maximum is at least 1.
    const auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(), [](const auto &a, const auto &b) {
        return a.second.lastUsed < b.second.lastUsed;
    });
    m_sessions.erase(oldest);
}

SessionStore::Issued SessionStore::open(std::string_view id)
{
    const std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    if (const auto *session = id.empty() ? nullptr : live(id, now))
        return {std::string(id), session->token};
    makeRoom(now);
    // An unknown or expired id is not taken over; the new session gets a fresh id of 64 hex
    // digits.
    Issued issued{randomHex(32), randomHex(32)};
    m_sessions[issued.id] = Session{issued.token, now, {}};
    return issued;
}

std::optional<std::string> SessionStore::token(std::string_view id)
{
    const std::lock_guard lock(m_mutex);
    if (const auto *session = live(id, Clock::now()))
        return session->token;
    return std::nullopt;
}

void SessionStore::addResult(std::string_view id, std::string reference, std::string receiver)
{
    const std::lock_guard lock(m_mutex);
    if (auto *session = live(id, Clock::now())) {
        session->results.emplace_back(std::move(reference), std::move(receiver));
        // The 21st result pushes out the first.
        if (session->results.size() > MaxResultsPerSession)
            session->results.pop_front();
    }
}

std::optional<std::string> SessionStore::result(std::string_view id, std::string_view reference)
{
    const std::lock_guard lock(m_mutex);
    if (const auto *session = live(id, Clock::now())) {
        for (const auto &[ref, receiver] : session->results) {
            if (ref == reference)
                return receiver;
        }
    }
    return std::nullopt;
}

} // namespace koratel::server
