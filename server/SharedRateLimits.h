#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server {

// Counts messages against limits that every gateway on one store shares.
class SharedRateLimits
{
public:
    struct Answer
    {
        bool answered = false; // false: the store did not answer (see error)
        std::optional<std::chrono::seconds> wait;
        std::string error;
    };

    virtual ~SharedRateLimits() = default;
    // As RateLimiter::take(): counts one for every key when none has reached `limit` in the last
    // `window`, else answers the wait and counts nothing.
    virtual Answer take(const std::vector<std::string> &keys, std::size_t limit, std::chrono::seconds window) = 0;
    // As RateLimiter::giveBack(): forgets the latest count of every key.
    virtual void giveBack(const std::vector<std::string> &keys) = 0;
};

} // namespace koratel::server
