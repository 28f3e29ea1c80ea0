/*
 * Decides whether a message may be sent, returning the first problem found or nullopt when there
 * is none. It looks at blanks and lengths, not at whether the numbers are digits.
 */
#include "entry/SendChecks.h"

#include <algorithm>

namespace koratel {

bool isBlank(const QString &text)
{
    // True for an empty text as well, since all_of holds for an empty range.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c == u' '; });
}

std::optional<SendRefusal> checkSendRequest(const QString &sender, const QString &receiver, const QString &message)
{
    using Box = SendRefusal::Box;
    const QString invalidNumber = QStringLiteral("Invalid Number");
    const QString example = QStringLiteral("\r\n\r\nExample: 03001234567");

    // Blankness is tested before length, so eleven spaces count as a missing number, not a valid
    // one.
    if (isBlank(sender))
        return SendRefusal{Box::Sender, QStringLiteral("Please specify From number first !"), invalidNumber};
    if (sender.size() != NumberLength)
        return SendRefusal{Box::Sender, QStringLiteral("From number must be 11 characters long !") + example,
                           invalidNumber};
    if (isBlank(receiver))
        return SendRefusal{Box::Receiver, QStringLiteral("Please specify Receiver number first !"), invalidNumber};
    if (receiver.size() != NumberLength)
        return SendRefusal{Box::Receiver, QStringLiteral("Receiver number must be 11 characters long !") + example,
                           invalidNumber, true};
    if (isBlank(message))
        return SendRefusal{Box::Message, QStringLiteral("Message can not be left blank !"), QStringLiteral("OOps")};
    return std::nullopt;
}

} // namespace koratel
