#pragma once

#include "Delivery.h"
#include "SqliteFile.h"

#include <memory>
#include <optional>
#include <string>

namespace koratel::server {

// The record of the sends handed to Kannel, one per form key, in the gateway's SQLite file, so
// that a form is handed over at most once, even by two gateways that share the file.
class KannelLedger final
{
public:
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

    static std::unique_ptr<KannelLedger> open(std::shared_ptr<SqliteFile> file, std::string &error);

    // Records a send as pending. False with `existing` set when the key has a record already,
    // false with `error` set when nothing could be recorded.
    bool claim(const Submission &submission, std::optional<Send> &existing, std::string &error);
    std::optional<Send> find(const std::string &formKey, std::string &error);
    bool settle(const std::string &formKey, SendState state, std::string &error);
    // Forgets a send that surely did not reach Kannel, so that the same form may try again.
    bool forget(const std::string &formKey, std::string &error);

private:
    explicit KannelLedger(std::shared_ptr<SqliteFile> file);

    std::shared_ptr<SqliteFile> m_file;
};

} // namespace koratel::server
