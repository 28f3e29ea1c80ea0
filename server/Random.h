#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koratel::server {

// Hex text of `bytes` bytes from the kernel's random source.
std::string randomHex(std::size_t bytes);

// Equality whose time depends on the length only, not on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace koratel::server
