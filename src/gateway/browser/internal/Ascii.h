#pragma once

// The ASCII rules of the web's formats: whitespace, digits and letters. Internal to the engine.

#include <QString>
#include <QStringView>

#include <limits>

namespace koratel::ascii {

constexpr bool isWhitespace(char16_t c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' ';
}
constexpr bool isWhitespace(char c)
{
    return isWhitespace(static_cast<char16_t>(static_cast<unsigned char>(c)));
}
inline bool isWhitespace(QChar c) { return isWhitespace(c.unicode()); }

constexpr bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
constexpr bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool isDigit(QChar c) { return isDigit(c.unicode()); }

constexpr bool isHexDigit(char32_t c) { return isDigit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
// What a hexadecimal digit is worth; c must be one.
constexpr int hexDigitValue(char32_t c)
{
    return isDigit(c) ? int(c - U'0') : (c >= U'a' ? int(c - U'a' + 10) : int(c - U'A' + 10));
}

constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char32_t toLower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Only A to Z lowered: QString::toLower() also turns a Kelvin sign into a "k".
inline QString toLower(QStringView text)
{
    QString out = text.toString();
    for (QChar &c : out) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return out;
}

// A web keyword's match: ASCII case-insensitive and untrimmed (Qt::CaseInsensitive takes a long s
// for an "s"). keyword is in lower case.
inline bool equalsIgnoringCase(QStringView text, QStringView keyword)
{
    if (text.size() != keyword.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if ((c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c) != keyword[i].unicode())
            return false;
    }
    return true;
}

// The rules for parsing non-negative integers: leading whitespace, an optional "+", then as many
// digits as follow ("2x" is 2). -1 when there are none, or for a negative number.
inline int parseNonNegativeInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && isWhitespace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size() || !isDigit(text[i]))
        return -1;
    qint64 value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        if (value > std::numeric_limits<int>::max())
            return -1;
    }
    return negative && value != 0 ? -1 : int(value);
}

// Leading and trailing ASCII whitespace removed; QString::trimmed() also takes other spaces.
inline QString trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhitespace(text[begin]))
        ++begin;
    while (end > begin && isWhitespace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

} // namespace koratel::ascii
