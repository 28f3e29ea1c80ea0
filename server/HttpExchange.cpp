/*
 * Stands between the server and libmicrohttpd. Request values are read into plain strings, with an
 * empty one for what is absent, and answers are built as Answer values that hold nothing of the
 * library's. They can therefore be made on a delivery thread, and queue() turns them into a
 * response.
 */
#include "HttpExchange.h"

#include "Html.h"
#include "Sockets.h"

#include <strings.h>

#include <cstring>

namespace koratel::server {

namespace {

constexpr const char *HtmlType = "text/html; charset=utf-8";

} // namespace

Answer page(int status, std::string html)
{
    Answer answer;
    answer.status = status;
    answer.html = std::move(html);
    return answer;
}

// The reason is for the visitor and the outcome for the server's own record: "rate limit" becomes
// "refused: rate limit".
Answer refusal(int status, const std::string &reasonHtml, std::string outcome)
{
    Answer answer = page(status, notSentPage(reasonHtml));
    answer.outcome = "refused: " + std::move(outcome);
    return answer;
}

// The store's error goes into the outcome only; the visitor sees a general text.
Answer notStored(const std::string &error)
{
    return refusal(503, "The gateway could not store the message. Please try again later.", "store error: " + error);
}

// Status 303 makes the browser fetch the location with GET, so reloading the result page does not
// post the form again.
Answer redirect(std::string location)
{
    Answer answer;
    answer.status = 303;
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

std::string clientAddress(MHD_Connection *connection)
{
    const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? addressText(info->client_addr) : std::string();
}

std::string header(MHD_Connection *connection, MHD_ValueKind kind, const char *name)
{
    const char *value = MHD_lookup_connection_value(connection, kind, name);
    return value ? value : std::string();
}

std::string originForm(std::string target)
{
    const auto scheme = target.find("://");
    if (scheme == std::string::npos || target.find('/') < scheme)
        return target;
    const auto path = target.find('/', scheme + 3);
    return path == std::string::npos ? std::string("/") : target.substr(path);
}


// Finds requests whose end could be read in more than one way, or that lack a required Host; no
// value means that none of these faults was found.
std::optional<FramingFault> framingFault(MHD_Connection *connection, const char *version)
{
    struct Seen
    {
        std::vector<std::string> lengths;
        std::vector<std::string> codings;
        bool host = false;
    } seen;
    MHD_get_connection_values(
        connection,
        MHD_HEADER_KIND,
        [](void *context, MHD_ValueKind, const char *key, const char *value) {
            auto &found = *static_cast<Seen *>(context);
            const std::string name = key ? key : "";
            if (strcasecmp(name.c_str(), MHD_HTTP_HEADER_CONTENT_LENGTH) == 0)
                found.lengths.emplace_back(value ? value : "");
            else if (strcasecmp(name.c_str(), MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0)
                found.codings.emplace_back(value ? value : "");
            else if (strcasecmp(name.c_str(), MHD_HTTP_HEADER_HOST) == 0)
                found.host = true;
            // Goes on to the next header, so that repeated ones are all collected.
            return MHD_YES;
        },
        &seen);
    if (!seen.codings.empty() && !seen.lengths.empty())
        return FramingFault{400, "The request has both a length and a transfer coding."};
    // Lengths are compared as text: "5" twice passes, "5" with "05" does not.
    for (const auto &length : seen.lengths) {
        if (length != seen.lengths.front())
            return FramingFault{400, "The request has two different lengths."};
    }
    for (const auto &coding : seen.codings) {
        if (strcasecmp(coding.c_str(), "chunked") != 0)
            return FramingFault{501, "The request's transfer coding is not supported."};
    }
    // A request in HTTP/1.0 may leave Host out.
    if (version && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0 && !seen.host)
        return FramingFault{400, "The request has no Host header."};
    return std::nullopt;
}

bool queue(MHD_Connection *connection, int &status, std::string &outcome, Answer answer)
{
    // The library sends after this function has returned and the answer is gone, so it must have
    // its own copy of the page.
    MHD_Response *response = MHD_create_response_from_buffer(answer.html.size(), answer.html.data(), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return false;
    MHD_add_response_header(response, "Cache-Control", "no-store");
    if (!answer.html.empty()) {
        MHD_add_response_header(response, "Content-Type", HtmlType);
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
    }
    for (const auto &[name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const bool queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response) == MHD_YES;
    // Gives up this function's reference only; a queued response is kept by the library until it
    // is sent.
    MHD_destroy_response(response);
    status = answer.status;
    // An outcome set earlier is kept.
    if (outcome.empty())
        outcome = std::move(answer.outcome);
    return queued;
}

} // namespace koratel::server
