/*
 * Writes the log to standard error, one line a call, and passes the text it is handed through one
 * escaping routine on the way.
 */
#include "AccessLog.h"

#include <cstdio>
#include <ctime>

namespace koratel::server {

namespace {

// A tab becomes \x09 and a UTF-8 e-acute \xc3\xa9. The backslash is escaped as well, so a request
// that spells out "\x0a" cannot be mistaken for an escaped newline.
std::string escaped(std::string_view text, bool keepSpaces)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string field;
    field.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside Hex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && c != '\\') {
            field += c;
        } else if (c == ' ' && keepSpaces) {
            field += c;
        } else {
            field += "\\x";
            field += Hex[byte >> 4];
            field += Hex[byte & 0x0F];
        }
    }
    return field;
}

} // namespace

std::string logField(std::string_view text)
{
    // A dash stands in for an empty field, so that the fields after it keep their positions.
    return text.empty() ? std::string("-") : escaped(text, false);
}

void logRequest(std::string_view client, std::string_view method, std::string_view path, int status, std::string_view outcome)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Fills a local struct, where gmtime() would share one between threads.
    gmtime_r(&now, &utc);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Appended piece by piece: GCC 12 takes `const char * + std::string &&` for an overlapping
    // copy (-Wrestrict) where it is none.
    std::string line(time);
    line.append(" ").append(logField(client)).append(" ").append(logField(method)).append(" ");
    // The outcome comes last because it may hold spaces.
    line.append(logField(path)).append(" ").append(std::to_string(status));
    if (!outcome.empty())
        line.append(" ").append(escaped(outcome, true));
    line += '\n';
    // One write per line: lines of several threads do not interleave.
    std::fputs(line.c_str(), stderr);
}

void logNotice(std::string_view text)
{
    const std::string line = "koratel-gateway: " + escaped(text, true) + "\n";
    std::fputs(line.c_str(), stderr);
}

} // namespace koratel::server
