/*
 * Issues and checks the signed values of the site without storing them. A cookie or form token is
 * split at its dots, its shape is checked, and then its signature is computed again from the parts
 * and compared. The form token, result and report differ in what they sign, and the purposes keep
 * one kind from passing as another. The methods change no member, so the outcome rests on the
 * arguments, the secret and the form lifetime.
 */
#include "SiteTokens.h"

#include "Random.h"

#include <charconv>
#include <vector>

namespace koratel::server {

namespace {

// Changing one of these texts invalidates every signature already issued for that purpose.
constexpr std::string_view SessionPurpose = "session";
constexpr std::string_view FormPurpose = "form";
constexpr std::string_view ResultPurpose = "result";
constexpr std::string_view ReportPurpose = "delivery report";
// A form issued by a gateway whose clock is a little ahead is still good.
constexpr auto ClockSkew = std::chrono::minutes(5);

// Keeps empty parts: "a..b" gives three and an empty text gives one, so the result is never empty.
// The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

bool isHex(std::string_view text, std::size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

// Keeps a reference to the signer, which must outlive this object.
SiteTokens::SiteTokens(const Signer &signer, Clock::duration formLifetime)
    : m_signer(signer)
    , m_formLifetime(formLifetime)
{
}

std::string SiteTokens::newSessionCookie() const
{
    const std::string id = randomHex(16);
    return id + "." + m_signer.sign(SessionPurpose, {id});
}

std::optional<std::string> SiteTokens::sessionOf(std::string_view cookie) const
{
    const auto parts = split(cookie, '.');
    // The 32 digits match the 16 bytes of newSessionCookie(). The count is checked first, as
    // parts[1] may not exist.
    if (parts.size() != 2 || !isHex(parts[0], 32) || !m_signer.verify(parts[1], SessionPurpose, {parts[0]}))
        return std::nullopt;
    return std::string(parts[0]);
}

std::string SiteTokens::formToken(std::string_view session, Clock::time_point now) const
{
    const std::string key = randomHex(16);
    const std::string issued = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    // The session is signed but not written into the token, so checkForm() must be given the same
    // session again.
    return key + "." + issued + "." + m_signer.sign(FormPurpose, {session, key, issued});
}

SiteTokens::Form SiteTokens::checkForm(std::string_view session, std::string_view token, Clock::time_point now) const
{
    const auto parts = split(token, '.');
    // An empty Form means Forged, its default; a token of another session ends here too.
    if (parts.size() != 3 || !isHex(parts[0], 32) || !m_signer.verify(parts[2], FormPurpose, {session, parts[0], parts[1]}))
        return {};
    long long issued = 0;
    const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), issued);
    // The whole part must be a number; "12x" stops early and is refused.
    if (error != std::errc() || end != parts[1].data() + parts[1].size())
        return {};
    const auto issuedAt = Clock::time_point(std::chrono::seconds(issued));
    // With a lifetime of 24 hours, a form aged exactly 24 hours still passes. One issued 4 minutes
    // in the future passes, one issued 6 minutes ahead is Expired.
    if (now - issuedAt > m_formLifetime || issuedAt - now > ClockSkew)
        return {FormCheck::Expired, {}};
    // No record of used keys is kept here, so refusing a second use falls to the caller.
    return {FormCheck::Valid, std::string(parts[0])};
}

std::string SiteTokens::resultSignature(std::string_view session,
                                        std::string_view reference,
                                        std::string_view receiver) const
{
    return m_signer.sign(ResultPurpose, {session, reference, receiver});
}

bool SiteTokens::checkResult(std::string_view session,
                             std::string_view reference,
                             std::string_view receiver,
                             std::string_view signature) const
{
    return m_signer.verify(signature, ResultPurpose, {session, reference, receiver});
}

std::string SiteTokens::reportSignature(std::string_view messageId) const
{
    return m_signer.sign(ReportPurpose, {messageId});
}

bool SiteTokens::checkReport(std::string_view messageId, std::string_view signature) const
{
    return m_signer.verify(signature, ReportPurpose, {messageId});
}

} // namespace koratel::server
