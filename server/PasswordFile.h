#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace koratel::server {

// A password kept in a file of its own: its first line, without a Windows line end. On failure,
// nothing, and `error` names the file as `what` ("password file").
std::optional<std::string> readPasswordFile(const std::string &path, std::string_view what, std::string &error);

} // namespace koratel::server
