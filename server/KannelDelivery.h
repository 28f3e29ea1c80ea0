#pragma once

#include "Delivery.h"
#include "KannelLedger.h"

#include <chrono>
#include <optional>
#include <string>

namespace koratel::server {

// The parts of a sendsms address: http or https, a host, a port and a path.
struct HttpAddress
{
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;

    static std::optional<HttpAddress> parse(const std::string &url);
    std::string origin() const;
};


// Hands each message to Kannel's sendsms interface, as UCS-2 so that any text and line breaks
// arrive intact. Sent only when Kannel accepted the message for delivery. Each form key is handed
// over at most once: the record of every send lives in `record`, which other gateways may share.
class KannelDelivery final : public Delivery
{
public:
    KannelDelivery(HttpAddress sendsms,
                   std::string username,
                   std::string password,
                   KannelLedger &record,
                   std::chrono::milliseconds timeout);

    std::optional<DeliveryResult> earlier(const std::string &formKey) override;
    DeliveryResult deliver(const Submission &submission) override;

    // The query string of one message: credentials included, so it is never logged.
    std::string query(const Message &message) const;

private:
    // The answer of a send on record, once the request that made it is done with Kannel.
    DeliveryResult settled(const std::string &formKey, std::optional<KannelLedger::Send> send);

    HttpAddress m_sendsms;
    std::string m_username;
    std::string m_password;
    KannelLedger &m_record;
    std::chrono::milliseconds m_timeout;
};

} // namespace koratel::server
