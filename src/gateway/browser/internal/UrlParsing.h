#pragma once

// The parts of the URL parser that Url.cpp leaves to others: percent-encoding (UrlEncoding.cpp) and
// the host parser (UrlHost.cpp). Internal to the engine.

#include "gateway/browser/Result.h"

#include <QByteArray>

#include <string>

namespace koratel::urlparsing {

// Past the end of the input.
inline constexpr char32_t kEof = 0xFFFFFFFF;

enum class EncodeSet {
    C0,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo
};

// Whether c is percent-encoded in set.
bool inSet(char32_t c, EncodeSet set);
void appendUtf8(QByteArray &out, char32_t c);
void appendPercentEncoded(QByteArray &out, char32_t c, EncodeSet set);
// The query in a page's own encoding, through one encoder; a character the encoding lacks goes as an
// escaped "&#N;".
void appendQuery(QByteArray &out, const std::u32string &text, const QByteArray &encoding, EncodeSet set);
QByteArray percentDecode(const QByteArray &in);

// A domain in ASCII, a dotted IPv4 address or "[v6]", as the address will carry it.
Result<QByteArray> parseHost(const std::u32string &input);

} // namespace koratel::urlparsing
