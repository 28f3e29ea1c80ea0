/*
 * Takes a posted form from its checks to a stored message and the redirect to its result page. The
 * checks answer at once; after them the connection is suspended, and a work item looks up the
 * form's key, joins a post of that form already under way, or takes a rate-limit slot and stores.
 * The store's callback then answers the waiting posts and the first one through finish(). m_racing
 * and m_storing are shared between threads, each under its own mutex.
 */
#include "GatewayServer.h"

#include "AccessLog.h"
#include "FormData.h"
#include "GatewayServerRequest.h"
#include "Html.h"
#include "HttpExchange.h"
#include "MessageRules.h"
#include "Random.h"
#include "Sockets.h"

#include <microhttpd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace koratel::server {

// Returns without waiting for the store: a form refused by the checks has its answer queued here,
// any other leaves its connection suspended until finish() resumes it.
int GatewayServer::submit(MHD_Connection *connection, Request &request)
{
    const auto answer = [&](Answer given) {
        request.state = Request::State::Answered;
        return queue(connection, request.status, request.outcome, std::move(given));
    };
    if (!isFormMediaType(header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return answer(refusal(415, "The form must be sent as application/x-www-form-urlencoded.", "content type"));
    const auto fields = parseFormBody(request.body);
    if (!fields)
        return answer(refusal(400, "The form data is malformed.", "malformed form"));
    const auto session = m_tokens.sessionOf(header(connection, MHD_COOKIE_KIND, SessionCookie));
    if (!session) {
        return answer(refusal(403,
                              "Your session has expired or your browser does not keep cookies. Open the send page "
                              "again and send the message from there.",
                              "no session"));
    }
    const auto token = fieldValue(*fields, TokenField);
    const auto form = token ? m_tokens.checkForm(*session, *token) : SiteTokens::Form{};
    if (form.check == SiteTokens::FormCheck::Expired) {
        return answer(refusal(403,
                              "This form has expired. Open the send page again and send the message from there.",
                              "expired form"));
    }
    if (form.check != SiteTokens::FormCheck::Valid) {
        return answer(refusal(403,
                              "The form was not issued to this browser session. Open the send page again and send "
                              "the message from there.",
                              "bad token"));
    }
    const auto sender = fieldValue(*fields, "sender");
    const auto receiver = fieldValue(*fields, "smsto");
    const auto text = fieldValue(*fields, "smstext");
    if (!sender || !receiver || !text)
        return answer(refusal(400, "The form lacks the sender, the receiver or the message.", "missing field"));
    Submission submission{{*sender, *receiver, *text}, form.key, randomHex(8)};
    if (const auto refused = checkMessage(submission.message))
        return answer(refusal(400, refused->reason, "invalid"));
    // Frees the body's memory for the time of the wait, which clear() need not do; the submission
    // carries what is needed from here on.
    std::string().swap(request.body);

    // State and suspension both come before the post: the work may finish at once, and a later
    // write here would overwrite Delivered, or a resume would come ahead of its suspend.
    request.state = Request::State::Delivering;
    MHD_suspend_connection(connection);
    const bool posted = m_work.post([this, connection, &request, sessionId = *session, submission = std::move(submission)] {
        // A form posted before is answered from the store at once, whatever became of its message.
        std::string error;
        if (const auto earlier = m_store.find(submission.formKey, error))
            return finish(connection, request, sentAnswer(sessionId, *earlier, true));
        // No message and no error means that the form is new; an error leaves that unknown, so
        // nothing is stored.
        if (!error.empty())
            return finish(connection, request, notStored(error));
        // A post of a form whose first post is still being stored (a double click) waits for that
        // one's answer and takes no rate-limit slot of its own.
        {
            const std::lock_guard lock(m_racingMutex);
            // The entry marks the form as under way even while its list is empty. Each path below
            // must call answerRacing(), which removes it, or later posts of the form would wait
            // for ever.
            const auto [racing, first] = m_racing.try_emplace(submission.formKey);
            if (!first) {
                racing->second.push_back({connection, &request, sessionId});
                return;
            }
        }
        const std::string address = addressKey(request.client);
        const std::string sessionKey = "session " + sessionId;
        if (const auto wait = takeRate(address, sessionKey)) {
            Answer limited = refusal(429,
                                     "Too many messages from this browser or network. Try again in "
                                         + std::to_string(wait->count()) + " seconds.",
                                     "rate limit");
            limited.headers.emplace_back("Retry-After", std::to_string(wait->count()));
            // Goes before finish(), which takes the answer by move.
            answerRacing(submission.formKey, nullptr, limited);
            return finish(connection, request, std::move(limited));
        }
        {
            // Counted before store() is called, so that the callback's decrement cannot come first
            // and wrap the count. The lock is released before the call because the callback takes
            // it too.
            const std::lock_guard lock(m_storingMutex);
            ++m_storing;
        }
        // The callback may run after this work item has returned, so it holds copies of the
        // submission and the rate keys. The request is held by reference and must live until
        // finish().
        m_store.store(submission, m_forwarder != nullptr, [=, this, &request](const StoreResult &stored) {
            if (!stored.ok) {
                Answer failed = notStored(stored.error);
                answerRacing(submission.formKey, nullptr, failed);
                finish(connection, request, std::move(failed));
            } else {
                // A post that raced another of the same form (on another gateway) takes no slot of
                // its own.
                if (stored.replay)
                    giveBackRate(address, sessionKey);
                else if (m_forwarder)
                    m_forwarder->wake();
                answerRacing(submission.formKey, &stored.message, {});
                finish(connection, request, sentAnswer(sessionId, stored.message, stored.replay));
            }
            // Comes last, so that a count of zero means the answers were handed over. Notifying
            // under the lock keeps a waiter from going on before notify_all() is done.
            const std::lock_guard lock(m_storingMutex);
            --m_storing;
            m_stored.notify_all();
        });
    });
    // The connection is already suspended, so this refusal too must go through finish() to have it
    // resumed.
    if (!posted)
        finish(connection, request, refusal(503, "The gateway is stopping. Please try again in a moment.", "stopping"));
    return 1;
}

// The signature covers the receiver as stored, before percent-encoding. With reference ab12 and id
// 7, a first post has the outcome "sent ref=ab12 id=7 stored", while a replay has "replayed
// ref=ab12 id=7" followed by the message's state.
Answer GatewayServer::sentAnswer(const std::string &sessionId, const StoredMessage &stored, bool replay) const
{
    Answer result = redirect(std::string(ResultPath) + "?ref=" + stored.reference + "&to="
                             + percentEncode(stored.message.receiver) + "&sig="
                             + m_tokens.resultSignature(sessionId, stored.reference, stored.message.receiver));
    result.outcome = (replay ? "replayed ref=" : "sent ref=") + stored.reference + " id=" + std::to_string(stored.id)
        + (replay ? std::string(" ") + stateName(stored.state) : std::string(" stored"));
    return result;
}

void GatewayServer::answerRacing(const std::string &formKey, const StoredMessage *stored, const Answer &otherwise)
{
    std::vector<RacingPost> racing;
    {
        const std::lock_guard lock(m_racingMutex);
        const auto found = m_racing.find(formKey);
        if (found == m_racing.end())
            return;
        // Taken and erased under one lock, so no post can join a list already read. The answers
        // are given after the lock is released, so posts of other forms are not held up.
        racing = std::move(found->second);
        m_racing.erase(found);
    }
    for (const RacingPost &post : racing)
        finish(post.connection, *post.request, stored ? sentAnswer(post.sessionId, *stored, true) : otherwise);
}

// No value means that the message may go on; a value is the time to wait. When the shared limit is
// absent, not above zero or gave no answer, m_rateLimiter decides.
std::optional<std::chrono::seconds> GatewayServer::takeRate(const std::string &address, const std::string &session)
{
    if (SharedRateLimits *shared = m_store.sharedRateLimits(); shared && m_limits.rateLimit > 0) {
        auto answer = shared->take({address, session}, m_limits.rateLimit, std::chrono::minutes(1));
        if (answer.answered)
            return answer.wait;
        // The store will refuse the message anyway when it is down; when only the count failed,
        // this gateway's own limit stands in.
        logNotice("shared rate limit unavailable: " + answer.error);
    }
    return m_rateLimiter.take({address, session});
}

void GatewayServer::giveBackRate(const std::string &address, const std::string &session)
{
    // A replay is known only once the store answered, so the count it undoes was the store's.
    if (SharedRateLimits *shared = m_store.sharedRateLimits(); shared && m_limits.rateLimit > 0)
        shared->giveBack({address, session});
    else
        m_rateLimiter.giveBack({address, session});
}

} // namespace koratel::server
