/*
 * Sends a submitted message to Kannel in one HTTP request while the caller waits, and turns what
 * came back into the result shown to the sender. deliver() first claims the form key in the
 * ledger, then makes the request, then settles the record with the outcome, or deletes it when
 * Kannel was not reached or refused, so that the form can be tried again. While a record stands,
 * the same key leads to no second request: settled() waits for the first one and answers from its
 * record. The ledger is what calls share; each request gets its own curl handle.
 */
#include "KannelDelivery.h"

#include "FormData.h"
#include "Html.h"
#include "KannelLedger.h"

#include <curl/curl.h>

#include <charconv>
#include <thread>

namespace koratel::server {

namespace {

// Matched against the start of the answer's first line, and only together with status 202.
constexpr std::string_view Accepted = "0: Accepted";
constexpr std::string_view Queued = "3: Queued";

// Only the first line of an answer is used, so the rest of a long body is read and dropped.
constexpr std::size_t MaxAnswerBytes = 4096;
constexpr auto ConnectTimeout = std::chrono::seconds(5);

// Without a line break the search gives npos and substr takes the whole body; an empty body gives
// an empty line. "0: Accepted for delivery\r\n" becomes "0: Accepted for delivery".
std::string firstLine(const std::string &body)
{
    std::string line = body.substr(0, body.find_first_of("\r\n"));
    if (line.size() > 120)
        line.resize(120);
    return line;
}


// Must report all bytes as taken even when it keeps fewer: curl treats a smaller count as a write
// error, and an answered request would then end as unconfirmed.
size_t keepAnswer(char *data, size_t size, size_t count, void *user)
{
    auto *answer = static_cast<std::string *>(user);
    const std::size_t bytes = size * count;
    // With 4000 bytes kept and 500 arriving, 96 are appended; once 4096 are kept, none. The inner
    // min keeps the unsigned subtraction from wrapping.
    answer->append(data, std::min(bytes, MaxAnswerBytes - std::min(answer->size(), MaxAnswerBytes)));
    return bytes;
}

// What one sendsms request gave.
struct Exchange
{
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // Whether the request left this process: after that Kannel may have taken the message
    // whatever went wrong later.
    bool requestWritten = false;
};

// Blocks until the answer is complete or the timeout passes. Without a curl handle requestWritten
// stays false, so deliver() treats it like a gateway that was not reached.
Exchange exchange(const std::string &url, std::chrono::milliseconds timeout)
{
    Exchange result;
    CURL *curl = curl_easy_init();
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Requests run on several threads, where curl must not use signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as its own 3xx status, which deliver() counts as a refusal.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The shorter limit wins: a timeout of 3 s allows 3000 ms for connecting, one of 15 s allows
    // 5000 ms. The total below includes the connecting.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::chrono::milliseconds>(ConnectTimeout, timeout).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    long requestBytes = 0;
    // Stays 0 when the name lookup or the connection failed, which is how deliver() tells "not
    // reached" from "no answer".
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
    result.requestWritten = requestBytes > 0;
    curl_easy_cleanup(curl);
    return result;
}

DeliveryResult sentResult(const std::string &reference, const std::string &receiver)
{
    DeliveryResult result;
    result.sent = true;
    result.reference = reference;
    result.receiver = receiver;
    return result;
}

DeliveryResult queuedResult()
{
    // Kannel keeps it and retries while its SMS centre is away: not delivered yet, and sending it
    // again would send it twice.
    DeliveryResult result;
    result.status = 503;
    result.reasonHtml = "The SMS centre is not available right now. The message has been queued and may "
                        "still be delivered later; please do not send it again.";
    return result;
}

DeliveryResult unconfirmedResult()
{
    DeliveryResult result;
    result.status = 504;
    result.reasonHtml = "The gateway received the message, but the SMS centre did not confirm it. It may "
                        "still be delivered; please do not send it again.";
    return result;
}

// The store's error goes to the log note only; the sender sees the general text.
DeliveryResult notRecorded(const std::string &error)
{
    DeliveryResult result;
    result.status = 503;
    result.reasonHtml = "The gateway could not record the message. Please try again later.";
    result.logNote = "record error: " + error;
    return result;
}

// A record still pending here has outlasted the wait in settled(), so it is answered like an
// unconfirmed one.
DeliveryResult fromRecord(const KannelLedger::Send &send)
{
    DeliveryResult result;
    switch (send.state) {
    case KannelLedger::SendState::Accepted: result = sentResult(send.reference, send.receiver); break;
    case KannelLedger::SendState::Queued: result = queuedResult(); break;
    case KannelLedger::SendState::Pending:
    case KannelLedger::SendState::Unconfirmed: result = unconfirmedResult(); break;
    }
    // Set after the switch, because each case replaces the whole result.
    result.replay = true;
    result.logNote = "replay of ref=" + send.reference;
    return result;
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
    // Without a path the count is huge and substr stops at the end of the string.
    const std::string authority = url.substr(authorityStart, pathStart - authorityStart);
    address.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    // The request appends its own "?" and parameters, so the address may not bring a query or
    // fragment. User information before an "@" would otherwise end up in the host.
    if (address.path.find_first_of("?#") != std::string::npos || authority.find('@') != std::string::npos)
        return std::nullopt;
    const auto colon = authority.rfind(':');
    address.port = address.scheme == "https" ? 443 : 80;
    address.host = authority;
    // A "]" after the last colon means that the colon belongs to an IPv6 address: "[::1]" has no
    // port and keeps the default.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        address.host = authority.substr(0, colon);
        const std::string port = authority.substr(colon + 1);
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
        // The number must fill the rest: "80x" stops early and an empty port gives an error. The
        // lower bound also catches a minus sign, which from_chars accepts.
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

KannelDelivery::KannelDelivery(HttpAddress sendsms,
                               std::string username,
                               std::string password,
                               KannelLedger &record,
                               std::chrono::milliseconds timeout)
    : m_sendsms(std::move(sendsms))
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_record(record)
    , m_timeout(timeout)
{
}

// Each value is encoded, so an "&" or "=" in the text cannot start another parameter. The charset
// names the encoding of the text given here, the coding the one used for the SMS.
std::string KannelDelivery::query(const Message &message) const
{
    return "username=" + percentEncode(m_username) + "&password=" + percentEncode(m_password)
        + "&from=" + percentEncode(message.sender) + "&to=" + percentEncode(message.receiver)
        + "&text=" + percentEncode(message.text) + "&coding=2&charset=UTF-8";
}

// May block as long as settled() does. A failed read also gives nullopt; the claim in deliver()
// still decides whether the message goes out.
std::optional<DeliveryResult> KannelDelivery::earlier(const std::string &formKey)
{
    std::string error;
    auto send = m_record.find(formKey, error);
    if (!send)
        return std::nullopt;
    return settled(formKey, std::move(send));
}

DeliveryResult KannelDelivery::settled(const std::string &formKey, std::optional<KannelLedger::Send> send)
{
    // A double click: the first request is still with Kannel. Its answer is this one's too.
    std::string error;
    // The first request lasts at most m_timeout; the extra 5 s leave time to record it. A timeout
    // of 15 s gives a wait of up to 20 s.
    const auto until = std::chrono::steady_clock::now() + m_timeout + ConnectTimeout;
    while (send && send->state == KannelLedger::SendState::Pending && std::chrono::steady_clock::now() < until) {
        // Polled, because the first request may belong to another gateway that shares the record
        // and cannot signal this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send = m_record.find(formKey, error);
    }
    // The row disappears when the first request was refused or never reached Kannel; error is then
    // empty.
    if (!send)
        return notRecorded(error.empty() ? "the record of the send is gone" : error);
    return fromRecord(*send);
}

DeliveryResult KannelDelivery::deliver(const Submission &submission)
{
    std::string error;
    std::optional<KannelLedger::Send> existing;
    // Claimed before anything is sent: two requests with one key cannot both pass, and a crash
    // during the request leaves a pending record instead of no trace.
    if (!m_record.claim(submission, existing, error)) {
        if (!existing)
            return notRecorded(error);
        return settled(submission.formKey, std::move(existing));
    }

    const Exchange answer = exchange(m_sendsms.origin() + m_sendsms.path + "?" + query(submission.message), m_timeout);
    DeliveryResult result;
    KannelLedger::SendState state = KannelLedger::SendState::Unconfirmed;
    if (answer.code != CURLE_OK) {
        if (answer.requestWritten) {
            result = unconfirmedResult();
            result.logNote = std::string("kannel not confirmed: ") + curl_easy_strerror(answer.code);
        } else {
            result.status = 502;
            result.reasonHtml = "The SMS centre could not be reached. Please try again later.";
            result.logNote = std::string("kannel unreachable: ") + curl_easy_strerror(answer.code);
            // Frees the key for another try. If the deletion fails, the record stays pending and
            // later tries are told not to send again.
            if (!m_record.forget(submission.formKey, error))
                result.logNote += "; record error: " + error;
            return result;
        }
    } else {
        const std::string line = firstLine(answer.body);
        const std::string status = std::to_string(answer.status);
        if (answer.status == 202 && line.starts_with(Accepted)) {
            result = sentResult(submission.reference, submission.message.receiver);
            result.logNote = "kannel " + status + " accepted";
            state = KannelLedger::SendState::Accepted;
        } else if (answer.status == 202 && line.starts_with(Queued)) {
            result = queuedResult();
            result.logNote = "kannel " + status + " queued";
            state = KannelLedger::SendState::Queued;
        } else {
            result.status = 502;
            // Kannel's line is foreign text going into HTML, hence the escaping.
            result.reasonHtml = "The SMS centre refused the message (" + htmlEscape(status + " " + line) + ").";
            result.logNote = "kannel " + status + " refused";
            if (!m_record.forget(submission.formKey, error))
                result.logNote += "; record error: " + error;
            return result;
        }
    }
    // A failure here does not change the answer, since Kannel has already replied; the record just
    // stays pending.
    if (!m_record.settle(submission.formKey, state, error))
        result.logNote += "; record error: " + error;
    return result;
}

} // namespace koratel::server
