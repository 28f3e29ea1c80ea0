/*
 * Signs values with HMAC-SHA-256 and keeps the secret for it in a file. loadOrCreateSecret() reads
 * an existing file, or lets placeSecret() put a random secret there and then reads the file back.
 * sign() joins the purpose and the parts into one text and hashes it; verify() computes the same
 * signature again and compares.
 */
#include "Signer.h"

#include "Random.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace koratel::server {

namespace {

constexpr std::size_t MinimumSecretLength = 32;

std::string hex(const unsigned char *bytes, unsigned length)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        text += Hex[bytes[i] >> 4];
        text += Hex[bytes[i] & 0x0F];
    }
    return text;
}

bool writeAll(int fd, const std::string &text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Only the first line counts. Trailing blanks and a carriage return go before the length is
// checked, so padding cannot make up the 32 characters.
std::optional<std::string> readSecret(const std::string &path, std::string &error)
{
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the secret file " + path;
        return std::nullopt;
    }
    std::string secret;
    std::getline(file, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t'))
        secret.pop_back();
    if (secret.size() < MinimumSecretLength) {
        error = "the secret in " + path + " is shorter than " + std::to_string(MinimumSecretLength) + " characters";
        return std::nullopt;
    }
    return secret;
}

} // namespace

Signer::Signer(std::string secret)
    : m_secret(std::move(secret))
{
}

std::string Signer::sign(std::string_view purpose, std::initializer_list<std::string_view> parts) const
{
    // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
    std::string data(purpose);
    // For the purpose "form" and the parts "ab" and "c" the signed text is "form", "2:ab" and
    // "1:c", each on its own line.
    for (const auto part : parts) {
        data += '\n';
        data += std::to_string(part.size());
        data += ':';
        data += part;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(),
         m_secret.data(),
         static_cast<int>(m_secret.size()),
         reinterpret_cast<const unsigned char *>(data.data()),
         data.size(),
         mac,
         &length);
    return hex(mac, length);
}

bool Signer::verify(std::string_view signature,
                    std::string_view purpose,
                    std::initializer_list<std::string_view> parts) const
{
    // Compares hex text, and sign() writes lowercase, so a signature in uppercase digits fails.
    return constantTimeEquals(signature, sign(purpose, parts));
}

std::optional<std::string> loadOrCreateSecret(const std::string &path, std::string &error)
{
    struct stat file
    {
    };
    if (::stat(path.c_str(), &file) == 0) {
        if (!S_ISREG(file.st_mode)) {
            error = "the secret file " + path + " is not a regular file";
            return std::nullopt;
        }
        return readSecret(path, error);
    }
    if (!placeSecret(path, randomHex(32), error))
        return std::nullopt;
    // Reads the file rather than returning the generated text, because another process may have
    // placed its own secret first.
    return readSecret(path, error);
}

bool placeSecret(const std::string &path, const std::string &secret, std::string &error)
{
    // Written whole under another name and linked into place: a second gateway never reads half a
    // secret, and the one that loses the race takes the winner's.
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    // O_EXCL refuses a name that already exists, and the mode applies from creation, before any of
    // the secret is written.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create the secret file " + path + ": " + std::strerror(errno);
        return false;
    }
    // The content is synced before the file gets its final name.
    const bool written = writeAll(fd, secret + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        error = "cannot write the secret file " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // link() fails when the target exists, where rename() would replace the secret already in use.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    // Saved at once, because the unlink() below may change errno.
    const int linkError = errno;
    ::unlink(temporary.c_str());
    // EEXIST counts as success: the file is there, though it may hold another secret than the one
    // passed in.
    if (!linked && linkError != EEXIST) {
        error = "cannot create the secret file " + path + ": " + std::strerror(linkError);
        return false;
    }
    return true;
}

std::string Signer::fingerprint() const
{
    // With no parts, the signed text is the purpose alone, so the result depends only on the
    // secret.
    return sign("secret fingerprint", {});
}

} // namespace koratel::server
