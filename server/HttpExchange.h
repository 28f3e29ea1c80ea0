#pragma once

#include <microhttpd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koratel::server {

// One answer, made wherever a request ends and queued on its connection's thread.
struct Answer
{
    int status = 200;
    std::string html; // empty: no body
    std::vector<std::pair<std::string, std::string>> headers;
    std::string outcome; // for the log
};

Answer page(int status, std::string html);
// The "SMS Not Sent" page with its reason (HTML-ready); the outcome is logged as refused.
Answer refusal(int status, const std::string &reasonHtml, std::string outcome);
Answer notStored(const std::string &error);
Answer redirect(std::string location);
// Queues the answer on the connection; `status` and (unless set before) `outcome` take its own.
bool queue(MHD_Connection *connection, int &status, std::string &outcome, Answer answer);

std::string clientAddress(MHD_Connection *connection);
// A value of the request, empty when it has none.
std::string header(MHD_Connection *connection, MHD_ValueKind kind, const char *name);

// The path of an absolute-form target ("http://host/path"), which a client must send to a proxy
// and a server must accept; other targets as they are.
std::string originForm(std::string target);

struct FramingFault
{
    int status;
    std::string reason;
};

// What RFC 9112 tells a server to refuse in a request's framing, before reading its body: a length
// and a transfer coding together, lengths that disagree, a coding other than chunked, and HTTP/1.1
// without a Host.
std::optional<FramingFault> framingFault(MHD_Connection *connection, const char *version);

} // namespace koratel::server
