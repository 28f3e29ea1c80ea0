/*
 * Hands messages from the store to Kannel on background threads. Each thread waits out a shared
 * back-off, claims a message, makes the request on its own curl handle, sorts the outcome into
 * handed over, failed, in doubt or stored again, and records it before claiming another. The stop
 * flag, the wake counter and the back-off are shared under one mutex, which is not held during
 * requests or store calls. The first thread also looks for abandoned hand-overs from time to time.
 * The setters must come before start(), and stop() joins the threads.
 */
#include "KannelForwarder.h"

#include "AccessLog.h"
#include "FormData.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace koratel::server {

namespace {

// Both answers count as handed over here, because Kannel keeps a queued message and retries it
// itself.
constexpr std::string_view Accepted = "0: Accepted";
constexpr std::string_view Queued = "3: Queued";

constexpr std::size_t MaxAnswerBytes = 4096;
constexpr auto ConnectTimeout = std::chrono::seconds(5);
// How often an idle thread looks for messages that other gateways, or the operator's resend, put
// in the store; and for hand-overs left by a gateway that died.
constexpr auto PollInterval = std::chrono::seconds(2);
// A minimum: the look happens between two messages, so a long request delays it.
constexpr auto AbandonedInterval = std::chrono::seconds(30);
// Successive failures wait 250, 500, 1000, 2000, 4000 and then 5000 ms.
constexpr auto FirstBackOff = std::chrono::milliseconds(250);
constexpr auto LongestBackOff = std::chrono::seconds(5);
// Shorter than the idle time after which a web server closes a kept-alive connection, so that a
// request never goes out on a connection that the server is closing at that moment.
constexpr long ConnectionMaxAgeSeconds = 20;

// The result goes into notes and log lines, so it is held to one line of at most 120 bytes.
std::string firstLine(const std::string &body)
{
    std::string line = body.substr(0, body.find_first_of("\r\n"));
    if (line.size() > 120)
        line.resize(120);
    return line;
}

// Returns the full count even when the cap drops some bytes; a smaller one would make curl fail
// the transfer, and the message would end in doubt despite its answer.
size_t keepAnswer(char *data, size_t size, size_t count, void *user)
{
    auto *answer = static_cast<std::string *>(user);
    const std::size_t bytes = size * count;
    answer->append(data, std::min(bytes, MaxAnswerBytes - std::min(answer->size(), MaxAnswerBytes)));
    return bytes;
}

std::string inDoubtAdvice(long long id)
{
    return "; not sent again on its own (koratel-gateway --resend " + std::to_string(id) + ")";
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
    // The delivery loop adds "?" and the parameters itself, so a query or fragment here would
    // break the URL.
    if (address.path.find_first_of("?#") != std::string::npos || authority.find('@') != std::string::npos)
        return std::nullopt;
    const auto colon = authority.rfind(':');
    address.port = address.scheme == "https" ? 443 : 80;
    address.host = authority;
    // Only a colon after any "]" starts a port, so the colons inside a bracketed IPv6 host are
    // left alone.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        address.host = authority.substr(0, colon);
        const std::string port = authority.substr(colon + 1);
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
        // Trailing characters, an empty port and values outside 1 to 65535 are all refused.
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

KannelForwarder::KannelForwarder(MessageStore &store, const Signer &signer, Settings settings)
    : m_store(store)
    , m_tokens(signer, std::chrono::hours(24))
    , m_settings(std::move(settings))
{
}

// A std::thread destroyed while joinable ends the process, so the threads are joined before the
// members go.
KannelForwarder::~KannelForwarder()
{
    stop();
}

std::string KannelForwarder::query(const StoredMessage &stored) const
{
    const Message &message = stored.message;
    std::string query = "username=" + percentEncode(m_settings.username) + "&password="
        + percentEncode(m_settings.password) + "&from=" + percentEncode(message.sender)
        + "&to=" + percentEncode(message.receiver) + "&text=" + percentEncode(message.text) + "&coding=2&charset=UTF-8";
    if (!m_settings.reportUrl.empty()) {
        // Kannel puts the report's type in place of %d.
        const std::string id = std::to_string(stored.id);
        // The signature covers the id alone: the type is not known until Kannel fills it in.
        const std::string reportUrl = m_settings.reportUrl + "?id=" + id + "&type=%d&sig=" + m_tokens.reportSignature(id);
        // Encoded as a whole, so the report address's own "&" and "?" stay inside dlr-url. Mask 3
        // adds 1 (delivered) and 2 (not delivered).
        query += "&dlr-mask=3&dlr-url=" + percentEncode(reportUrl);
    }
    return query;
}

void KannelForwarder::start()
{
    recoverAbandoned();
    // Zero connections still give one thread, and thread 0 is the one that watches for abandoned
    // hand-overs.
    for (unsigned i = 0; i < std::max(m_settings.connections, 1U); ++i)
        m_threads.emplace_back([this, i] { deliverLoop(i == 0); });
}

void KannelForwarder::wake()
{
    {
        const std::lock_guard lock(m_mutex);
        // A counter rather than a flag: each thread compares it with the value it read before
        // looking in the store, so a wake is noticed even if it comes before the wait begins.
        ++m_wakes;
    }
    m_wake.notify_one();
}

// A request under way runs to its end, so this can take as long as the configured timeout. A
// second call finds no threads and does nothing.
void KannelForwarder::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto &thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
}

void KannelForwarder::recoverAbandoned()
{
    std::string error;
    const auto abandoned = m_store.abandonedHandOvers(error);
    if (!error.empty())
        logNotice("kannel: cannot look for abandoned hand-overs: " + error);
    for (const StoredMessage &message : abandoned) {
        logNotice("in doubt id=" + std::to_string(message.id) + " ref=" + message.reference + ": " + message.note
                  + inDoubtAdvice(message.id));
    }
}

bool KannelForwarder::stopping()
{
    const std::lock_guard lock(m_mutex);
    return m_stopping;
}

// The predicate tests only the stop, so a wake() does not cut a back-off short.
void KannelForwarder::sleepUntil(std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_until(lock, until, [this] { return m_stopping; });
}

void KannelForwarder::deliverLoop(bool watchesAbandoned)
{
    // Kept for the thread's whole life, because the handle holds the open connection; curl handles
    // must not be used by two threads at once.
    CURL *curl = curl_easy_init();
    if (!curl) {
        logNotice("kannel: cannot make an HTTP client");
        return;
    }
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::chrono::milliseconds>(ConnectTimeout, m_settings.timeout).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_settings.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, ConnectionMaxAgeSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    auto abandonedAt = std::chrono::steady_clock::now() + AbandonedInterval;
    for (;;) {
        unsigned long long wakes = 0;
        std::chrono::steady_clock::time_point retryAt;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            // Read before claimNext(): if a message is stored just after an empty look, the count
            // has moved, say from 7 to 8, and the wait below returns at once.
            wakes = m_wakes;
            retryAt = m_retryAt;
        }
        // The back-off is shared, so one thread's failure holds back all of them. The loop starts
        // over after the sleep, since another thread may have moved the time.
        if (std::chrono::steady_clock::now() < retryAt) {
            sleepUntil(retryAt);
            continue;
        }
        if (watchesAbandoned && std::chrono::steady_clock::now() >= abandonedAt) {
            recoverAbandoned();
            abandonedAt = std::chrono::steady_clock::now() + AbandonedInterval;
        }
        std::string error;
        const auto message = m_store.claimNext(error);
        if (!message) {
            std::unique_lock lock(m_mutex);
            if (!error.empty()) {
                logNotice("kannel: cannot read the store: " + error);
                // An unreadable store holds back the threads through the same field, without
                // touching m_backOff.
                m_retryAt = std::chrono::steady_clock::now() + LongestBackOff;
                continue;
            }
            // Messages stored by another process do not raise m_wakes; the interval finds those.
            m_wake.wait_for(lock, PollInterval, [&] { return m_stopping || m_wakes != wakes; });
            continue;
        }

        // Otherwise the previous message's answer would still stand first and be taken for this
        // one's.
        answer.clear();
        const std::string url = m_settings.sendsms.origin() + m_settings.sendsms.path + "?" + query(*message);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        const auto handOverStarted = std::chrono::steady_clock::now();
        const CURLcode code = curl_easy_perform(curl);
        const auto handOverTook = std::chrono::steady_clock::now() - handOverStarted;
        long status = 0;
        long requestBytes = 0;
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);

