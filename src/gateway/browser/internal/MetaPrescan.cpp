/*
 * Looks for the encoding that a page declares in a meta element, reading raw bytes before any
 * decoding. prescan() walks the first 1024 bytes, steps over comments and other tags, and reads
 * each meta tag's attributes through nextAttribute(), which lowercases names and values. A charset
 * attribute is looked up directly, a content attribute through charsetFromMetaContent(). An empty
 * result means that no usable declaration was found. The functions share a position that moves
 * forward, and where nextAttribute() leaves it tells a finished tag from input that ran out.
 */
#include "gateway/browser/internal/Charset.h"

#include "gateway/browser/internal/Ascii.h"

#include <QList>

#include <string_view>

namespace koratel::charset {

namespace {

// Just the bytes are lowercased, so lowerWord must be lowercase already. A word that would run
// past the end does not match.
bool startsWithNoCase(QByteArrayView bytes, qsizetype pos, std::string_view lowerWord)
{
    if (pos + qsizetype(lowerWord.size()) > bytes.size())
        return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i) {
        if (ascii::toLower(bytes[pos + qsizetype(i)]) != lowerWord[i])
            return false;
    }
    return true;
}


// The charset that a meta element's content attribute names, as the HTML standard extracts it.
QByteArray charsetFromMetaContent(QByteArrayView content)
{
    qsizetype pos = 0;
    for (;;) {
        qsizetype found = -1;
        // 7 is the length of "charset". A hit without "=" behind it is passed over and the search
        // goes on from there: in "charset charset=utf-8" the second one counts.
        for (qsizetype i = pos; i + 7 <= content.size(); ++i) {
            if (startsWithNoCase(content, i, "charset")) {
                found = i;
                break;
            }
        }
        if (found < 0)
            return {};
        pos = found + 7;
        while (pos < content.size() && ascii::isWhitespace(content[pos]))
            ++pos;
        if (pos < content.size() && content[pos] == '=')
            break;
    }
    ++pos;
    while (pos < content.size() && ascii::isWhitespace(content[pos]))
        ++pos;
    if (pos >= content.size())
        return {};
    const char first = content[pos];
    if (first == '"' || first == '\'') {
        // A quote that is not closed makes the whole declaration void, rather than taking the rest
        // as the label.
        const qsizetype close = content.indexOf(first, pos + 1);
        if (close < 0)
            return {};
        return encodingForLabel(content.sliced(pos + 1, close - pos - 1));
    }
    // An unquoted label ends at whitespace or a semicolon: "text/html; charset=utf-8; x" gives
    // "utf-8".
    qsizetype end = pos;
    while (end < content.size() && !ascii::isWhitespace(content[end]) && content[end] != ';')
        ++end;
    return encodingForLabel(content.sliced(pos, end - pos));
}

struct Attribute
{
    QByteArray name;
    QByteArray value;
};

// The prescan's "get an attribute": false when the tag ends (or the input does).
bool nextAttribute(QByteArrayView in, qsizetype &pos, Attribute &attr)
{
    const qsizetype n = in.size();
    while (pos < n && (ascii::isWhitespace(in[pos]) || in[pos] == '/'))
        ++pos;
    // On false, pos is on the ">" or at the end of the input; callers compare it with the size to
    // tell the two apart.
    if (pos >= n || in[pos] == '>')
        return false;
    attr.name.clear();
    attr.value.clear();
    for (;;) {
        if (pos >= n)
            return false;
        const char c = in[pos];
        // An "=" ends the name only once there is one; a leading "=" becomes the name's first
        // character.
        if (c == '=' && !attr.name.isEmpty()) {
            ++pos;
            break;
        }
        if (ascii::isWhitespace(c)) {
            while (pos < n && ascii::isWhitespace(in[pos]))
                ++pos;
            if (pos >= n)
                return false;
            // A name followed by whitespace and no "=" is an attribute without a value; pos is
            // already at the next one.
            if (in[pos] != '=')
                return true;
            ++pos;
            break;
        }
        // The "/" or ">" is left in place for the next call, which skips the one and stops at the
        // other.
        if (c == '/' || c == '>')
            return true;
        attr.name += ascii::toLower(c);
        ++pos;
    }
    while (pos < n && ascii::isWhitespace(in[pos]))
        ++pos;
    if (pos >= n)
        return false;
    const char c = in[pos];
    if (c == '"' || c == '\'') {
        for (++pos; pos < n; ++pos) {
            if (in[pos] == c) {
                ++pos;
                return true;
            }
            attr.value += ascii::toLower(in[pos]);
        }
        return false;
    }
    if (c == '>')
        return true;
    // A "/" does not end an unquoted value, so a value such as text/html stays whole.
    for (; pos < n; ++pos) {
        if (ascii::isWhitespace(in[pos]) || in[pos] == '>')
            return true;
        attr.value += ascii::toLower(in[pos]);
    }
    return false;
}

} // namespace

