/*
 * Serves the gateway's pages over libmicrohttpd and carries each request through a state machine
 * kept in its Request. The library calls handle several times for one request: with the head, with
 * parts of a body, and with size 0 once the request is whole. Work that has to wait suspends the
 * connection; finish stores the answer and resumes it, and the next call to handle queues that
 * answer. bind must come before start, and stop waits for the work under way before it ends the
 * daemon.
 */
#include "GatewayServer.h"

#include "AccessLog.h"
#include "GatewayServerRequest.h"
#include "Html.h"
#include "HttpExchange.h"
#include "ProxyAddress.h"
#include "Sockets.h"

#include <microhttpd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <utility>
#include <vector>

namespace koratel::server {

namespace {

// In bytes, 1 MiB: how much of an unwanted body is read and dropped before the connection is cut.
constexpr std::size_t DiscardLimit = 1 << 20;

// Every X-Forwarded-For header of the request, in order, as one list.
std::string forwardedFor(MHD_Connection *connection)
{
    std::string hops;
    MHD_get_connection_values(
        connection,
        MHD_HEADER_KIND,
        [](void *list, MHD_ValueKind, const char *name, const char *value) {
            // Header names compare without case, and the library may pass a null value.
            if (strcasecmp(name, "X-Forwarded-For") == 0 && value) {
                auto &joined = *static_cast<std::string *>(list);
                joined += std::string(joined.empty() ? "" : ",") + value;
            }
            // MHD_YES asks for the next header, so repeated ones are joined: "a" and then "b, c"
            // give "a,b, c".
            return MHD_YES;
        },
        &hops);
    return hops;
}

void logHttpLibrary(void *, const char *format, va_list arguments)
{
    char text[512];
    // A longer message is cut to 511 characters and stays terminated.
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    logNotice("http: " + line);
}

} // namespace

// The C callbacks that start registers; each gets its GatewayServer back from the self pointer
// given there.
struct ServerCallbacks
{
    static MHD_Result handle(void *self,
                             MHD_Connection *connection,
                             const char *url,
                             const char *method,
                             const char *version,
                             const char *uploadData,
                             std::size_t *uploadSize,
                             void **state)
    {
        // Zero from the server's handle becomes MHD_NO, on which the library closes the
        // connection.
        return static_cast<GatewayServer *>(self)->handle(connection, url, method, version, uploadData, uploadSize, state)
                != 0
            ? MHD_YES
            : MHD_NO;
    }

    // Runs when a request ends, well or badly, and frees the Request that handle allocated.
    static void completed(void *self, MHD_Connection *connection, void **state, MHD_RequestTerminationCode reason)
    {
        // A kept-alive connection waits for its next request's head from now on.
        static_cast<GatewayServer *>(self)->m_heads->headStarted(connection, -1);
        auto *request = static_cast<GatewayServer::Request *>(*state);
        if (!request)
            return;
        // Counts the bare outcome; the note on how the connection ended goes into a copy for the
        // log, so it cannot alter a refusal's reason.
        if (request->method == MHD_HTTP_METHOD_POST && request->path == SendPath)
            static_cast<GatewayServer *>(self)->m_metrics.countOutcome(request->outcome);
        std::string outcome = request->outcome;
        if (reason != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
            static constexpr const char *Reasons[] = {"", "with an error", "timed out", "at shutdown", "read error",
                                                      "client gone"};
            // The termination code is the index into Reasons: a timeout after "refused: too large"
            // is logged as "refused: too large; connection ended timed out". A code past the table
            // adds no cause.
            const auto index = static_cast<std::size_t>(reason);
            outcome += std::string(outcome.empty() ? "" : "; ") + "connection ended "
                + (index < std::size(Reasons) ? Reasons[index] : "");
        }
        logRequest(request->client, request->method, request->path, request->status, outcome);
        delete request;
        *state = nullptr;
    }

    // The library calls this both when a connection opens and when it closes.
    static void connected(void *self, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code)
    {
        HeadWatch &heads = *static_cast<GatewayServer *>(self)->m_heads;
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            heads.closed(connection);
            return;
        }
        const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            return;
        // Small answers go out at once, not after the client's delayed acknowledgement.
        int yes = 1;
        setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        heads.headStarted(connection, info->connect_fd);
    }
};


// The forwarder may be null; route then answers the report path with 404.
GatewayServer::GatewayServer(MessageStore &store, KannelForwarder *forwarder, const Signer &signer, const Limits &limits)
    : m_store(store)
    , m_forwarder(forwarder)
    , m_tokens(signer, limits.formLifetime)
    , m_limits(limits)
    , m_rateLimiter(limits.rateLimit)
    , m_work(limits.deliveryThreads)
{
}

