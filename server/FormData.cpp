/*
 * Takes apart the form bodies, cookies and content types of requests, and encodes text for use in
 * a query. Form bodies are split at their separators first and decoded afterwards, so an escaped
 * "&" or "=" stays part of its field. The functions share no state: they read views of the
 * caller's text and return copies. A missing or malformed item comes back as an empty optional.
 */
#include "FormData.h"

namespace koratel::server {

namespace {

// Takes either case and gives 0 to 15, or -1 for anything else.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one name or value; a single bad escape fails the whole of it.
std::optional<std::string> decodeComponent(std::string_view encoded)
{
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // Both digits must be there: "%4" fails, since 0 + 2 is not below its length of 2,
            // while "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= encoded.size())
                return std::nullopt;
            const int high = hexValue(encoded[i + 1]);
            const int low = hexValue(encoded[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            // Steps over the two digits; the loop's own increment passes the last of them.
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

// Cuts spaces and tabs by narrowing the view, so the result lives only as long as the caller's
// text.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<FormFields> parseFormBody(std::string_view body)
{
    FormFields fields;
    while (!body.empty()) {
        const auto end = body.find('&');
        const auto pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        // Stray separators are tolerated: "a=1&&b=2&" gives two fields.
        if (pair.empty())
            continue;
        // The first "=" splits the pair, so "a=b=c" has the value "b=c". A pair without one
        // becomes a field with an empty value.
        const auto equals = pair.find('=');
        auto name = decodeComponent(pair.substr(0, equals));
        auto value = decodeComponent(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

// Fields keep the order of the body, so of two with the same name the earlier one counts.
std::optional<std::string> fieldValue(const FormFields &fields, std::string_view name)
{
    for (const auto &[fieldName, value] : fields) {
        if (fieldName == name)
            return value;
    }
    return std::nullopt;
}

// Names are compared with regard to case and the first match wins. The value is returned as sent:
// no percent decoding, and quotes stay.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name)
{
    while (!cookieHeader.empty()) {
        const auto end = cookieHeader.find(';');
        const auto pair = trimmed(cookieHeader.substr(0, end));
        cookieHeader = end == std::string_view::npos ? std::string_view() : cookieHeader.substr(end + 1);
        const auto equals = pair.find('=');
        // A piece without "=" is passed over, not taken for a cookie with an empty value.
        if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name)
            return std::string(trimmed(pair.substr(equals + 1)));
    }
    return std::nullopt;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    // Room for the worst case, where each byte becomes three.
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += Hex[byte >> 4];
            encoded += Hex[byte & 0x0F];
        }
    }
    return encoded;
}

bool isFormMediaType(std::string_view contentType)
{
    constexpr std::string_view Form = "application/x-www-form-urlencoded";
    // Without a ";" find() returns npos, and substr() then takes the whole text.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    // Equal lengths keep Form[i] in range in the loop below.
    if (type.size() != Form.size())
        return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const char c = type[i];
        // Lowers ASCII letters by hand, so the comparison does not depend on the locale.
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != Form[i])
            return false;
    }
    return true;
}

} // namespace koratel::server
