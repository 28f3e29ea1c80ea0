#pragma once

#include "Signer.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace koratel::server {

// The signed values of the site, checked without any store: the session cookie, the form token
// (which carries the form's single-use key) and the result page's signature. Any gateway that
// holds the same secret accepts them, and a restart keeps them valid.
class SiteTokens final
{
public:
    using Clock = std::chrono::system_clock;

    enum class FormCheck {
        Valid,
        Forged,
        Expired
    };
    struct Form
    {
        FormCheck check = FormCheck::Forged;
        std::string key; // when Valid
    };

    SiteTokens(const Signer &signer, Clock::duration formLifetime);

    // "ID.SIGNATURE"
    std::string newSessionCookie() const;
    // The session id of a cookie value that this secret signed.
    std::optional<std::string> sessionOf(std::string_view cookie) const;

    // "KEY.ISSUED.SIGNATURE": a fresh single-use key, bound to the session.
    std::string formToken(std::string_view session, Clock::time_point now = Clock::now()) const;
    Form checkForm(std::string_view session, std::string_view token, Clock::time_point now = Clock::now()) const;

    std::string resultSignature(std::string_view session, std::string_view reference, std::string_view receiver) const;
    bool checkResult(std::string_view session,
                     std::string_view reference,
                     std::string_view receiver,
                     std::string_view signature) const;

    // Of the address at which Kannel reports on one message, so that nobody else can.
    std::string reportSignature(std::string_view messageId) const;
    bool checkReport(std::string_view messageId, std::string_view signature) const;

private:
    const Signer &m_signer;
    Clock::duration m_formLifetime;
};

} // namespace koratel::server
