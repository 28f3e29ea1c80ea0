/*
 * Decides whether a submitted message may be accepted and words the refusal when it may not.
 * checkMessage() stops at the first rule broken, and the order matters: the text is checked as
 * UTF-8 before messageLength() counts it, because that count looks only at byte patterns and means
 * nothing for malformed input.
 */
#include "MessageRules.h"

#include "Html.h"

#include <algorithm>

namespace koratel::server {

namespace {

// A short excerpt of what was typed, quoted for the refusal page, or nothing when it is too odd to show.
std::string quoted(std::string_view value)
{
    // Empty input would show bare quotation marks, and bytes that are not UTF-8 would spoil the
    // page. The limit of 40 is in bytes, not characters.
    if (value.empty() || value.size() > 40 || !isValidUtf8(value))
        return {};
    return " (\xE2\x80\x9C" + htmlEscape(value) + "\xE2\x80\x9D)";
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only begin overlong forms, so leaving them out here spares two-byte
        // sequences the later check.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last byte needed: a lone 0xC3 gives 0 + 1 >= 1 and fails
        // before anything past the end is read.
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000)
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

std::size_t messageLength(std::string_view text)
{
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r') {
            length += 2;
            // Skipping the LF of a pair makes CR LF count two, not four.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (byte == '\n') {
            length += 2;
        } else if ((byte & 0xC0) == 0x80) {
            // continuation byte: counted with its lead byte
        } else if (byte >= 0xF0) {
            length += 2; // outside the Basic Multilingual Plane: a surrogate pair
        } else {
            length += 1;
        }
    }
    return length;
}

bool isBlankText(std::string_view text)
{
    // all_of is true for an empty range, so an empty text is blank too.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

bool isPhoneNumber(std::string_view number)
{
    return number.size() == NumberLength
        && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Refusal> checkMessage(const Message &message)
{
    if (!isPhoneNumber(message.sender))
        return Refusal{"The sender number" + quoted(message.sender) + " must be exactly 11 digits."};
    if (!isPhoneNumber(message.receiver))
        return Refusal{"The receiver number" + quoted(message.receiver) + " must be exactly 11 digits."};
    if (!isValidUtf8(message.text))
        return Refusal{"The message is not valid UTF-8 text."};
    if (isBlankText(message.text))
        return Refusal{"The message is blank."};
    // Exactly 125 units pass; 63 characters that need surrogate pairs make 126 and are refused.
    if (const auto length = messageLength(message.text); length > MaxTextLength)
        return Refusal{"The message is " + std::to_string(length) + " characters long; at most "
                       + std::to_string(MaxTextLength) + " are allowed (a line break counts as two)."};
    return std::nullopt;
}

} // namespace koratel::server
