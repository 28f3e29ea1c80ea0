/*
 * Keeps a record of each connection under one mutex and shuts down the sockets of those whose
 * request head takes too long. The server's calls mark when a head starts, is whole, or its
 * connection closes; a thread of its own sweeps for missed deadlines, and headStarted() makes room
 * when too many connections are live.
 */
#include "HeadWatch.h"

#include "AccessLog.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace koratel::server {

namespace {

// A late head is noticed at the next sweep, so a deadline of 10 seconds cuts off after up to about
// 10.5.
constexpr auto SweepInterval = std::chrono::milliseconds(500);

} // namespace

// With 100 connections reclaiming starts above 90, with 5 above 4, and with 1 above 1. The thread
// is the last member declared, so what sweep() uses exists before it starts.
HeadWatch::HeadWatch(Clock::duration deadline, unsigned maxConnections)
    : m_deadline(deadline)
    // A tenth of the slots stays free for people while a flood holds the rest.
    , m_reclaimAt(std::max<std::size_t>(maxConnections - std::max(maxConnections / 10, 1U), 1))
    , m_sweeper([this] { sweep(); })
{
}

HeadWatch::~HeadWatch()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_sweeper.join();
}

void HeadWatch::headStarted(const void *connection, int fd)
{
    const std::lock_guard lock(m_mutex);
    // A request's end on a connection that is closing, or that was never seen.
    if (fd < 0 && m_connections.find(connection) == m_connections.end())
        return;
    // An entry already there keeps its descriptor, so a connection once cut off stays so; only the
    // clock starts again.
    const auto [found, added] = m_connections.try_emplace(connection);
    Watched &watched = found->second;
    if (added) {
        watched.fd = fd;
        m_live += fd >= 0;
    }
    watched.since = Clock::now();
    watched.inHead = true;
    std::size_t reclaimed = 0;
    while (m_live > m_reclaimAt && reclaimOldest())
        ++reclaimed;
    if (reclaimed > 0)
        logNotice("connections nearly all taken: cut off " + std::to_string(reclaimed)
                  + " whose request head was longest unfinished");
}

// From here neither the deadline nor reclaiming touches the connection, however long its body or
// its answer takes.
void HeadWatch::headDone(const void *connection)
{
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_connections.find(connection); found != m_connections.end())
        found->second.inHead = false;
}

void HeadWatch::closed(const void *connection)
{
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_connections.find(connection); found != m_connections.end()) {
        // A connection cut off earlier has left the count already.
        m_live -= found->second.fd >= 0;
        m_connections.erase(found);
    }
}

bool HeadWatch::reclaimOldest()
{
    auto oldest = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->second.inHead && it->second.fd >= 0 && (oldest == m_connections.end() || it->second.since < oldest->second.since))
            oldest = it;
    }
    if (oldest == m_connections.end())
        return false;
    // Still open: the library closes the socket only after telling closed().
    cutOff(oldest->second);
    return true;
}

// Shutting down leaves the descriptor open, so its number cannot pass to another socket until the
// library closes it. The caller holds m_mutex.
void HeadWatch::cutOff(Watched &watched)
{
    ::shutdown(watched.fd, SHUT_RDWR);
    // Counted no more while the library gets round to closing it.
    watched.fd = -1;
    --m_live;
}

void HeadWatch::sweep()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Waiting releases the mutex, so the other calls get in between sweeps; the destructor's
        // notice ends the wait early.
        m_wake.wait_for(lock, SweepInterval, [this] { return m_stopping; });
        const auto now = Clock::now();
        std::size_t late = 0;
        for (auto &[connection, watched] : m_connections) {
            if (watched.inHead && watched.fd >= 0 && now - watched.since > m_deadline) {
                cutOff(watched);
                ++late;
            }
        }
        if (late > 0)
            logNotice("cut off " + std::to_string(late) + " connections whose request head was not whole in time");
    }
}

} // namespace koratel::server
