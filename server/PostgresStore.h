#pragma once

#include "MessageStore.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server {

// The outbox in a PostgreSQL database that several gateways share: each form key once under a
// unique constraint, every message committed (synchronous commit) before deliver() answers sent,
// and the rate limits of the service kept beside it. Connections are pooled, one per delivery
// thread at most; one that breaks is replaced.
class PostgresStore final : public MessageStore, public SharedRateLimits
{
public:
    // Connects, then creates or migrates the schema under an advisory lock, so that gateways
    // starting together wait for each other instead of failing.
    static std::unique_ptr<PostgresStore> open(const StoreSettings &settings, std::string &error);
    static std::optional<std::vector<StoredMessage>> read(const StoreSettings &settings, std::string &error);
    // Refuses a URI that carries a password: it would sit on the command line and in the log.
    static bool checkUri(const std::string &uri, std::string &error);
    // USER@HOST:PORT/DATABASE, for the log.
    static std::string describe(const std::string &uri);

    ~PostgresStore() override;
    PostgresStore(const PostgresStore &) = delete;
    PostgresStore &operator=(const PostgresStore &) = delete;

    std::optional<DeliveryResult> earlier(const std::string &formKey) override;
    DeliveryResult deliver(const Submission &submission) override;
    bool ready(std::string &error) override;
    SharedRateLimits *sharedRateLimits() override { return this; }
    bool agreeOnSecret(const std::string &fingerprint, std::string &error) override;
    Answer take(const std::vector<std::string> &keys, std::size_t limit, std::chrono::seconds window) override;

    class Pool;

private:
    explicit PostgresStore(std::unique_ptr<Pool> pool);

    std::unique_ptr<Pool> m_pool;
};

} // namespace koratel::server
