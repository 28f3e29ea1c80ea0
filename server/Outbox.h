#pragma once

#include "Delivery.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace koratel::server {

struct StoredMessage
{
    long long id = 0;
    std::string received; // UTC, ISO 8601
    std::string reference;
    Message message;
};

// An SQLite file of accepted messages. A message is on disk (synchronous=FULL) before deliver()
// returns sent.
class Outbox final : public Delivery
{
public:
    // Opens or creates the file; nothing, with `error` set, when that fails.
    static std::unique_ptr<Outbox> open(const std::string &path, std::string &error);
    static std::optional<std::vector<StoredMessage>> read(const std::string &path, std::string &error);

    ~Outbox() override;
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    DeliveryResult deliver(const Message &message, const std::string &reference) override;

private:
    explicit Outbox(sqlite3 *db);

    std::mutex m_mutex;
    sqlite3 *m_db;
};

// One JSON object per line: id, received, reference, sender, receiver, text.
std::string outboxJsonLine(const StoredMessage &stored);

} // namespace koratel::server
