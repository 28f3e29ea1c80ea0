#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace koratel::server {

// HMAC-SHA-256 under the gateway's secret. Every signature names its purpose, so that a value
// signed for one use (a cookie) is never accepted for another (a form).
class Signer final
{
public:
    explicit Signer(std::string secret);

    // 64 hex digits over the purpose and the parts, each part length-prefixed.
    std::string sign(std::string_view purpose, std::initializer_list<std::string_view> parts) const;
    bool verify(std::string_view signature,
                std::string_view purpose,
                std::initializer_list<std::string_view> parts) const;

    // Names the secret without telling it: equal for two signers when their secrets are.
    std::string fingerprint() const;

private:
    std::string m_secret;
};

// The secret of the file at `path` (its first line, at least 32 characters). A file that does not
// exist yet is created, mode 0600, with 32 random bytes in hex; two gateways starting at once end
// up with the same one.
std::optional<std::string> loadOrCreateSecret(const std::string &path, std::string &error);
// Writes `secret` to `path` (mode 0600) unless a file is there already.
bool placeSecret(const std::string &path, const std::string &secret, std::string &error);

} // namespace koratel::server
