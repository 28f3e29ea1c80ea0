/*
 * Draws random bytes from the kernel as lowercase hex text and compares two texts without stopping
 * at the first difference.
 */
#include "Random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace koratel::server {

std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes) {
        const auto got = getrandom(raw.data() + filled, bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random source");
        }
        // getrandom() may deliver fewer bytes than asked, so the next round fills only the rest.
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (const char c : raw) {
        // A negative char would give a negative index into Hex; byte 0xA7 becomes "a7".
        const auto byte = static_cast<unsigned char>(c);
        hex += Hex[byte >> 4];
        hex += Hex[byte & 0x0F];
    }
    return hex;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace koratel::server
