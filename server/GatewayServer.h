#pragma once

#include "GatewayMetrics.h"
#include "HeadWatch.h"
#include "KannelForwarder.h"
#include "MessageStore.h"
#include "RateLimiter.h"
#include "ServerLimits.h"
#include "SiteTokens.h"
#include "WorkQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace koratel::server {

struct Answer;

// The gateway's web site (the send page, the form submission and the result pages) on an
// event-driven HTTP core: a slow or hostile client holds one bounded connection, never a thread.
// Sends run on threads of their own while their connection waits, so a slow backend delays only
// its own sends.
class GatewayServer final
{
public:
    using Limits = ServerLimits;

    // With a forwarder, stored messages are handed on to Kannel and its reports taken; without,
    // they stay in the store.
    GatewayServer(MessageStore &store, KannelForwarder *forwarder, const Signer &signer, const Limits &limits);
    ~GatewayServer();
    GatewayServer(const GatewayServer &) = delete;
    GatewayServer &operator=(const GatewayServer &) = delete;

    // The port bound (the free one picked for port 0), or -1 with `error` set.
    int bind(const std::string &address, int port, std::string &error);
    // Starts serving in the background; false, with `error` set, when that failed.
    bool start(std::string &error);
    // Stops taking connections, answers the sends under way, and ends.
    void stop();

    GatewayMetrics &metrics() { return m_metrics; }

private:
    struct Request;
    friend struct ServerCallbacks;

    int handle(MHD_Connection *connection,
               const char *url,
               const char *method,
               const char *version,
               const char *data,
               std::size_t *size,
               void **state);
    int route(MHD_Connection *connection, Request &request);
    int receive(MHD_Connection *connection, Request &request, const char *data, std::size_t *size);
    int submit(MHD_Connection *connection, Request &request);
    int report(MHD_Connection *connection, Request &request);
    // The answer of a request that waited on the store; resumes its connection.
    void finish(MHD_Connection *connection, Request &request, Answer answer);
    // The store's limits when it shares them with other gateways, this process's own otherwise.
    std::optional<std::chrono::seconds> takeRate(const std::string &address, const std::string &session);
    void giveBackRate(const std::string &address, const std::string &session);
    // The result page's redirect for a stored message, signed for the session that posted it.
    Answer sentAnswer(const std::string &sessionId, const StoredMessage &stored, bool replay) const;
    // Answers the posts that waited on the first post of formKey: from the stored message, or with
    // otherwise when it was not stored.
    void answerRacing(const std::string &formKey, const StoredMessage *stored, const Answer &otherwise);

    MessageStore &m_store;
    KannelForwarder *m_forwarder;
    SiteTokens m_tokens;
    Limits m_limits;
    RateLimiter m_rateLimiter;
    GatewayMetrics m_metrics;
    WorkQueue m_work;
    // Requests whose store write is under way: stop() waits for their answers.
    std::mutex m_storingMutex;
    std::condition_variable m_stored;
    std::size_t m_storing = 0;
    // Posts of a form whose first post is being stored, by the form's key.
    struct RacingPost
    {
        MHD_Connection *connection;
        Request *request;
        std::string sessionId;
    };
    std::mutex m_racingMutex;
    std::unordered_map<std::string, std::vector<RacingPost>> m_racing;
    std::unique_ptr<HeadWatch> m_heads;
    int m_listener = -1;
    MHD_Daemon *m_daemon = nullptr;
};

} // namespace koratel::server
