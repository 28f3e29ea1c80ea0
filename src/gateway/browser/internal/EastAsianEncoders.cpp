/*
 * Encodes text one code point at a time into the East Asian encodings, following the Encoding
 * standard. The constructor picks the encoding by name, and put() sends each code point to the
 * method for it, which finds the character's pointer in an index table and splits that number into
 * lead and trail bytes. Only ISO-2022-JP carries state between calls, changed by escape sequences,
 * so finish() must follow the last put().
 */
#include "gateway/browser/internal/EastAsianEncoders.h"

#include "gateway/browser/internal/EncodingIndexes.h"

#include <algorithm>

namespace koratel::charset {

namespace {

// Needs index.codePoints in ascending order, with pointers parallel to it. Comparing as char32_t
// keeps a large code point from being cut to a narrower entry type and matching the wrong entry.
template <typename CodePoint>
std::optional<unsigned> pointerFor(const indexes::Index<CodePoint> &index, char32_t codePoint)
{
    const auto it = std::lower_bound(index.codePoints.begin(), index.codePoints.end(), codePoint,
                                     [](CodePoint entry, char32_t wanted) { return char32_t(entry) < wanted; });
    if (it == index.codePoints.end() || char32_t(*it) != codePoint)
        return std::nullopt;
    return index.pointers[std::size_t(it - index.codePoints.begin())];
}

unsigned gb18030RangesPointer(char32_t codePoint)
{
    if (codePoint == 0xE7C7)
        return 7457;
    const auto &ranges = indexes::gb18030Ranges;
    // The first range starts at U+0080, below every code point that reaches here.
    const auto it = std::upper_bound(ranges.codePoints.begin(), ranges.codePoints.end(), codePoint) - 1;
    const std::size_t i = std::size_t(it - ranges.codePoints.begin());
    // The last range that starts at or below the code point holds it, and pointers run on one by
    // one within a range.
    return ranges.pointers[i] + (codePoint - *it);
}

void appendTwo(QByteArray &out, unsigned lead, unsigned trail)
{
    out += char(lead);
    out += char(trail);
}

} // namespace

StandardEncoder::StandardEncoder(const QByteArray &encoding)
{
    if (encoding == "ISO-2022-JP")
        m_kind = Kind::Iso2022Jp;
    else if (encoding == "Shift_JIS")
        m_kind = Kind::ShiftJis;
    else if (encoding == "EUC-JP")
        m_kind = Kind::EucJp;
    else if (encoding == "Big5")
        m_kind = Kind::Big5;
    else if (encoding == "GBK")
        m_kind = Kind::Gbk;
    else if (encoding == "gb18030")
        m_kind = Kind::Gb18030;
}

std::optional<char32_t> StandardEncoder::put(char32_t codePoint, QByteArray &out)
{
    switch (m_kind) {
    case Kind::Iso2022Jp:
        return putIso2022Jp(codePoint, out);
    case Kind::ShiftJis:
    case Kind::EucJp:
        return putJis(codePoint, out);
    case Kind::Gbk:
    case Kind::Gb18030:
        return putGb18030(codePoint, out);
    case Kind::Big5:
        if (codePoint < 0x80) {
            out += char(codePoint);
            return std::nullopt;
        }
        if (const auto pointer = pointerFor(indexes::big5, codePoint)) {
            // A lead byte has 157 trails, in two runs: 0x40 to 0x7E and 0xA1 to 0xFE. Trail 0x3E
            // gives 0x7E, and 0x3F jumps to 0xA1.
            const unsigned trail = *pointer % 157;
            appendTwo(out, *pointer / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
            return std::nullopt;
        }
        return codePoint;
    case Kind::None:
        break;
    }
    return codePoint;
}

void StandardEncoder::finish(QByteArray &out)
{
    if (m_kind == Kind::Iso2022Jp && m_state != State::Ascii) {
        out += "\x1B(B";
        m_state = State::Ascii;
    }
}

std::optional<char32_t> StandardEncoder::putIso2022Jp(char32_t codePoint, QByteArray &out)
{
    const bool ascii = codePoint < 0x80;
    // Shift out, shift in and escape. In the Jis0208 state they first take the ASCII branch below,
    // which writes the escape and calls again, and are refused there.
    if (m_state != State::Jis0208 && (codePoint == 0x0E || codePoint == 0x0F || codePoint == 0x1B))
        return U'\uFFFD';
    if (m_state == State::Ascii && ascii) {
        out += char(codePoint);
        return std::nullopt;
    }
    // Roman is ASCII except that 0x5C is the yen sign and 0x7E the overline, so a backslash or
    // tilde has to go back to ASCII first.
    if (m_state == State::Roman
        && ((ascii && codePoint != 0x5C && codePoint != 0x7E) || codePoint == 0xA5 || codePoint == 0x203E)) {
        out += char(codePoint == 0xA5 ? 0x5C : codePoint == 0x203E ? 0x7E
                                                                   : codePoint);
        return std::nullopt;
    }
    if (ascii) {
        out += "\x1B(B";
        m_state = State::Ascii;
        // One level deep at most: the new state either writes the code point or refuses it.
        return putIso2022Jp(codePoint, out);
    }
    if (codePoint == 0xA5 || codePoint == 0x203E) {
        out += "\x1B(J";
        m_state = State::Roman;
        return putIso2022Jp(codePoint, out);
    }
    char32_t wide = codePoint;
    // The minus sign is looked up as the fullwidth hyphen-minus, and halfwidth katakana through a
    // table of replacements, as this encoding has no halfwidth form. The caller's own code point
    // is still the one reported on failure.
    if (wide == 0x2212)
        wide = 0xFF0D;
    if (wide >= 0xFF61 && wide <= 0xFF9F)
        wide = indexes::iso2022jpKatakana[wide - 0xFF61];
    const auto pointer = pointerFor(indexes::jis0208, wide);
    if (!pointer) {
        // What follows the reference is read as ASCII.
        finish(out);
        return codePoint;
    }
    if (m_state != State::Jis0208) {
        out += "\x1B$B";
        m_state = State::Jis0208;
    }
    // A grid of 94 by 94 from 0x21: pointer 283 is row 3, cell 1, which gives 0x24 0x22.
    appendTwo(out, *pointer / 94 + 0x21, *pointer % 94 + 0x21);
    return std::nullopt;
}

std::optional<char32_t> StandardEncoder::putJis(char32_t codePoint, QByteArray &out) const
{
    const bool shiftJis = m_kind == Kind::ShiftJis;
    if (codePoint < 0x80 || (shiftJis && codePoint == 0x80)) {
        out += char(codePoint);
        return std::nullopt;
    }
    if (codePoint == 0xA5 || codePoint == 0x203E) {
        out += codePoint == 0xA5 ? '\x5C' : '\x7E';
        return std::nullopt;
    }
    if (codePoint >= 0xFF61 && codePoint <= 0xFF9F) {
        // Halfwidth katakana become 0xA1 to 0xDF, one byte in Shift_JIS; EUC-JP puts 0x8E before
        // it.
        if (!shiftJis)
            out += '\x8E';
        out += char(codePoint - 0xFF61 + 0xA1);
        return std::nullopt;
    }
    const char32_t wide = codePoint == 0x2212 ? 0xFF0D : codePoint;
    std::optional<unsigned> pointer;
    // Where both tables list a character, the Shift_JIS pointer wins.
    if (shiftJis)
        pointer = pointerFor(indexes::shiftJis, wide);
    if (!pointer)
        pointer = pointerFor(indexes::jis0208, wide);
    if (!pointer)
        return codePoint;
    if (!shiftJis) {
        appendTwo(out, *pointer / 94 + 0xA1, *pointer % 94 + 0xA1);
        return std::nullopt;
    }
    const unsigned lead = *pointer / 188;
    const unsigned trail = *pointer % 188;
    // Leads run from 0x81 to 0x9F and go on at 0xE0, leaving out the single-byte katakana: 0x1E
    // gives 0x9F, 0x1F gives 0xE0. Trails skip 0x7F: 0x3E gives 0x7E, 0x3F gives 0x80.
    appendTwo(out, lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
    return std::nullopt;
}

std::optional<char32_t> StandardEncoder::putGb18030(char32_t codePoint, QByteArray &out) const
{
    if (codePoint < 0x80) {
        out += char(codePoint);
        return std::nullopt;
    }
    // Its old byte pair reads as U+3000 in the index, which leaves it none.
    if (codePoint == 0xE5E5)
        return codePoint;
    if (m_kind == Kind::Gbk && codePoint == 0x20AC) {
        out += '\x80';
        return std::nullopt;
    }
    if (const auto pointer = pointerFor(indexes::gb18030, codePoint)) {
        const unsigned trail = *pointer % 190;
        appendTwo(out, *pointer / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
        return std::nullopt;
    }
    // GBK has no four-byte form, so what the two-byte index lacks is reported.
    if (m_kind == Kind::Gbk)
        return codePoint;
    unsigned pointer = gb18030RangesPointer(codePoint);
    // Four digits of base 126, 10, 126 and 10, the odd ones from 0x81 and the even ones from 0x30.
    // Pointer 7457 splits into 0, 5, 115 and 7, which gives 81 35 F4 37.
    const unsigned byte1 = pointer / (10 * 126 * 10);
    pointer %= 10 * 126 * 10;
    const unsigned byte2 = pointer / (10 * 126);
    pointer %= 10 * 126;
    appendTwo(out, byte1 + 0x81, byte2 + 0x30);
    appendTwo(out, pointer / 10 + 0x81, pointer % 10 + 0x30);
    return std::nullopt;
}

} // namespace koratel::charset
