#pragma once

#include <QString>

#include <optional>

namespace koratel {

// Why a send request was refused, and where the user is sent to mend it.
struct SendRefusal
{
    enum class Box {
        Sender,
        Receiver,
        Message
    };

    Box box;
    QString prompt;
    QString title;
    // The receiver box gets the warning background before it takes the focus.
    bool warnReceiver = false;
};

inline constexpr int NumberLength = 11;

// Blank means nothing but spaces (code 32); tabs and line breaks are not blank.
bool isBlank(const QString &text);

// The checks made before a send, in their order; the first that fails is returned.
std::optional<SendRefusal> checkSendRequest(const QString &sender, const QString &receiver, const QString &message);

} // namespace koratel