        // Stays for an answer that is neither a known 202 nor a 5xx, such as a 403: the message is
        // not tried again.
        MessageState state = MessageState::Failed;
        std::string note;
        bool retry = false;
        const std::string line = firstLine(answer);
        if (code != CURLE_OK && requestBytes > 0) {
            // The request left: Kannel may have taken the message whatever went wrong after.
            state = MessageState::InDoubt;
            note = std::string("no answer from Kannel: ") + curl_easy_strerror(code);
        } else if (code != CURLE_OK) {
            // No byte of the request went out, so another try cannot deliver the message twice.
            retry = true;
            note = std::string("Kannel unreachable: ") + curl_easy_strerror(code);
        } else if (status == 202 && (line.starts_with(Accepted) || line.starts_with(Queued))) {
            state = MessageState::HandedOver;
            note = "kannel 202 " + std::string(line.starts_with(Accepted) ? "accepted" : "queued");
        } else if (status >= 500) {
            retry = true;
            note = "kannel " + std::to_string(status) + " " + line;
        } else {
            note = "kannel " + std::to_string(status) + " refused: " + line;
        }
        // Back in the state it was claimed from, so that a later look can take it again.
        if (retry)
            state = MessageState::Stored;
        {
            const std::lock_guard lock(m_mutex);
            if (retry) {
                // From 0 the doubling stays 0 and the clamp raises it to 250 ms; 4000 doubles to
                // 8000 and is cut to 5000. Threads failing together each double it, so the limit
                // can come sooner.
                m_backOff = std::clamp(m_backOff * 2, std::chrono::milliseconds(FirstBackOff),
                                       std::chrono::milliseconds(LongestBackOff));
                m_retryAt = std::chrono::steady_clock::now() + m_backOff;
            } else if (state == MessageState::HandedOver) {
                // Only a message that Kannel took ends the back-off; the zero time below has long
                // passed, so the other threads go on at once.
                m_backOff = std::chrono::milliseconds(0);
                m_retryAt = {};
            }
        }
        std::string logLine = std::string(retry ? "kept for a retry" : stateName(state)) + " id="
            + std::to_string(message->id) + " ref=" + message->reference + ": " + note + " ("
            + (connects > 0 ? "new connection" : "kept-alive connection") + ")";
        if (state == MessageState::InDoubt)
            logLine += inDoubtAdvice(message->id);
        // Called on the delivery threads, so the observer must bear concurrent calls.
        if (state == MessageState::HandedOver && m_handedOver)
            m_handedOver(handOverTook);
        // The outcome is known, so it is recorded however long the store takes to answer again:
        // left as it is, the message would stay handing over under a gateway that lives on, where
        // no look for abandoned hand-overs finds it. Only a gateway that stops meanwhile leaves it
        // to be found in doubt.
        for (auto wait = FirstBackOff; !m_store.settle(message->id, state, note, error);
             wait = std::min<std::chrono::milliseconds>(wait * 2, LongestBackOff)) {
            // Tested only after a failed try, so the outcome is offered to the store at least once
            // even during a stop.
            if (stopping()) {
                logLine += "; record error, left in doubt: " + error;
                break;
            }
            logNotice("kannel: cannot record id=" + std::to_string(message->id) + " yet: " + error);
            sleepUntil(std::chrono::steady_clock::now() + wait);
        }
        logNotice(logLine);
    }
    curl_easy_cleanup(curl);
}

} // namespace koratel::server
