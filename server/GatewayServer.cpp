#include "GatewayServer.h"

#include "FormData.h"
#include "Html.h"
#include "MessageRules.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cstdio>
#include <ctime>

namespace koratel::server {

namespace {

constexpr std::string_view SessionCookie = "koratel_session";
constexpr const char *HtmlType = "text/html; charset=utf-8";

// What the handler did, for the log line written once the answer is out (same thread).
thread_local std::string t_outcome;

std::string sessionId(const httplib::Request &request)
{
    return cookieValue(request.get_header_value("Cookie"), SessionCookie).value_or(std::string());
}

void answerHtml(httplib::Response &response, int status, const std::string &html)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_content(html, HtmlType);
}

void refuse(httplib::Response &response, int status, const std::string &reasonHtml, std::string outcome)
{
    answerHtml(response, status, notSentPage(reasonHtml));
    t_outcome = "refused: " + std::move(outcome);
}

void logRequest(const httplib::Request &request, const httplib::Response &response)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The path only: queries and bodies may carry what the log must not hold.
    std::string line = std::string(time) + " " + request.remote_addr + " " + request.method + " " + request.path + " "
        + std::to_string(response.status);
    if (!t_outcome.empty())
        line += " " + t_outcome;
    line += '\n';
    t_outcome.clear();
    std::fputs(line.c_str(), stderr);
}

} // namespace

GatewayServer::GatewayServer(Delivery &delivery, Limits limits)
    : m_delivery(delivery)
    , m_limits(limits)
    , m_rateLimiter(limits.rateLimit)
    , m_http(std::make_unique<httplib::Server>())
{
    install();
}

GatewayServer::~GatewayServer() = default;

void GatewayServer::install()
{
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second gateway share the port
    // and split the sessions between the two.
    m_http->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m_http->set_payload_max_length(m_limits.maxRequestBytes);
    m_http->set_read_timeout(10);
    // A stop waits for idle keep-alive connections to time out; keep that short.
    m_http->set_keep_alive_timeout(1);
    m_http->set_write_timeout(10);
    m_http->set_logger(logRequest);

    m_http->Get("/", [](const httplib::Request &, httplib::Response &response) {
        response.status = 303;
        response.set_header("Location", std::string(SendPath));
    });

    m_http->Get(std::string(SendPath), [this](const httplib::Request &request, httplib::Response &response) {
        const std::string previous = sessionId(request);
        const auto issued = m_sessions.open(previous);
        if (issued.id != previous) {
            response.set_header("Set-Cookie",
                                std::string(SessionCookie) + "=" + issued.id + "; Path=/; HttpOnly; SameSite=Strict");
        }
        answerHtml(response, 200, sendPage(issued.token));
    });

    m_http->Post(std::string(SendPath), [this](const httplib::Request &request, httplib::Response &response) {
        const std::string contentType = request.get_header_value("Content-Type");
        if (!contentType.starts_with("application/x-www-form-urlencoded")) {
            refuse(response, 415, "The form must be sent as application/x-www-form-urlencoded.", "content type");
            return;
        }
        const auto fields = parseFormBody(request.body);
        if (!fields) {
            refuse(response, 400, "The form data is malformed.", "malformed form");
            return;
        }
        const std::string id = sessionId(request);
        const auto expected = id.empty() ? std::nullopt : m_sessions.token(id);
        if (!expected) {
            refuse(response,
                   403,
                   "Your session has expired or your browser does not keep cookies. Open the send page again and "
                   "send the message from there.",
                   "no session");
            return;
        }
        const auto token = fieldValue(*fields, TokenField);
        if (!token || !constantTimeEquals(*token, *expected)) {
            refuse(response,
                   403,
                   "The form was not issued to this browser session. Open the send page again and send the message "
                   "from there.",
                   "bad token");
            return;
        }
        const auto sender = fieldValue(*fields, "sender");
        const auto receiver = fieldValue(*fields, "smsto");
        const auto text = fieldValue(*fields, "smstext");
        if (!sender || !receiver || !text) {
            refuse(response, 400, "The form lacks the sender, the receiver or the message.", "missing field");
            return;
        }
        const Message message{*sender, *receiver, *text};
        if (const auto refusal = checkMessage(message)) {
            refuse(response, 400, refusal->reason, "invalid");
            return;
        }
        if (const auto wait = m_rateLimiter.take(message.sender)) {
            response.set_header("Retry-After", std::to_string(wait->count()));
            refuse(response,
                   429,
                   "Too many messages from this sender. Try again in " + std::to_string(wait->count()) + " seconds.",
                   "rate limit");
            return;
        }
        const std::string reference = randomHex(8);
        const auto result = m_delivery.deliver(message, reference);
        if (!result.sent) {
            refuse(response, result.status, result.reasonHtml, result.logNote);
            return;
        }
        m_sessions.addResult(id, reference, message.receiver);
        response.status = 303;
        response.set_header("Location", std::string(ResultPath) + "?ref=" + reference);
        response.set_header("Cache-Control", "no-store");
        t_outcome = "sent ref=" + reference + " " + result.logNote;
    });

    m_http->Get(std::string(ResultPath), [this](const httplib::Request &request, httplib::Response &response) {
        const std::string reference = request.get_param_value("ref");
        const auto receiver = reference.empty() ? std::nullopt : m_sessions.result(sessionId(request), reference);
        if (!receiver) {
            answerHtml(response, 404, notFoundPage());
            return;
        }
        answerHtml(response, 200, sentPage(*receiver, reference));
    });

    // Also called for the answers of the handlers above, which already carry their page.
    m_http->set_error_handler([](const httplib::Request &request, httplib::Response &response) {
        if (!response.body.empty())
            return;
        if (response.status == 413) {
            refuse(response, 413, "The request is larger than this gateway accepts.", "too large");
        } else if (response.status == 404 || response.status == 405) {
            answerHtml(response, response.status, notFoundPage());
        } else if (request.method == "POST") {
            refuse(response, response.status, "The gateway could not read the request.", "bad request");
        }
    });

    m_http->set_exception_handler([](const httplib::Request &, httplib::Response &response, const std::exception_ptr &) {
        refuse(response, 500, "The gateway failed. Please try again later.", "internal error");
    });
}

int GatewayServer::bind(const std::string &address, int port)
{
    if (port == 0)
        return m_http->bind_to_any_port(address);
    return m_http->bind_to_port(address, port) ? port : -1;
}

bool GatewayServer::serve()
{
    return m_http->listen_after_bind();
}

void GatewayServer::stop()
{
    m_http->stop();
}

} // namespace koratel::server
