#pragma once

#include "Delivery.h"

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
// arrive intact. Sent only when Kannel accepted the message for delivery.
class KannelDelivery final : public Delivery
{
public:
    KannelDelivery(HttpAddress sendsms, std::string username, std::string password);

    DeliveryResult deliver(const Message &message, const std::string &reference) override;

    // The query string of one message: credentials included, so it is never logged.
    std::string query(const Message &message) const;

private:
    HttpAddress m_sendsms;
    std::string m_username;
    std::string m_password;
};

} // namespace koratel::server
