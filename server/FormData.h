#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koratel::server {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes an application/x-www-form-urlencoded body ("+" is a space). Nothing on a malformed
// percent escape.
std::optional<FormFields> parseFormBody(std::string_view body);

// The first value of a field, or nothing when the field is absent.
std::optional<std::string> fieldValue(const FormFields &fields, std::string_view name);

// The value of one cookie from a Cookie request header.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

// Whether a Content-Type names application/x-www-form-urlencoded: the type and subtype compared
// without regard to case, parameters allowed.
bool isFormMediaType(std::string_view contentType);

// Percent-encodes everything but the unreserved characters, so "+" and space survive a query.
std::string percentEncode(std::string_view text);

} // namespace koratel::server
