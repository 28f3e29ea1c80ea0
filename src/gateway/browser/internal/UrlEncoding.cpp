/*
 * Turns characters into the escaped bytes of a URL and back. inSet decides which characters a part
 * of the URL must escape, and both appendPercentEncoded and appendQuery go by it, the first per
 * character in UTF-8, the second per byte of the page's encoding. The append functions add to the
 * caller's buffer and leave what it holds alone.
 */
#include "gateway/browser/internal/UrlParsing.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/Charset.h"

#include <QString>

namespace koratel::urlparsing {

namespace {

void appendEscapedByte(QByteArray &out, unsigned char b)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
}

} // namespace

bool inSet(char32_t c, EncodeSet set)
{
    // Controls, DEL and everything beyond ASCII are escaped in every set, so the cases below list
    // printable ASCII only. None lists '%', so an escape already in the input, such as "%41",
    // passes unchanged.
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        // The range from '[' to '^' also takes in the backslash and ']'.
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}'
            || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// The lead byte tells the length and each further byte carries six bits: U+20AC gives E2 82 AC.
void appendUtf8(QByteArray &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void appendPercentEncoded(QByteArray &out, char32_t c, EncodeSet set)
{
    // What is not in the set lies between 0x20 and 0x7E, so it fits one char.
    if (!inSet(c, set)) {
        out += char(c);
        return;
    }
    QByteArray bytes;
    appendUtf8(bytes, c);
    for (char b : bytes)
        appendEscapedByte(out, static_cast<unsigned char>(b));
}

// The query in a page's own encoding, through one encoder; a character the encoding lacks goes as
// an escaped "&#N;".
void appendQuery(QByteArray &out, const std::u32string &text, const QByteArray &encoding, EncodeSet set)
{
    // The name is compared exactly; any other spelling goes through the encoder.
    if (encoding.isEmpty() || encoding == "UTF-8") {
        for (char32_t c : text)
            appendPercentEncoded(out, c, set);
        return;
    }
    // Not QString::fromUcs4, which takes a leading U+FEFF for a byte order mark and drops it.
    QString utf16;
    utf16.reserve(qsizetype(text.size()));
    for (char32_t c : text)
        utf16.append(QStringView(QChar::fromUcs4(c)));
    const charset::Encoded encoded = charset::encodeOrFail(utf16, encoding);
    // Counts the encoded bytes already written, so each call of appendBytes goes on where the last
    // one stopped. The offsets in unencodable refer to encoded.bytes and have to ascend.
    qsizetype done = 0;
    const auto appendBytes = [&](qsizetype end) {
        for (; done < end; ++done) {
            const auto byte = static_cast<unsigned char>(encoded.bytes[done]);
            if (inSet(byte, set))
                appendEscapedByte(out, byte);
            else
                out += char(byte);
        }
    };
    for (const auto &[offset, c] : encoded.unencodable) {
        appendBytes(offset);
        // Written already escaped, since a bare '&' would pass inSet and read as a separator
        // between fields. U+20AC, where the encoding lacks it, becomes "%26%238364%3B".
        out += "%26%23";
        out += QByteArray::number(static_cast<uint>(c));
        out += "%3B";
    }
    // Writes what follows the last unencodable character, or the whole text when there was none.
    appendBytes(encoded.bytes.size());
}

QByteArray percentDecode(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is kept as it is, so "%4" and "%zz" survive.
        // Decoding is a single pass: "%2541" gives "%41", not "A".
        if (in[i] == '%' && i + 2 < in.size() && ascii::isHexDigit(char32_t(in[i + 1])) && ascii::isHexDigit(char32_t(in[i + 2]))) {
            out += char(ascii::hexDigitValue(char32_t(in[i + 1])) * 16 + ascii::hexDigitValue(char32_t(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}


} // namespace koratel::urlparsing
