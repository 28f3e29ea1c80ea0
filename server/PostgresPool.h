#pragma once

#include "PostgresConnection.h"
#include "PostgresStore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace koratel::server {

class PostgresStore::Pool final
{
public:
    Pool(std::string uri, std::string password, unsigned size)
        : m_uri(std::move(uri))
        , m_password(std::move(password))
        , m_size(std::max(size, 1U))
    {
    }
    ~Pool()
    {
        for (PGconn *connection : m_idle)
            PQfinish(connection);
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    PGconn *acquire(std::chrono::milliseconds wait, std::string &error)
    {
        {
            std::unique_lock lock(m_mutex);
            if (!m_ready.wait_for(lock, wait, [this] { return !m_idle.empty() || m_open < m_size; })) {
                error = "no database connection free";
                return nullptr;
            }
            if (!m_idle.empty()) {
                PGconn *connection = m_idle.back();
                m_idle.pop_back();
                return connection;
            }
            ++m_open;
        }
        PGconn *connection = postgres::connect(m_uri, m_password, error);
        if (connection && m_setUp && !m_setUp(connection, error)) {
            PQfinish(connection);
            connection = nullptr;
        }
        if (!connection)
            release(nullptr);
        return connection;
    }

    using SetUp = std::function<bool(PGconn *, std::string &error)>;
    // Runs `setUp` on the connections open now and, from now on, on each the pool opens before
    // its first use. Called before the pool is shared between threads.
    bool setUpEach(SetUp setUp, std::string &error)
    {
        const std::lock_guard lock(m_mutex);
        m_setUp = std::move(setUp);
        return std::all_of(m_idle.begin(), m_idle.end(), [&](PGconn *connection) { return m_setUp(connection, error); });
    }

    // A broken connection is closed, and the next acquire() opens a new one.
    void release(PGconn *connection)
    {
        if (connection && PQstatus(connection) != CONNECTION_OK) {
            PQfinish(connection);
            connection = nullptr;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (connection)
                m_idle.push_back(connection);
            else
                --m_open;
        }
        m_ready.notify_one();
    }

    // Runs `work` on a pooled connection, again on another when the connection broke under it, so
    // that `work` must be safe to repeat. After a restart of the database every idle connection is
    // broken and found out only when used: as many tries as there may be of them, and a new one.
    template <typename Work>
    bool run(Work &&work, std::string &error, std::chrono::milliseconds wait = std::chrono::seconds(15))
    {
        for (unsigned attempt = 0; attempt <= m_size; ++attempt) {
            PGconn *connection = acquire(wait, error);
            if (!connection)
                return false;
            const bool done = work(connection, error);
            const bool broken = PQstatus(connection) != CONNECTION_OK;
            release(connection);
            if (done || !broken)
                return done;
        }
        return false;
    }

    // As run(), never repeated.
    template <typename Work>
    bool runOnce(Work &&work, std::string &error)
    {
        PGconn *connection = acquire(std::chrono::seconds(15), error);
        if (!connection)
            return false;
        const bool done = work(connection, error);
        release(connection);
        return done;
    }

    // A connection of the caller's own, outside the pool.
    PGconn *connectOwn(std::string &error) const { return postgres::connect(m_uri, m_password, error); }

private:
    std::string m_uri;
    std::string m_password;
    unsigned m_size;
    SetUp m_setUp;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<PGconn *> m_idle;
    unsigned m_open = 0;
};

} // namespace koratel::server
