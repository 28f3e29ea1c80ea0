#pragma once

#include <string>
#include <string_view>

namespace koratel::server {

inline constexpr std::string_view GatewayName = "Koratel Reference Gateway";
inline constexpr std::string_view SendPath = "/send-free-sms";
inline constexpr std::string_view ResultPath = "/sms-sent";
// Where Kannel sends its delivery reports.
inline constexpr std::string_view ReportPath = "/kannel-report";
inline constexpr std::string_view TokenField = "csrf_token";

// Escapes the five characters that could end a text or an attribute value.
std::string htmlEscape(std::string_view text);

std::string sendPage(std::string_view token);
std::string sentPage(std::string_view receiver, std::string_view reference);
// reasonHtml is already escaped.
std::string notSentPage(std::string_view reasonHtml);
std::string notFoundPage();

} // namespace koratel::server