QByteArray prescan(QByteArrayView bytes)
{
    const QByteArrayView in = bytes.first(std::min<qsizetype>(bytes.size(), 1024));
    const qsizetype n = in.size();
    qsizetype pos = 0;
    Attribute attr;
    while (pos < n) {
        if (startsWithNoCase(in, pos, "<!--")) {
            // The search starts at the dashes of the opening, so "<!-->" is a complete comment.
            const qsizetype close = in.indexOf("-->", pos + 2);
            if (close < 0)
                return {};
            pos = close + 3;
            continue;
        }
        // The byte after the name is checked so that a longer name such as "<metadata" is left to
        // the general tag branch.
        if (startsWithNoCase(in, pos, "<meta") && pos + 5 < n
            && (ascii::isWhitespace(in[pos + 5]) || in[pos + 5] == '/')) {
            pos += 6;
            QList<QByteArray> seen;
            bool gotPragma = false;
            // Becomes 1 when the charset came from content, which counts only beside
            // http-equiv="content-type", and 0 when it came from a charset attribute, which stands
            // alone.
            int needPragma = -1; // unknown
            QByteArray charset;
            while (nextAttribute(in, pos, attr)) {
                // The first attribute of a name wins; repeats are read but ignored.
                if (seen.contains(attr.name))
                    continue;
                seen.append(attr.name);
                if (attr.name == "http-equiv") {
                    if (attr.value == "content-type")
                        gotPragma = true;
                } else if (attr.name == "content") {
                    if (charset.isEmpty()) {
                        charset = charsetFromMetaContent(attr.value);
                        if (!charset.isEmpty())
                            needPragma = 1;
                    }
                } else if (attr.name == "charset") {
                    charset = encodingForLabel(attr.value);
                    needPragma = 0;
                }
            }
            // The tag was cut off by the end of the input, so what was gathered from it is not
            // used.
            if (pos >= n)
                return {};
            if (needPragma == -1 || (needPragma == 1 && !gotPragma) || charset.isEmpty()) {
                ++pos;
                continue;
            }
            // The declaration was readable as single bytes, so the page cannot be in UTF-16; the
            // HTML standard takes UTF-8 instead.
            if (charset == "UTF-16LE" || charset == "UTF-16BE")
                return QByteArrayLiteral("UTF-8");
            if (charset == "x-user-defined")
                return QByteArrayLiteral("windows-1252");
            return charset;
        }
        if (in[pos] == '<' && pos + 1 < n
            && (ascii::isAlpha(in[pos + 1]) || (in[pos + 1] == '/' && pos + 2 < n && ascii::isAlpha(in[pos + 2])))) {
            while (pos < n && !ascii::isWhitespace(in[pos]) && in[pos] != '>')
                ++pos;
            // The attributes are read just to find the tag's real end: in <a title="<meta
            // charset=x>"> the quoted text must not pass for a tag or end this one.
            while (nextAttribute(in, pos, attr)) {
            }
            if (pos >= n)
                return {};
            ++pos;
            continue;
        }
        // Must come after the comment and tag branches, which share these openings. What is left,
        // such as a doctype, ends at the first ">".
        if (in[pos] == '<' && pos + 1 < n && (in[pos + 1] == '!' || in[pos + 1] == '/' || in[pos + 1] == '?')) {
            const qsizetype close = in.indexOf('>', pos + 2);
            if (close < 0)
                return {};
            pos = close + 1;
            continue;
        }
        ++pos;
    }
    return {};
}


} // namespace koratel::charset
