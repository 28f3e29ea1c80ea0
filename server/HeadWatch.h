#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace koratel::server {

// Watches every connection's request head: one that is not whole within its deadline is cut off,
// however steadily its bytes arrive; and when the connections near their limit, those that have
// waited longest on an unfinished head make room for new ones. A connection is cut off by shutting
// down its socket, which the HTTP library then closes as a connection that its client ended.
class HeadWatch final
{
public:
    using Clock = std::chrono::steady_clock;

    HeadWatch(Clock::duration deadline, unsigned maxConnections);
    ~HeadWatch();
    HeadWatch(const HeadWatch &) = delete;
    HeadWatch &operator=(const HeadWatch &) = delete;

    // The connection's head begins arriving (a new connection, or the next request on a kept one).
    void headStarted(const void *connection, int fd);
    void headDone(const void *connection);
    // Before its socket is closed.
    void closed(const void *connection);

private:
    struct Watched
    {
        int fd = -1;
        Clock::time_point since;
        bool inHead = true;
    };

    void sweep();
    // Cuts off the connection in head held longest; false when there is none. Holds m_mutex.
    bool reclaimOldest();
    void cutOff(Watched &watched);

    Clock::duration m_deadline;
    std::size_t m_reclaimAt;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unordered_map<const void *, Watched> m_connections;
    std::size_t m_live = 0; // connections not cut off yet
    std::thread m_sweeper;
};

} // namespace koratel::server
