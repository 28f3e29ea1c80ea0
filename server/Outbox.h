#pragma once

#include "Delivery.h"
#include "SqliteFile.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server {

struct StoredMessage
{
    long long id = 0;
    std::string received; // UTC, ISO 8601
    std::string reference;
    Message message;
};

// The outbox of accepted messages in the gateway's SQLite file, each stored with its form key
// under a unique constraint. A message is on disk (synchronous=FULL) before deliver() returns
// sent. Several gateway processes may share one file.
class Outbox final : public Delivery
{
public:
    // Opens or creates the file; nothing, with `error` set, when that fails.
    static std::unique_ptr<Outbox> open(const std::string &path, std::string &error);
    static std::optional<std::vector<StoredMessage>> read(const std::string &path, std::string &error);

    ~Outbox() override;
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    std::optional<DeliveryResult> earlier(const std::string &formKey) override;
    DeliveryResult deliver(const Submission &submission) override;

    // The file, for other records kept in it.
    const std::shared_ptr<SqliteFile> &file() const { return m_file; }

private:
    explicit Outbox(std::shared_ptr<SqliteFile> file);

    std::shared_ptr<SqliteFile> m_file;
};

// One JSON object per line: id, received, reference, sender, receiver, text.
std::string outboxJsonLine(const StoredMessage &stored);

} // namespace koratel::server
