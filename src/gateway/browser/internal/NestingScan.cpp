/*
 * Walks the page's bytes in one forward pass, finding where tags, comments and raw text begin and
 * end without building a tree. Each tag read goes to startTag() or endTag(), and text between tags
 * goes to text(); these keep a model of the parser's stack, from which the depth and work totals
 * grow. All the methods share the cursor m_p, and each leaves it just past what it consumed. The
 * pass ends at the last byte or once over() reports a passed limit, and run() turns the totals
 * into an estimate.
 */
#include "gateway/browser/internal/NestingScan.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/NestingScanner.h"

#include <QHashSeed>

#include <cstring>

namespace koratel {

namespace nesting {

// Keeps pointers into html rather than a copy, so the bytes must outlive the scanner. With html
// and body pushed here and popFrom() refusing to go below index 2, top() has an element to return
// from the start.
Scanner::Scanner(QByteArrayView html)
    : m_begin(html.data())
    , m_p(html.data())
    , m_end(html.data() + html.size())
{
    push(GUMBO_TAG_HTML);
    push(GUMBO_TAG_BODY);
}

NestingEstimate Scanner::run()
{
    while (m_p < m_end && !over()) {
        const char *lt = static_cast<const char *>(std::memchr(m_p, '<', std::size_t(m_end - m_p)));
        const char *textEnd = lt ? lt : m_end;
        // Text matters even without tags, because text() may reopen formatting elements and so
        // deepen the stack.
        if (textEnd > m_p)
            text(textEnd - m_p);
        if (!lt)
            break;
        m_tagStart = lt;
        m_p = lt + 1;
        markup();
    }
    // After an early stop these totals cover only the part read so far.
    NestingEstimate estimate;
    estimate.depth = m_maxDepth;
    estimate.work = m_work;
    estimate.formEnds = std::move(m_formEnds);
    // Both tests are as strict as those in over(), so an early stop yields a refusal: depth 512
    // passes, 513 does not. Depth is tested first and wins when both limits are passed.
    if (m_maxDepth > kMaximumNesting)
        estimate.refusal = QStringLiteral("The page is too deeply nested to read: its elements nest more than %1 deep.")
                               .arg(kMaximumNesting);
    else if (m_work > kMaximumParseWork)
        estimate.refusal = QStringLiteral(
            "The page is too tangled to read: its misnested or unclosed elements would take too long to parse.");
    return estimate;
}

void Scanner::markup()
{
    // A '<' as the page's last byte is plain text.
    if (m_p >= m_end) {
        text(1);
        return;
    }
    const char c = *m_p;
    if (c == '!') {
        ++m_p;
        skipDeclaration();
    } else if (c == '?') {
        skipPast('>');
    } else if (c == '/') {
        ++m_p;
        if (m_p < m_end && ascii::isAlpha(*m_p)) {
            TagToken token;
            token.end = true;
            if (readTag(token))
                endTag(token);
        } else if (m_p < m_end && *m_p == '>') {
            ++m_p;
        } else {
            skipPast('>');
        }
    } else if (ascii::isAlpha(c)) {
        TagToken token;
        if (readTag(token))
            startTag(token);
    } else {
        // Only the '<' is counted here. In "a < b" the cursor stays on the space, and run() takes
        // " b" as text on its next turn.
        text(1);
    }
}

void Scanner::skipPast(char c)
{
    const char *q = static_cast<const char *>(std::memchr(m_p, c, std::size_t(m_end - m_p)));
    m_p = q ? q + 1 : m_end;
}

// After "<!": a comment, a doctype, CDATA or a bogus comment. Ending one early only makes the
// scan read more tags than the parser does.
void Scanner::skipDeclaration()
{
    if (m_end - m_p < 2 || m_p[0] != '-' || m_p[1] != '-') {
        skipPast('>');
        return;
    }
    const char *q = m_p + 2;
    if (q < m_end && *q == '>') { // <!-->
        m_p = q + 1;
        return;
    }
    if (m_end - q >= 2 && q[0] == '-' && q[1] == '>') { // <!--->
        m_p = q + 2;
        return;
    }
    // Moving on by one dash at a time lets "--->" close a comment: the first dash fails on the
    // third byte, the second matches "-->". With fewer than three bytes left no closing fits, so
    // the rest of the page is comment.
    for (;;) {
        const char *dash = static_cast<const char *>(std::memchr(q, '-', std::size_t(m_end - q)));
        if (!dash || m_end - dash < 3) {
            m_p = m_end;
            return;
        }
        if (dash[1] == '-') {
            if (dash[2] == '>') {
                m_p = dash + 3;
                return;
            }
            if (dash[2] == '!' && m_end - dash >= 4 && dash[3] == '>') {
                m_p = dash + 4;
                return;
            }
        }
        q = dash + 1;
    }
}

// At the first letter of a tag name. False when the page ends inside the tag, which the parser
// then drops.
bool Scanner::readTag(TagToken &token)
{
    const char *nameStart = m_p;
    while (m_p < m_end && !ascii::isWhitespace(*m_p) && *m_p != '/' && *m_p != '>')
        ++m_p;
    token.tag = intern(nameStart, m_p - nameStart);
    static const std::size_t seed = QHashSeed::globalSeed();
    while (m_p < m_end) {
        const char c = *m_p;
        if (ascii::isWhitespace(c)) {
            ++m_p;
            continue;
        }
        if (c == '>') {
            ++m_p;
            return true;
        }
        if (c == '/') {
            ++m_p;
            if (m_p < m_end && *m_p == '>') {
                token.selfClosing = true;
                ++m_p;
                return true;
            }
            continue;
        }
        // An attribute: its name (a leading '=' belongs to it), then an optional value.
        const char *attrStart = m_p;
        // The first byte is taken whatever it is, which keeps a leading '=' in the name and
        // guarantees that the loop advances.
        ++m_p;
        while (m_p < m_end && !ascii::isWhitespace(*m_p) && *m_p != '/' && *m_p != '>' && *m_p != '=')
            ++m_p;
        const QByteArrayView name(attrStart, m_p - attrStart);
        while (m_p < m_end && ascii::isWhitespace(*m_p))
            ++m_p;
        QByteArrayView value;
        if (m_p < m_end && *m_p == '=') {
            ++m_p;
            while (m_p < m_end && ascii::isWhitespace(*m_p))
                ++m_p;
            if (m_p < m_end && (*m_p == '"' || *m_p == '\'')) {
                const char quote = *m_p++;
                const char *close = static_cast<const char *>(std::memchr(m_p, quote, std::size_t(m_end - m_p)));
                if (!close) {
                    m_p = m_end;
                    return false;
                }
                value = QByteArrayView(m_p, close - m_p);
                m_p = close + 1;
            } else {
                const char *valueStart = m_p;
                // A '/' does not end an unquoted value, so "<br a=b/>" has the value "b/" and is
                // not self-closing.
                while (m_p < m_end && !ascii::isWhitespace(*m_p) && *m_p != '>')
                    ++m_p;
                value = QByteArrayView(valueStart, m_p - valueStart);
            }
        }
        // The parser compares each attribute with those it kept (one of each name) before it.
        ++token.attributeCount;
        // The nth attribute costs kAttributeCost times n - 1, so the third adds 64. All 64 cheap
        // ones add 64,512 at most, little enough to leave the limit check to run().
        if (token.attributeCount <= kFewAttributes) {
            m_work += kAttributeCost * (token.attributeCount - 1);
        } else {
            // The set is shared between tags, so it is emptied when a tag first needs it. It holds
            // only names from the 65th attribute on; the first 64 count as distinct, which keeps
            // the cost an upper bound.
            if (token.attributeCount == kFewAttributes + 1)
                m_attributeNames.clear();
            m_attributeNames.insert(qHash(name, seed));
            m_work += kAttributeCost * (kFewAttributes + m_attributeNames.size());
            if (over()) {
                m_p = m_end;
                return false;
            }
        }
        // A sum, so that the order of the attributes does not matter, as it does not to the parser.
        const quint64 h = quint64(qHash(name, seed)) * 0x9E3779B97F4A7C15ull ^ quint64(qHash(value, seed ^ 0x5bd1e995u));
        // pushFormatting() takes two tags with the same name and equal sums as alike.
        token.attributes += h ^ (h >> 29);
        if (token.tag == GUMBO_TAG_FONT && (name.compare("color", Qt::CaseInsensitive) == 0 || name.compare("face", Qt::CaseInsensitive) == 0 || name.compare("size", Qt::CaseInsensitive) == 0))
            token.fontPresentation = true;
    }
    return false;
}

Tag Scanner::intern(const char *name, qsizetype length)
{
    char buffer[16];
    if (length <= qsizetype(sizeof buffer)) {
        for (qsizetype i = 0; i < length; ++i)
            buffer[i] = ascii::toLower(name[i]);
        const GumboTag known = gumbo_tagn_enum(buffer, unsigned(length));
        if (known != GUMBO_TAG_UNKNOWN)
            return known;
    }
    QByteArray lowered(name, length);
    for (char &c : lowered)
        c = ascii::toLower(c);
    const auto found = m_names.constFind(lowered);
    if (found != m_names.constEnd())
        return *found;
    // Unknown names are numbered from just past gumbo's last tag in order of first sight. The
    // numbers stay dense because positionsOf() uses them as vector indexes.
    const Tag tag = GUMBO_TAG_LAST + 1 + Tag(m_names.size());
    m_names.insert(lowered, tag);
    return tag;
}

// Whether q starts "<name" or "</name" (any case) followed by what ends a tag name.
bool Scanner::isTagAt(const char *q, bool end, const char *name, std::size_t length) const
{
    const std::size_t start = end ? 2 : 1;
    // Requires a byte after the name as well, so every read below stays inside the page. For
    // "</script" that means nine bytes.
    if (std::size_t(m_end - q) < start + length + 1 || q[0] != '<' || (end && q[1] != '/'))
        return false;
    const char after = q[start + length];
    return qstrnicmp(q + start, name, length) == 0 && (ascii::isWhitespace(after) || after == '/' || after == '>');
}

// Raw text and RCDATA end at the first end tag of the element's name. A script's text can hide
// its end tag: after "<!--", a "<script" opens a stretch in which "</script" does not count.
void Scanner::skipRawText(Tag tag)
{
    // The tag must be one of gumbo's own, not a number made up by intern(), and m_p must stand
    // just after the start tag.
    const char *name = gumbo_normalized_tagname(GumboTag(tag));
    const std::size_t length = std::strlen(name);
    const bool script = tag == GUMBO_TAG_SCRIPT;
    enum {
        Text,
        Escaped,
        DoubleEscaped
    } state = Text;
    for (const char *q = m_p; q < m_end; ++q) {
        if (!script) {
            q = static_cast<const char *>(std::memchr(q, '<', std::size_t(m_end - q)));
            if (!q)
                break;
        } else if (*q == '-') {
            // "-->" leaves both escaped states at once.
            if (state != Text && m_end - q >= 3 && q[1] == '-' && q[2] == '>') {
                state = Text;
                q += 2;
            }
            continue;
        } else if (*q != '<') {
            continue;
        }
        if (script && state == Text && m_end - q >= 4 && std::memcmp(q, "<!--", 4) == 0) {
            state = Escaped;
            // Together with the loop's own step this lands on the first dash, so that "<!-->"
            // opens and closes the escape with the same dashes.
            ++q;
            continue;
        }
        if (script && state == Escaped && isTagAt(q, false, name, length)) {
            state = DoubleEscaped;
            q += length;
            continue;
        }
        if (isTagAt(q, true, name, length)) {
            // In "<!--<script></script></script>" the first end tag only returns to Escaped, and
            // the second ends the element.
            if (state == DoubleEscaped) {
                state = Escaped;
                q += length + 1;
                continue;
            }
            // The end tag is consumed here, with anything up to its '>', and does not reach
            // endTag().
            m_p = q + 2 + length;
            skipPast('>');
            return;
        }
    }
    // Without an end tag, the rest of the page belongs to the element.
    m_p = m_end;
}

} // namespace nesting

NestingEstimate estimateNesting(QByteArrayView html)
{
    // One scanner serves one page: run() moves the form ends out and does not reset the totals.
    return nesting::Scanner(html).run();
}

} // namespace koratel
