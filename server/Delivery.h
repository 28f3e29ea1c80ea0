#pragma once

#include "MessageRules.h"

#include <optional>
#include <string>

namespace koratel::server {

// One accepted form: the message, the form's single-use key and the reference given to it.
struct Submission
{
    Message message;
    std::string formKey;
    std::string reference;
};

struct DeliveryResult
{
    bool sent = false;
    int status = 200;       // HTTP status of the refusal page when not sent
    std::string reasonHtml; // for the person, when not sent
    std::string logNote;    // for the log: no text, no secrets
    // Of the send that holds the form key: the first one's when this form was sent before.
    std::string reference;
    std::string receiver;
    bool replay = false;
};

// Where accepted messages go. Called from the delivery threads, several at once; may block.
class Delivery
{
public:
    virtual ~Delivery() = default;
    // The answer already given to this form key, when there is one.
    virtual std::optional<DeliveryResult> earlier(const std::string &formKey) = 0;
    // Delivers once per form key: a key that was sent before answers as earlier() does.
    virtual DeliveryResult deliver(const Submission &submission) = 0;
};

} // namespace koratel::server
