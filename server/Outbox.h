#pragma once

#include "Delivery.h"

#include <sys/types.h>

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

// The gateway's SQLite file: the outbox of accepted messages, each stored with its form key under
// a unique constraint, and the record of the sends handed to Kannel. A message is on disk
// (synchronous=FULL) before deliver() returns sent. Several gateway processes may share one file.
class Outbox final : public Delivery
{
public:
    // What the record of a Kannel send holds.
    enum class SendState {
        Pending,
        Accepted,
        Queued,
        Unconfirmed
    };
    struct Send
    {
        SendState state = SendState::Pending;
        std::string reference;
        std::string receiver;
    };

    // Opens or creates the file; nothing, with `error` set, when that fails.
    static std::unique_ptr<Outbox> open(const std::string &path, std::string &error);
    static std::optional<std::vector<StoredMessage>> read(const std::string &path, std::string &error);

    ~Outbox() override;
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    std::optional<DeliveryResult> earlier(const std::string &formKey) override;
    DeliveryResult deliver(const Submission &submission) override;

    // Records a Kannel send as pending. False with `existing` set when the key has a record already,
    // false with `error` set when nothing could be recorded.
    bool claimSend(const Submission &submission, std::optional<Send> &existing, std::string &error);
    std::optional<Send> send(const std::string &formKey, std::string &error);
    bool settleSend(const std::string &formKey, SendState state, std::string &error);
    // Forgets a send that surely did not reach Kannel, so that the same form may try again.
    bool forgetSend(const std::string &formKey, std::string &error);

private:
    Outbox(sqlite3 *db, std::string path, dev_t device, ino_t inode);

    // Set when the file was deleted or replaced since it was opened: writes would go nowhere.
    bool gone(std::string &error) const;

    std::mutex m_mutex;
    sqlite3 *m_db;
    std::string m_path;
    dev_t m_device;
    ino_t m_inode;
};

// One JSON object per line: id, received, reference, sender, receiver, text.
std::string outboxJsonLine(const StoredMessage &stored);

} // namespace koratel::server
