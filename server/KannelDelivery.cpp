#include "KannelDelivery.h"

#include "FormData.h"
#include "Html.h"

#include <httplib.h>

#include <charconv>

namespace koratel::server {

namespace {

constexpr std::string_view Accepted = "0: Accepted";
constexpr std::string_view Queued = "3: Queued";

std::string firstLine(const std::string &body)
{
    std::string line = body.substr(0, body.find_first_of("\r\n"));
    if (line.size() > 120)
        line.resize(120);
    return line;
}

} // namespace

std::optional<HttpAddress> HttpAddress::parse(const std::string &url)
{
    HttpAddress address;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    address.scheme = url.substr(0, schemeEnd);
    if (address.scheme != "http" && address.scheme != "https")
        return std::nullopt;
    const auto authorityStart = schemeEnd + 3;
    const auto pathStart = url.find('/', authorityStart);
    const std::string authority = url.substr(authorityStart, pathStart - authorityStart);
    address.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    if (address.path.find_first_of("?#") != std::string::npos || authority.find('@') != std::string::npos)
        return std::nullopt;
    const auto colon = authority.rfind(':');
    address.port = address.scheme == "https" ? 443 : 80;
    address.host = authority;
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        address.host = authority.substr(0, colon);
        const std::string port = authority.substr(colon + 1);
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
        if (error != std::errc() || end != port.data() + port.size() || address.port <= 0 || address.port > 65535)
            return std::nullopt;
    }
    if (address.host.empty())
        return std::nullopt;
    return address;
}

std::string HttpAddress::origin() const
{
    return scheme + "://" + host + ":" + std::to_string(port);
}

KannelDelivery::KannelDelivery(HttpAddress sendsms, std::string username, std::string password)
    : m_sendsms(std::move(sendsms))
    , m_username(std::move(username))
    , m_password(std::move(password))
{
}

std::string KannelDelivery::query(const Message &message) const
{
    return "username=" + percentEncode(m_username) + "&password=" + percentEncode(m_password)
        + "&from=" + percentEncode(message.sender) + "&to=" + percentEncode(message.receiver)
        + "&text=" + percentEncode(message.text) + "&coding=2&charset=UTF-8";
}

DeliveryResult KannelDelivery::deliver(const Message &message, const std::string & /*reference*/)
{
    httplib::Client client(m_sendsms.origin());
    client.set_connection_timeout(5);
    client.set_read_timeout(15);
    client.set_write_timeout(5);
    client.set_follow_location(false);
    const auto answer = client.Get(m_sendsms.path + "?" + query(message));

    DeliveryResult result;
    if (!answer) {
        result.status = 502;
        result.reasonHtml = "The SMS centre could not be reached. Please try again later.";
        result.logNote = "kannel unreachable: " + httplib::to_string(answer.error());
        return result;
    }
    const std::string line = firstLine(answer->body);
    result.logNote = "kannel " + std::to_string(answer->status);
    if (answer->status == 202 && line.starts_with(Accepted)) {
        result.sent = true;
        result.logNote += " accepted";
        return result;
    }
    if (answer->status == 202 && line.starts_with(Queued)) {
        // Kannel keeps it and retries while its SMS centre is away: not delivered yet, and sending it
        // again would send it twice.
        result.status = 503;
        result.reasonHtml = "The SMS centre is not available right now. The message has been queued and may "
                            "still be delivered later; please do not send it again.";
        result.logNote += " queued";
        return result;
    }
    result.status = 502;
    result.reasonHtml = "The SMS centre refused the message (" + htmlEscape(std::to_string(answer->status) + " " + line)
        + ").";
    result.logNote += " refused";
    return result;
}

} // namespace koratel::server
