#pragma once

#include "MessageStore.h"
#include "SqliteFile.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace koratel::server {

// The store in one SQLite file (WAL, synchronous=FULL), which several gateway processes may
// share. Writes go through one writer thread that commits whatever has queued while the previous
// commit was syncing: concurrent writes share one fdatasync, and a lone write waits for nothing but
// its own. Reads use a connection of their own.
class SqliteStore final : public MessageStore
{
public:
    // Opens the file, or creates it (and its schema) when `create`; nothing, with `error` set, when
    // that fails.
    static std::unique_ptr<SqliteStore> open(const std::string &path, bool create, std::string &error);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    std::optional<StoredMessage> find(const std::string &formKey, std::string &error) override;
    void store(const Submission &submission, bool forward, std::function<void(const StoreResult &)> done) override;
    std::optional<StoredMessage> claimNext(std::string &error) override;
    bool settle(long long id, MessageState state, const std::string &note, std::string &error) override;
    std::vector<StoredMessage> abandonedHandOvers(std::string &error) override;
    void recordReport(long long id, DeliveryReport report, std::function<void(bool ok)> done) override;
    bool resend(long long id, std::string &error) override;
    std::optional<std::vector<StoredMessage>> all(std::string &error) override;
    bool adoptSecret(const std::string &fingerprint, std::string &error) override;

    // Writes committed and the commits that took them, for the log.
    std::string commitFigures() const;

private:
    // Runs inside the batch's transaction; false, with `error`, fails the whole batch.
    using Work = std::function<bool(sqlite3 *db, std::string &error)>;
    using Done = std::function<void(bool ok, const std::string &error)>;
    // Now: committed at once, for a post or an operator waits on it. Soon: the delivery's writes,
    // which ride in the next commit of a post, or go on their own after DeferLimit, so that they
    // cost the posts no sync of their own.
    enum class Pace {
        Now,
        Soon
    };
    struct Job
    {
        Work work;
        Done done;
        Pace pace = Pace::Now;
        bool sync = true; // false: on disk with the next commit that syncs
        std::chrono::steady_clock::time_point queued;
    };

    SqliteStore(std::shared_ptr<SqliteFile> writer, std::shared_ptr<SqliteFile> reader, std::shared_ptr<SqliteFile> checkpointer);
    void commit(Work work, Done done, Pace pace = Pace::Now, bool sync = true);
    bool commitAndWait(Work work, std::string &error, Pace pace = Pace::Now, bool sync = true);
    std::deque<Job> nextBatch();
    void writeBatches();
    void checkpoint();

    std::shared_ptr<SqliteFile> m_writer;
    std::shared_ptr<SqliteFile> m_reader;
    std::shared_ptr<SqliteFile> m_checkpointer;
    std::string m_owner; // this process, in the hand-overs it begins
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::size_t m_jobsNow = 0; // of m_jobs, those with Pace::Now
    bool m_stopping = false;
    unsigned long long m_writes = 0;
    unsigned long long m_commits = 0;
    unsigned long long m_checkpointedAt = 0; // m_commits at the last checkpoint
    std::condition_variable m_checkpointWake;
    std::thread m_thread;
    std::thread m_checkpointThread;
};

} // namespace koratel::server
