/*
 * Answers health and metrics requests on a listener of its own, using libmicrohttpd. start() binds
 * the socket and hands it to the library, whose polling thread then calls Callbacks::handle. That
 * handler asks the two functions given to the constructor for the content, so both run on the
 * library's thread and a slow one holds up the other requests. stop() ends the thread, and the
 * destructor calls it too.
 */
#include "AdminServer.h"

#include "Sockets.h"

#include <microhttpd.h>

#include <unistd.h>

#include <cstring>
#include <utility>

namespace koratel::server {

// Nested in AdminServer to reach its private members, while the header stays free of the library's
// own header.
struct AdminServer::Callbacks
{
    // The library calls this several times for one request: once with the head, again for each
    // piece of a body, and a last time with no data left. The state pointer, null at first, tells
    // the first call from the others.
    static MHD_Result handle(void *self,
                             MHD_Connection *connection,
                             const char *url,
                             const char *method,
                             const char * /*version*/,
                             const char * /*data*/,
                             std::size_t *size,
                             void **state)
    {
        // The first call brings the head; the answer waits for the whole request.
        if (!*state) {
            *state = self;
            return MHD_YES;
        }
        // Setting the size to 0 reports the piece as consumed; a body is read and dropped.
        if (*size != 0) {
            *size = 0;
            return MHD_YES;
        }
        auto &server = *static_cast<AdminServer *>(self);
        // HEAD takes the same path as GET, and the library leaves the body out of the answer.
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        unsigned status = MHD_HTTP_OK;
        std::string body;
        const char *type = "text/plain; charset=utf-8";
        if (std::strcmp(url, "/healthz") == 0 && get) {
            std::string error;
            if (server.m_ready(error)) {
                body = "ready\n";
            } else {
                // The error text from the check stays here; the client gets a fixed sentence.
                status = MHD_HTTP_SERVICE_UNAVAILABLE;
                body = "not ready: the store does not answer\n";
            }
        } else if (std::strcmp(url, "/metrics") == 0 && get) {
            body = server.m_metrics();
            type = "text/plain; version=0.0.4; charset=utf-8";
        } else {
            status = MHD_HTTP_NOT_FOUND;
            body = "not found\n";
        }
        // The body is a local string, so the library must take a copy that outlives this call.
        MHD_Response *response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", type);
        MHD_add_response_header(response, "Cache-Control", "no-store");
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        // Gives up this function's reference only; a queued response is kept by the library until
        // it is sent.
        MHD_destroy_response(response);
        return queued;
    }
};

AdminServer::AdminServer(Ready ready, Metrics metrics)
    : m_ready(std::move(ready))
    , m_metrics(std::move(metrics))
{
}

AdminServer::~AdminServer()
{
    stop();
}

int AdminServer::start(const std::string &address, int port, std::string &error)
{
    const auto bound = listenOn(address, port, 64, error);
    if (!bound)
        return -1;
    m_daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL,
                                0,
                                nullptr,
                                nullptr,
                                &Callbacks::handle,
                                this,
                                MHD_OPTION_LISTEN_SOCKET,
                                bound->fd,
                                MHD_OPTION_CONNECTION_LIMIT,
                                64U,
                                MHD_OPTION_CONNECTION_TIMEOUT,
                                10U,
                                MHD_OPTION_END);
    // Without a daemon the socket still belongs to this function, so it is closed here.
    if (!m_daemon) {
        ::close(bound->fd);
        error = "the admin HTTP server did not start";
        return -1;
    }
    return bound->port;
}

void AdminServer::stop()
{
    if (!m_daemon)
        return;
    // The library closes a listening socket it was given when it stops.
    MHD_stop_daemon(m_daemon);
    // Cleared so that a second stop(), such as the destructor's after an explicit one, does
    // nothing.
    m_daemon = nullptr;
}

} // namespace koratel::server