GatewayServer::~GatewayServer()
{
    // The daemon has to be gone before its listening socket is closed.
    stop();
    if (m_listener >= 0)
        ::close(m_listener);
}

// Returns the port really bound, which matters when 0 asked for a free one, or -1 on failure.
int GatewayServer::bind(const std::string &address, int port, std::string &error)
{
    const auto bound = listenOn(address, port, m_limits.listenBacklog, error);
    if (!bound)
        return -1;
    m_listener = bound->fd;
    return bound->port;
}

bool GatewayServer::start(std::string &error)
{
    if (m_listener < 0) {
        error = "not bound";
        return false;
    }
    // Made before the daemon, because the callbacks use it from the first connection on.
    m_heads = std::make_unique<HeadWatch>(std::chrono::seconds(m_limits.headTimeoutSeconds), m_limits.maxConnections);
    // MHD_suspend_connection works only on a daemon started with MHD_ALLOW_SUSPEND_RESUME.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME
        | MHD_USE_ERROR_LOG;
    // The port 0 is unused, since a bound socket is passed as an option. The options are variadic:
    // the logger and the two notify options take a function and its pointer, the others one value,
    // and MHD_OPTION_END must close the list. The logger stands first so that messages about later
    // options reach it too.
    m_daemon = MHD_start_daemon(flags,
                                0,
                                nullptr,
                                nullptr,
                                &ServerCallbacks::handle,
                                this,
                                MHD_OPTION_EXTERNAL_LOGGER,
                                &logHttpLibrary,
                                this,
                                MHD_OPTION_LISTEN_SOCKET,
                                m_listener,
                                MHD_OPTION_THREAD_POOL_SIZE,
                                std::max(m_limits.threads, 1U),
                                MHD_OPTION_CONNECTION_LIMIT,
                                m_limits.maxConnections,
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                m_limits.maxConnectionsPerAddress,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                                m_limits.connectionMemoryBytes,
                                MHD_OPTION_CONNECTION_TIMEOUT,
                                m_limits.idleTimeoutSeconds,
                                MHD_OPTION_NOTIFY_COMPLETED,
                                &ServerCallbacks::completed,
                                this,
                                MHD_OPTION_NOTIFY_CONNECTION,
                                &ServerCallbacks::connected,
                                this,
                                MHD_OPTION_END);
    if (!m_daemon) {
        error = "the HTTP server did not start";
        return false;
    }
    return true;
}

