#pragma once

#include "Delivery.h"
#include "Outbox.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server {

// Counts messages against limits that every gateway on one store shares.
class SharedRateLimits
{
public:
    virtual ~SharedRateLimits() = default;
    struct Answer
    {
        bool answered = false; // false: the store did not answer (see error)
        std::optional<std::chrono::seconds> wait;
        std::string error;
    };
    // As RateLimiter::take(): counts one for every key when none has reached `limit` in the last
    // `window`, else answers the wait and counts nothing.
    virtual Answer take(const std::vector<std::string> &keys, std::size_t limit, std::chrono::seconds window) = 0;
};

// Where the gateway keeps accepted messages: a SQLite file on this machine, or a PostgreSQL
// database that several gateways share. Both store each form key once under a unique constraint
// and hold a message durably before deliver() answers sent.
class MessageStore : public Delivery
{
public:
    // Whether the store answers now.
    virtual bool ready(std::string &error) = 0;
    // Limits shared with the other gateways on the store; null when each process keeps its own.
    virtual SharedRateLimits *sharedRateLimits() { return nullptr; }
    // Refuses a secret other than the one the other gateways on the store sign with.
    virtual bool agreeOnSecret(const std::string &fingerprint, std::string &error) = 0;
    // The SQLite outbox behind it, for the Kannel record kept in the same file; null for others.
    virtual Outbox *sqliteOutbox() { return nullptr; }
};

// A PostgreSQL connection URI (postgresql://... or postgres://...) rather than a file name.
bool isPostgresUri(const std::string &location);

struct StoreSettings
{
    std::string location;     // a SQLite file name or a PostgreSQL connection URI
    std::string passwordFile; // PostgreSQL: the role's password, its first line; empty: libpq's own
    unsigned connections = 16;
};

// Opens the store, creating or migrating its schema. Nothing, with `error` set, on failure.
std::unique_ptr<MessageStore> openMessageStore(const StoreSettings &settings, std::string &error);
// Every stored message, oldest first.
std::optional<std::vector<StoredMessage>> readMessageStore(const StoreSettings &settings, std::string &error);
// The store named for a log line: no password, whatever the location held.
std::string describeStore(const std::string &location);

} // namespace koratel::server
