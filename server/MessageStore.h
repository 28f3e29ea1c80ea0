#pragma once

#include "MessageRules.h"
#include "SharedRateLimits.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server {

// One accepted form: the message, the form's single-use key and the reference given to it.
struct Submission
{
    Message message;
    std::string formKey;
    std::string reference;
};

// Where a message stands. Stored: on disk, waiting to be handed to Kannel (or kept, with the
// outbox backend). HandingOver: a delivery thread has sent it or is sending it. HandedOver: Kannel
// took it. Failed: Kannel refused it for good. InDoubt: a hand-over that may or may not have
// reached Kannel (no answer, or the gateway stopped in the middle); never resent on its own.
enum class MessageState {
    Stored,
    HandingOver,
    HandedOver,
    Failed,
    InDoubt
};

// What the SMS centre said of a message handed over, through Kannel's delivery report.
enum class DeliveryReport {
    None,
    Delivered,
    Failed
};

struct StoredMessage
{
    long long id = 0;
    std::string received; // UTC, ISO 8601
    std::string reference;
    Message message;
    bool forward = false; // to Kannel; false: kept in the outbox
    MessageState state = MessageState::Stored;
    std::string note; // why it stands where it does: Kannel's answer, an error; no secrets
    DeliveryReport report = DeliveryReport::None;
};

struct StoreResult
{
    bool ok = false;
    std::string error;   // when not ok
    bool replay = false; // the form key had stored a message before: `message` is that one
    StoredMessage message;
};

// The durable store of accepted messages. Every operation may be called from several threads at
// once; each write is on disk before it is reported done. Several gateways may share one store.
class MessageStore
{
public:
    virtual ~MessageStore() = default;

    // The message that a form key stored, if any; nothing with `error` set when the store failed.
    virtual std::optional<StoredMessage> find(const std::string &formKey, std::string &error) = 0;
    // Stores the message once per form key. `done` runs (on a thread of the store's) once it is on
    // disk, or with the message that the key stored before, or with an error.
    virtual void store(const Submission &submission, bool forward, std::function<void(const StoreResult &)> done) = 0;

    // The oldest stored message to forward, marked HandingOver on disk before it is returned.
    virtual std::optional<StoredMessage> claimNext(std::string &error) = 0;
    // The outcome of a hand-over (Stored again to retry later, HandedOver, Failed, InDoubt). A store
    // may leave HandedOver and InDoubt unsynced: lost to a crash of the machine, the hand-over is
    // found in doubt.
    virtual bool settle(long long id, MessageState state, const std::string &note, std::string &error) = 0;
    // Hand-overs begun by a gateway that has gone since: marked InDoubt, and answered.
    virtual std::vector<StoredMessage> abandonedHandOvers(std::string &error) = 0;
    // Records a delivery report; a message in doubt that has one was handed over after all.
    virtual void recordReport(long long id, DeliveryReport report, std::function<void(bool ok)> done) = 0;
    // An operator's resend of a message in doubt or failed: Stored again. False, with `error`, when
    // there is no such message to forward.
    virtual bool resend(long long id, std::string &error) = 0;

    virtual std::optional<std::vector<StoredMessage>> all(std::string &error) = 0;

    // Whether the store answers now (the load balancer's health check).
    virtual bool ready(std::string &error)
    {
        error.clear();
        find(std::string(), error);
        return error.empty();
    }
    // Limits shared with the other gateways on the store; null when each process keeps its own.
    virtual SharedRateLimits *sharedRateLimits() { return nullptr; }
    // Messages waiting for their hand-over and those in doubt, for the operator's figures; false
    // when the store cannot count them.
    virtual bool backlog(long long &waiting, long long &inDoubt, std::string &error)
    {
        const auto messages = all(error);
        if (!messages)
            return false;
        waiting = inDoubt = 0;
        for (const auto &message : *messages) {
            waiting += message.forward && (message.state == MessageState::Stored || message.state == MessageState::HandingOver);
            inDoubt += message.state == MessageState::InDoubt;
        }
        return true;
    }
    // Every gateway on one store signs with one secret, or they would refuse each other's forms:
    // records the secret's fingerprint when none is, and is false (with `error`) when another is.
    virtual bool adoptSecret(const std::string &fingerprint, std::string &error) = 0;
};

const char *stateName(MessageState state);
const char *reportName(DeliveryReport report);
MessageState stateOf(const std::string &name);
DeliveryReport reportOf(const std::string &name);

// One JSON object per line: id, received, reference, sender, receiver, text, state, and note and
// report when there are any.
std::string outboxJsonLine(const StoredMessage &stored);

} // namespace koratel::server
