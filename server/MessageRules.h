#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace koratel::server {

inline constexpr std::size_t NumberLength = 11;
inline constexpr std::size_t MaxTextLength = 125;

struct Message
{
    std::string sender;
    std::string receiver;
    std::string text; // UTF-8, line breaks as received
};

// Why a submitted message was refused, in words for the person who sent it; HTML-ready (anything
// echoed from the request is escaped).
struct Refusal
{
    std::string reason;
};

bool isValidUtf8(std::string_view text);

// Length as the sending program's message box counts it: UTF-16 code units, with every line break
// (CR LF, or a lone CR or LF, which a form submission turns into CR LF) counted as two.
// Expects valid UTF-8.
std::size_t messageLength(std::string_view text);

// Blank: nothing but spaces, as the sending program judges it; tabs and line breaks are text.
bool isBlankText(std::string_view text);

bool isPhoneNumber(std::string_view number);

// The first rule that the message breaks, checked in the form's order: sender, receiver, text.
std::optional<Refusal> checkMessage(const Message &message);

} // namespace koratel::server