// A second call, or one without a started daemon, does nothing; the destructor relies on this.
void GatewayServer::stop()
{
    if (!m_daemon)
        return;
    // New connections are no longer accepted while open ones go on. The listening socket is left
    // to the caller, which is why the destructor closes it.
    MHD_quiesce_daemon(m_daemon);
    // Every send under way is answered and its connection resumed before the daemon goes.
    m_work.finish();
    // m_storing counts the reports whose callback has yet to end. Each holds a suspended
    // connection, which must be resumed while the daemon still exists.
    std::unique_lock lock(m_storingMutex);
    m_stored.wait(lock, [this] { return m_storing == 0; });
    lock.unlock();
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

// Nonzero lets the request go on and 0 cuts the connection. What the calls for one request share
// hangs on *state.
int GatewayServer::handle(MHD_Connection *connection,
                          const char *url,
                          const char *method,
                          const char *version,
                          const char *data,
                          std::size_t *size,
                          void **state)
{
    using State = Request::State;
    // Null marks the first call, when the head has arrived and no body has been passed on.
    auto *request = static_cast<Request *>(*state);
    if (!request) {
        m_heads->headDone(connection);
        request = new Request;
        request->method = method;
        request->path = originForm(url);
        request->client = clientAddress(connection);
        // Without configured proxies X-Forwarded-For is ignored, as a client could write anything
        // into it.
        if (!m_limits.trustedProxies.empty())
            request->client = forwardedClient(request->client, forwardedFor(connection), m_limits.trustedProxies);
        *state = request;
        if (const auto fault = framingFault(connection, version)) {
            // Answered before the body, which the library then never reads: the connection closes.
            request->state = State::Answered;
            Answer refused = refusal(fault->status, fault->reason, "framing: " + fault->reason);
            refused.headers.emplace_back("Connection", "close");
            return queue(connection, request->status, request->outcome, std::move(refused));
        }
        if (request->method != MHD_HTTP_METHOD_POST || request->path != SendPath)
            return 1;
        // Known too large before a byte of the body: nothing of it is kept.
        const std::string length = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A length too big for size_t sets error and counts as too large. A missing one, as with a
        // chunked body, passes here and is capped by receive.
        std::size_t declared = 0;
        const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
        if (!length.empty() && (error != std::errc() || declared > m_limits.maxRequestBytes))
            request->state = State::Discarding;
        return 1;
    }
    // The state is loaded atomically because finish may set it from another thread.
    switch (request->state.load()) {
    // Whatever body still arrives after the answer is marked as consumed and dropped.
    case State::Answered:
        *size = 0;
        return 1;
    case State::Delivering:
        return 1;
    // finish has resumed the connection. The answer is moved out, so the state changes first and
    // it is queued just once.
    case State::Delivered:
        request->state = State::Answered;
        return queue(connection, request->status, request->outcome, std::move(request->answer));
    case State::Receiving:
    case State::Discarding:
        break;
    }
    // Answered on the second call, when the request is whole: an answer queued earlier makes the
    // library close the connection.
    if (request->method != MHD_HTTP_METHOD_POST || request->path != SendPath) {
        // A body on another route is read and dropped first: the library refuses an answer queued
        // while the body is still arriving.
        if (*size != 0) {
            // Exactly DiscardLimit bytes are still tolerated; one more cuts the connection without
            // an answer.
            request->discarded += *size;
            *size = 0;
            if (request->discarded <= DiscardLimit)
                return 1;
            request->state = State::Answered;
            return 0;
        }
        return route(connection, *request);
    }
    // Noted before receive, which sets *size to 0 for a part it keeps; a later test of *size would
    // take that for the end of the request.
    const bool bodyPart = *size != 0;
    if (bodyPart)
        receive(connection, *request, data, size);
    // Reached by a declared length over the cap or by receive finding the body too long.
    if (request->state == State::Discarding) {
        // Set before any return, so that the log and the refusal count name the cause even when
        // the connection is cut unanswered.
        request->status = 413;
        request->outcome = "refused: too large";
        if (bodyPart) {
            // The rest of a body over the cap is read and dropped, so that the client, still
            // sending, gets the answer rather than a reset; past DiscardLimit the connection is cut.
            request->discarded += *size;
            *size = 0;
            if (request->discarded <= DiscardLimit)
                return 1;
            request->state = State::Answered;
            return 0;
        }
        request->state = State::Answered;
        return queue(connection,
                     request->status,
                     request->outcome,
                     refusal(413, "The request is larger than this gateway accepts.", "too large"));
    }
    if (bodyPart)
        return 1;
    return submit(connection, *request);
}

// A part that is kept sets *size to 0. One over the cap leaves *size as it is, so that handle can
// add it to the discarded bytes.
int GatewayServer::receive(MHD_Connection *, Request &request, const char *data, std::size_t *size)
{
    // A body of exactly the cap is kept: with a cap of 1000 and 900 bytes held, a part of 100 fits
    // and one of 101 does not.
    if (request.state == Request::State::Discarding || request.body.size() + *size > m_limits.maxRequestBytes) {
        request.state = Request::State::Discarding;
        // Swapping with an empty string frees the memory, where clear would keep the capacity.
        std::string().swap(request.body);
        return 1;
    }
    request.body.append(data, *size);
    *size = 0;
    return 1;
}

// Picks the answer for everything but a post of the send form. The state becomes Answered up
// front; report moves it on to Delivering when it has to wait for the store.
int GatewayServer::route(MHD_Connection *connection, Request &request)
{
    request.state = Request::State::Answered;
    // HEAD takes the same path as GET; the library leaves the body out of its answer.
    const bool get = request.method == MHD_HTTP_METHOD_GET || request.method == MHD_HTTP_METHOD_HEAD;
    const auto answer = [&](Answer given) { return queue(connection, request.status, request.outcome, std::move(given)); };
    if (request.path == "/" && get)
        return answer(redirect(std::string(SendPath)));
    if (request.path == SendPath && get) {
        const std::string cookie = header(connection, MHD_COOKIE_KIND, SessionCookie);
        auto session = m_tokens.sessionOf(cookie);
        Answer sendForm;
        if (!session) {
            const std::string fresh = m_tokens.newSessionCookie();
            // The session is the cookie's part before the first dot, so the form token belongs to
            // the session that the browser gets in this same answer.
            session = fresh.substr(0, fresh.find('.'));
            sendForm.headers.emplace_back("Set-Cookie",
                                          std::string(SessionCookie) + "=" + fresh + "; Path=/; HttpOnly; SameSite=Strict");
        }
        sendForm.html = sendPage(m_tokens.formToken(*session));
        return answer(std::move(sendForm));
    }
    if (request.path == ResultPath && get) {
        // A missing session, an empty reference and a failed signature get the same 404 as an
        // unknown path, so the answer does not tell them apart.
        const auto session = m_tokens.sessionOf(header(connection, MHD_COOKIE_KIND, SessionCookie));
        const std::string reference = header(connection, MHD_GET_ARGUMENT_KIND, "ref");
        const std::string receiver = header(connection, MHD_GET_ARGUMENT_KIND, "to");
        const std::string signature = header(connection, MHD_GET_ARGUMENT_KIND, "sig");
        // The result belongs to the browser session that sent it.
        if (!session || reference.empty() || !m_tokens.checkResult(*session, reference, receiver, signature))
            return answer(page(404, notFoundPage()));
        return answer(page(200, sentPage(receiver, reference)));
    }
    if (request.path == ReportPath && get && m_forwarder)
        return report(connection, request);
    // A known path with the wrong method gets 405, which HTTP requires to carry Allow. The report
    // path is not among these: other methods on it get 404.
    if (request.path == "/" || request.path == SendPath || request.path == ResultPath) {
        Answer notAllowed = page(405, notFoundPage());
        notAllowed.headers.emplace_back("Allow", request.path == SendPath ? "GET, HEAD, POST" : "GET, HEAD");
        return answer(std::move(notAllowed));
    }
    return answer(page(404, notFoundPage()));
}

// Answers a delivery report with 204, at once or after the store has recorded it.
int GatewayServer::report(MHD_Connection *connection, Request &request)
{
    const std::string id = header(connection, MHD_GET_ARGUMENT_KIND, "id");
    const std::string type = header(connection, MHD_GET_ARGUMENT_KIND, "type");
    long long messageId = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), messageId);
    // The whole id must be a number: for "12x" parsing stops before the x and end shows it. The
    // signature is checked over the id as text, after it has parsed.
    if (id.empty() || error != std::errc() || end != id.data() + id.size()
        || !m_tokens.checkReport(id, header(connection, MHD_GET_ARGUMENT_KIND, "sig")))
        return queue(connection, request.status, request.outcome, page(404, notFoundPage()));
    // Kannel's report types: 1 delivered to the phone, 2 not delivered; others are not final.
    const DeliveryReport report = type == "1" ? DeliveryReport::Delivered
        : type == "2"                         ? DeliveryReport::Failed
                                              : DeliveryReport::None;
    Answer noted;
    noted.status = 204;
    noted.outcome = "report id=" + id + " type=" + type;
    // A report that is not final changes nothing in the store, so it is acknowledged without
    // suspending.
    if (report == DeliveryReport::None)
        return queue(connection, request.status, request.outcome, std::move(noted));
    // State and suspension come before the store gets the report: its callback may run on another
    // thread at once, and setting Delivering later would overwrite its Delivered.
    request.state = Request::State::Delivering;
    MHD_suspend_connection(connection);
    {
        // Raised before the hand-over, so that stop cannot see zero while a callback is still due.
        const std::lock_guard lock(m_storingMutex);
        ++m_storing;
    }
    // The callback keeps references to the connection and the Request; both last while the
    // connection is suspended.
    m_store.recordReport(messageId, report, [this, connection, &request, noted = std::move(noted)](bool ok) mutable {
        noted.outcome += ok ? " recorded" : "";
        finish(connection, request, ok ? std::move(noted) : refusal(503, "The report could not be recorded.", "report not recorded"));
        // Lowered only after finish has resumed the connection, so stop cannot end the daemon in
        // between. From here on only the server's members are used, as the Request may already be
        // deleted. Notifying under the lock keeps stop from returning, and the server from being
        // destroyed, before notify_all is done.
        const std::lock_guard lock(m_storingMutex);
        --m_storing;
        m_stored.notify_all();
    });
    return 1;
}

// The order matters: the answer must be in place before Delivered announces it, and both before
// the resume, after which a library thread may queue the answer and delete the Request.
void GatewayServer::finish(MHD_Connection *connection, Request &request, Answer answer)
{
    request.answer = std::move(answer);
    request.state = Request::State::Delivered;
    MHD_resume_connection(connection);
}


} // namespace koratel::server
