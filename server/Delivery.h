#pragma once

#include "MessageRules.h"

#include <string>

namespace koratel::server {

struct DeliveryResult
{
    bool sent = false;
    int status = 200;       // HTTP status of the refusal page when not sent
    std::string reasonHtml; // for the person, when not sent
    std::string logNote;    // for the log: no text, no secrets
};

// Where accepted messages go. deliver() is called from many threads at once.
class Delivery
{
public:
    virtual ~Delivery() = default;
    virtual DeliveryResult deliver(const Message &message, const std::string &reference) = 0;
};

} // namespace koratel::server
