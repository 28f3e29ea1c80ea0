// SqliteStore's writer: the group commits, and the checkpoints that follow them.
#include "SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <future>

namespace koratel::server {

namespace {

constexpr std::size_t MaxBatch = 512;
constexpr unsigned long long CheckpointCommits = 200;
// The longest that a delivery write waits for a post's commit to ride in.
constexpr auto DeferLimit = std::chrono::milliseconds(10);

} // namespace

void SqliteStore::commit(Work work, Done done, Pace pace, bool sync)
{
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        // A writer that waits for a job with a deadline already has the oldest one's.
        wake = pace == Pace::Now || m_jobs.empty();
        m_jobsNow += pace == Pace::Now;
        m_jobs.push_back({std::move(work), std::move(done), pace, sync, std::chrono::steady_clock::now()});
    }
    if (wake)
        m_wake.notify_one();
}

bool SqliteStore::commitAndWait(Work work, std::string &error, Pace pace, bool sync)
{
    std::promise<std::pair<bool, std::string>> outcome;
    commit(
        std::move(work), [&outcome](bool ok, const std::string &why) { outcome.set_value({ok, why}); }, pace, sync);
    auto [ok, why] = outcome.get_future().get();
    if (!ok)
        error = std::move(why);
    return ok;
}

std::deque<SqliteStore::Job> SqliteStore::nextBatch()
{
    std::deque<Job> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopping || m_jobsNow > 0)
            break;
        if (m_jobs.empty()) {
            m_wake.wait(lock);
            continue;
        }
        // Jobs queue in order: the first has waited longest.
        const auto due = m_jobs.front().queued + DeferLimit;
        if (std::chrono::steady_clock::now() >= due)
            break;
        m_wake.wait_until(lock, due);
    }
    while (!m_jobs.empty() && batch.size() < MaxBatch) {
        m_jobsNow -= m_jobs.front().pace == Pace::Now;
        batch.push_back(std::move(m_jobs.front()));
        m_jobs.pop_front();
    }
    return batch;
}

void SqliteStore::writeBatches()
{
    sqlite3 *db = m_writer->db();
    bool synchronous = true;
    for (;;) {
        std::deque<Job> batch = nextBatch();
        if (batch.empty())
            break;
        // One transaction, so one sync of the log, for everything that queued meanwhile; none for
        // a batch that needs none, whose changes reach the disk with the next sync of the log.
        std::string error;
        const bool sync = std::any_of(batch.begin(), batch.end(), [](const Job &job) { return job.sync; });
        bool ok = !m_writer->gone(error);
        if (ok && sync != synchronous) {
            ok = m_writer->execute(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error);
            synchronous = ok ? sync : synchronous;
        }
        ok = ok && m_writer->execute("BEGIN IMMEDIATE", error);
        for (Job &job : batch) {
            if (ok)
                ok = job.work(db, error);
        }
        if (ok) {
            ok = m_writer->execute("COMMIT", error);
        }
        if (!ok) {
            std::string ignored;
            m_writer->execute("ROLLBACK", ignored);
        } else {
            const std::lock_guard lock(m_mutex);
            m_writes += batch.size();
            if (++m_commits - m_checkpointedAt >= CheckpointCommits)
                m_checkpointWake.notify_one();
        }
        for (Job &job : batch)
            job.done(ok, error);
    }
    // A checkpoint syncs the log first: what the last commits left unsynced is on disk at a stop.
    if (!synchronous)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void SqliteStore::checkpoint()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // After a few hundred commits, or a second after the last one; never in their way.
            m_checkpointWake.wait_for(lock, std::chrono::seconds(1),
                                      [this] { return m_stopping || m_commits - m_checkpointedAt >= CheckpointCommits; });
            if (m_stopping)
                return;
            if (m_commits == m_checkpointedAt)
                continue;
            m_checkpointedAt = m_commits;
        }
        // Passive: copies what no reader still needs, and waits for no one.
        sqlite3_wal_checkpoint_v2(m_checkpointer->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

std::string SqliteStore::commitFigures() const
{
    const std::lock_guard lock(m_mutex);
    return std::to_string(m_writes) + " writes in " + std::to_string(m_commits) + " commits";
}

} // namespace koratel::server
