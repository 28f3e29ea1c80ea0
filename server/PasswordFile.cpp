/*
 * Reads a password from the first line of a file; an empty file gives an empty password, and only
 * a failed open counts as an error.
 */
#include "PasswordFile.h"

#include <fstream>

namespace koratel::server {

std::optional<std::string> readPasswordFile(const std::string &path, std::string_view what, std::string &error)
{
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the " + std::string(what) + " " + path;
        return std::nullopt;
    }
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

} // namespace koratel::server
