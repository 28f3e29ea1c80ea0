#pragma once

#include <string>
#include <string_view>

namespace koratel::server {

// A field of a log line as it may be written: bytes outside printable ASCII, the backslash and the
// space become \xHH, so that no request can end a line or forge a field.
std::string logField(std::string_view text);

// One line on standard error: time, client, method, path, status and what the gateway did. Only
// `outcome` may hold spaces; every part is escaped.
void logRequest(std::string_view client, std::string_view method, std::string_view path, int status, std::string_view outcome);

// A line of the gateway's own, escaped the same way.
void logNotice(std::string_view text);

} // namespace koratel::server
