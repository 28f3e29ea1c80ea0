#pragma once

#include "MessageStore.h"
#include "SharedRateLimits.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace koratel::server {

// The store in a PostgreSQL database that several gateways share: each form key once under a
// unique constraint, every write committed (synchronous commit, which the server batches into
// shared WAL flushes) before it is reported done, and the rate limits of the service kept beside
// it. Delivery threads of any gateway claim the next message with FOR UPDATE SKIP LOCKED, so each
// is handed over by one of them. A gateway holds an advisory lock on its own name while it lives;
// a hand-over whose owner's lock is free was cut off and is left in doubt. Connections are
// pooled, one per delivery thread at most; one that breaks is replaced.
class PostgresStore final : public MessageStore, public SharedRateLimits
{
public:
    struct Settings
    {
        std::string uri;
        std::string passwordFile; // the role's password, its first line; empty: libpq's own
        unsigned connections = 16;
    };

    // Connects; with `create`, creates or migrates the schema under an advisory lock, so that
    // gateways starting together wait for each other instead of failing.
    static std::unique_ptr<PostgresStore> open(const Settings &settings, bool create, std::string &error);
    // Refuses a URI that carries a password: it would sit on the command line and in the log.
    static bool checkUri(const std::string &uri, std::string &error);
    // postgresql://USER@HOST:PORT/DATABASE, for the log.
    static std::string describe(const std::string &uri);

    ~PostgresStore() override;
    PostgresStore(const PostgresStore &) = delete;
    PostgresStore &operator=(const PostgresStore &) = delete;

    std::optional<StoredMessage> find(const std::string &formKey, std::string &error) override;
    void store(const Submission &submission, bool forward, std::function<void(const StoreResult &)> done) override;
    std::optional<StoredMessage> claimNext(std::string &error) override;
    bool settle(long long id, MessageState state, const std::string &note, std::string &error) override;
    std::vector<StoredMessage> abandonedHandOvers(std::string &error) override;
    void recordReport(long long id, DeliveryReport report, std::function<void(bool ok)> done) override;
    bool resend(long long id, std::string &error) override;
    std::optional<std::vector<StoredMessage>> all(std::string &error) override;

    bool ready(std::string &error) override;
    SharedRateLimits *sharedRateLimits() override { return this; }
    bool adoptSecret(const std::string &fingerprint, std::string &error) override;
    bool backlog(long long &waiting, long long &inDoubt, std::string &error) override;

    SharedRateLimits::Answer take(const std::vector<std::string> &keys, std::size_t limit, std::chrono::seconds window) override;
    void giveBack(const std::vector<std::string> &keys) override;

    class Pool;

private:
    explicit PostgresStore(std::unique_ptr<Pool> pool);
    // The statements of every post, prepared on each pooled connection: parsed once, not on each
    // post.
    static bool prepareStatements(pg_conn *connection, std::string &error);
    static constexpr const char *TakeRateStatement = "koratel_take_rate";
    // The connection that holds this gateway's advisory lock, made again after it broke.
    bool keepPresence(std::string &error);

    std::unique_ptr<Pool> m_pool;
    std::string m_owner;
    std::mutex m_presenceMutex;
    pg_conn *m_presence = nullptr;
};

} // namespace koratel::server
