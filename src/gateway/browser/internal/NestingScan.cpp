#include "gateway/browser/internal/NestingScan.h"

#include <QHash>
#include <QHashSeed>
#include <QSet>

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace koratel {

namespace {

// A GumboTag, or a number past GUMBO_TAG_LAST for a name the parser does not know.
using Tag = int;

// Costs, in about a nanosecond of parser time each, measured on gumbo 0.10: a stack walk per
// element passed, the linear search for an open formatting element per element passed, and the
// duplicate check per pair of attributes on one tag.
constexpr qint64 kWalkCost = 8;
constexpr qint64 kSearchCost = 1;
constexpr qint64 kAttributeCost = 32;
constexpr qint64 kListCost = 4; // per active formatting element looked at
// Beyond this many attributes on one tag the scan tells the names apart, as the parser does.
constexpr qint64 kFewAttributes = 64;
// Walks stop early in the parser, but each tag may walk more than once; this covers them.
constexpr int kOuterLoops = 8;

constexpr int kClosed = -1;
constexpr int kMarker = -2;

struct Open
{
    Tag tag;
    bool foreign = false;
    bool listed = false; // an active formatting element points at it
    unsigned marks = 0;
    // Depth in the tree, which can pass the depth in the stack: an end tag of a form takes the form
    // out of the stack, not out of the tree.
    int level = 0;
    bool math = false; // a foreign element in MathML rather than SVG
};

struct Entry
{
    Tag tag = GUMBO_TAG_UNKNOWN;
    quint64 attributes = 0; // order-free digest, for the limit of three alike
    int position = kClosed; // on the stack, or kClosed, or kMarker
};

bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSpace(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool isOneOf(Tag tag, std::initializer_list<GumboTag> tags)
{
    for (GumboTag t : tags) {
        if (tag == t)
            return true;
    }
    return false;
}

bool isFormatting(Tag t)
{
    return isOneOf(t, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
}

bool isHeading(Tag t)
{
    return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6;
}

// Start tags that close an open p first.
bool closesParagraph(Tag t)
{
    return isHeading(t)
        || isOneOf(t, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_PRE, GUMBO_TAG_LISTING});
}

// End tags that close their element when it is in scope, and nothing otherwise.
bool isBlockEnd(Tag t)
{
    return (closesParagraph(t) && t != GUMBO_TAG_P && !isHeading(t)) || t == GUMBO_TAG_BUTTON;
}

bool isVoid(Tag t)
{
    return isOneOf(t, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE, GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_ISINDEX, GUMBO_TAG_MENUITEM});
}

// Counting more elements special than the parser does only makes the scan pop less.
bool isSpecial(const Open &e)
{
    if (e.foreign)
        return isOneOf(e.tag, {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT, GUMBO_TAG_ANNOTATION_XML, GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE});
    return closesParagraph(e.tag) || isVoid(e.tag) || isHeading(e.tag)
        || isOneOf(e.tag, {GUMBO_TAG_APPLET, GUMBO_TAG_BODY, GUMBO_TAG_BUTTON, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_FORM, GUMBO_TAG_FRAMESET, GUMBO_TAG_HEAD, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME, GUMBO_TAG_LI, GUMBO_TAG_MARQUEE, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_SCRIPT, GUMBO_TAG_SELECT, GUMBO_TAG_STYLE, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR, GUMBO_TAG_XMP});
}

enum class Scope {
    Default,
    ListItem,
    Button,
    Table,
    Select
};

bool endsScope(const Open &e, Scope scope)
{
    if (scope == Scope::Select)
        return e.foreign || !isOneOf(e.tag, {GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION});
    if (e.foreign)
        return isSpecial(e); // the integration points
    if (isOneOf(e.tag, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE}))
        return true;
    if (scope == Scope::Table)
        return false;
    if (isOneOf(e.tag, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT}))
        return true;
    if (scope == Scope::ListItem)
        return isOneOf(e.tag, {GUMBO_TAG_OL, GUMBO_TAG_UL});
    if (scope == Scope::Button)
        return e.tag == GUMBO_TAG_BUTTON;
    return false;
}

// Elements whose children are read as HTML again.
bool isIntegrationPoint(const Open &e)
{
    if (!e.foreign)
        return false;
    if (e.math)
        return isOneOf(e.tag, {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT});
    return isOneOf(e.tag, {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE});
}

// HTML start tags that end foreign content.
bool breaksOutOfForeign(Tag t, bool fontWithPresentation)
{
    return (t == GUMBO_TAG_FONT && fontWithPresentation) || isHeading(t)
        || isOneOf(t, {GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CENTER, GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM, GUMBO_TAG_EMBED, GUMBO_TAG_HEAD, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI, GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NOBR, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT, GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR});
}

bool isTableStructure(Tag t)
{
    return isOneOf(t, {GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR});
}

// Kinds of open element that the tree builder looks for from the top of the stack; the scan keeps
// the positions of each kind, so that it finds in one step what the parser finds by walking.
enum Mark {
    kEndsDefaultScope,
    kEndsListItemScope,
    kEndsButtonScope,
    kEndsTableScope,
    kSpecial,
    kSpecialButAddressDivP,
    kNotOption,
    kTableContext,
    kHtml,
    kMarkCount
};

unsigned marksOf(const Open &e)
{
    unsigned marks = 0;
    const auto set = [&marks](Mark m, bool on) {
        if (on)
            marks |= 1u << m;
    };
    set(kEndsDefaultScope, endsScope(e, Scope::Default));
    set(kEndsListItemScope, endsScope(e, Scope::ListItem));
    set(kEndsButtonScope, endsScope(e, Scope::Button));
    set(kEndsTableScope, endsScope(e, Scope::Table));
    set(kSpecial, isSpecial(e));
    set(kSpecialButAddressDivP,
        isSpecial(e) && (e.foreign || !isOneOf(e.tag, {GUMBO_TAG_ADDRESS, GUMBO_TAG_DIV, GUMBO_TAG_P})));
    set(kNotOption, endsScope(e, Scope::Select));
    set(kTableContext,
        !e.foreign
            && isOneOf(e.tag, {GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML}));
    set(kHtml, !e.foreign);
    return marks;
}

// Names the parser does not know behave alike, as an unknown element.
unsigned cachedMarksOf(Tag tag, bool foreign)
{
    static const auto table = [] {
        std::array<unsigned, 2 * (GUMBO_TAG_LAST + 1)> marks{};
        for (int t = 0; t <= GUMBO_TAG_LAST; ++t) {
            marks[2 * std::size_t(t)] = marksOf(Open{t, false, false, 0, 0, false});
            marks[2 * std::size_t(t) + 1] = marksOf(Open{t, true, false, 0, 0, false});
        }
        return marks;
    }();
    const Tag known = tag > GUMBO_TAG_LAST ? Tag(GUMBO_TAG_UNKNOWN) : tag;
    return table[2 * std::size_t(known) + (foreign ? 1 : 0)];
}

struct TagToken
{
    Tag tag = GUMBO_TAG_UNKNOWN;
    bool end = false;
    bool selfClosing = false;
    bool fontPresentation = false; // a font with color, face or size
    qint64 attributeCount = 0;
    quint64 attributes = 0;
};

class Scanner
{
public:
    explicit Scanner(QByteArrayView html)
        : m_p(html.data())
        , m_end(html.data() + html.size())
    {
        push(GUMBO_TAG_HTML);
        push(GUMBO_TAG_BODY);
    }

    NestingEstimate run()
    {
        while (m_p < m_end && !over()) {
            const char *lt = static_cast<const char *>(std::memchr(m_p, '<', std::size_t(m_end - m_p)));
            const char *textEnd = lt ? lt : m_end;
            if (textEnd > m_p)
                text(textEnd - m_p);
            if (!lt)
                break;
            m_p = lt + 1;
            markup();
        }
        NestingEstimate estimate;
        estimate.depth = m_maxDepth;
        estimate.work = m_work;
        if (m_maxDepth > kMaximumNesting)
            estimate.refusal = QStringLiteral("The page is too deeply nested to read: its elements nest more than %1 deep.")
                                   .arg(kMaximumNesting);
        else if (m_work > kMaximumParseWork)
            estimate.refusal = QStringLiteral(
                "The page is too tangled to read: its misnested or unclosed elements would take too long to parse.");
        return estimate;
    }

private:
    bool over() const { return m_maxDepth > kMaximumNesting || m_work > kMaximumParseWork; }
    int depth() const { return int(m_stack.size()); }
    const Open &top() const { return m_stack.back(); }
    bool topIs(Tag t) const { return !top().foreign && top().tag == t; }

    // --- the tokenizer's view: just enough to know where tags are ---

    void markup()
    {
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
            if (m_p < m_end && isAsciiAlpha(*m_p)) {
                TagToken token;
                token.end = true;
                if (readTag(token))
                    endTag(token);
            } else if (m_p < m_end && *m_p == '>') {
                ++m_p;
            } else {
                skipPast('>');
            }
        } else if (isAsciiAlpha(c)) {
            TagToken token;
            if (readTag(token))
                startTag(token);
        } else {
            text(1);
        }
    }

    void skipPast(char c)
    {
        const char *q = static_cast<const char *>(std::memchr(m_p, c, std::size_t(m_end - m_p)));
        m_p = q ? q + 1 : m_end;
    }

    // After "<!": a comment, a doctype, CDATA or a bogus comment. Ending one early only makes the
    // scan read more tags than the parser does.
    void skipDeclaration()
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
    bool readTag(TagToken &token)
    {
        const char *nameStart = m_p;
        while (m_p < m_end && !isSpace(*m_p) && *m_p != '/' && *m_p != '>')
            ++m_p;
        token.tag = intern(nameStart, m_p - nameStart);
        static const std::size_t seed = QHashSeed::globalSeed();
        while (m_p < m_end) {
            const char c = *m_p;
            if (isSpace(c)) {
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
            ++m_p;
            while (m_p < m_end && !isSpace(*m_p) && *m_p != '/' && *m_p != '>' && *m_p != '=')
                ++m_p;
            const QByteArrayView name(attrStart, m_p - attrStart);
            while (m_p < m_end && isSpace(*m_p))
                ++m_p;
            QByteArrayView value;
            if (m_p < m_end && *m_p == '=') {
                ++m_p;
                while (m_p < m_end && isSpace(*m_p))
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
                    while (m_p < m_end && !isSpace(*m_p) && *m_p != '>')
                        ++m_p;
                    value = QByteArrayView(valueStart, m_p - valueStart);
                }
            }
            // The parser compares each attribute with those it kept (one of each name) before it.
            ++token.attributeCount;
            if (token.attributeCount <= kFewAttributes) {
                m_work += kAttributeCost * (token.attributeCount - 1);
            } else {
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
            token.attributes += h ^ (h >> 29);
            if (token.tag == GUMBO_TAG_FONT && (name.compare("color", Qt::CaseInsensitive) == 0 || name.compare("face", Qt::CaseInsensitive) == 0 || name.compare("size", Qt::CaseInsensitive) == 0))
                token.fontPresentation = true;
        }
        return false;
    }

    Tag intern(const char *name, qsizetype length)
    {
        char buffer[16];
        if (length <= qsizetype(sizeof buffer)) {
            for (qsizetype i = 0; i < length; ++i)
                buffer[i] = lower(name[i]);
            const GumboTag known = gumbo_tagn_enum(buffer, unsigned(length));
            if (known != GUMBO_TAG_UNKNOWN)
                return known;
        }
        QByteArray lowered(name, length);
        for (char &c : lowered)
            c = lower(c);
        const auto found = m_names.constFind(lowered);
        if (found != m_names.constEnd())
            return *found;
        const Tag tag = GUMBO_TAG_LAST + 1 + Tag(m_names.size());
        m_names.insert(lowered, tag);
        return tag;
    }

    // Whether q starts "<name" or "</name" (any case) followed by what ends a tag name.
    bool isTagAt(const char *q, bool end, const char *name, std::size_t length) const
    {
        const std::size_t start = end ? 2 : 1;
        if (std::size_t(m_end - q) < start + length + 1 || q[0] != '<' || (end && q[1] != '/'))
            return false;
        const char after = q[start + length];
        return qstrnicmp(q + start, name, length) == 0 && (isSpace(after) || after == '/' || after == '>');
    }

    // Raw text and RCDATA end at the first end tag of the element's name. A script's text can hide
    // its end tag: after "<!--", a "<script" opens a stretch in which "</script" does not count.
    void skipRawText(Tag tag)
    {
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
                ++q;
                continue;
            }
            if (script && state == Escaped && isTagAt(q, false, name, length)) {
                state = DoubleEscaped;
                q += length;
                continue;
            }
            if (isTagAt(q, true, name, length)) {
                if (state == DoubleEscaped) {
                    state = Escaped;
                    q += length + 1;
                    continue;
                }
                m_p = q + 2 + length;
                skipPast('>');
                return;
            }
        }
        m_p = m_end;
    }

    // --- the tree builder's view ---

    void push(Tag t, bool foreign = false)
    {
        // Inserted into the current node, or (kept out of a table) higher up: never deeper.
        const int level = m_stack.empty() ? 1 : top().level + 1;
        const bool math = foreign && (t == GUMBO_TAG_MATH || (t != GUMBO_TAG_SVG && !m_stack.empty() && top().foreign && top().math));
        m_stack.push_back(Open{t, foreign, false, cachedMarksOf(t, foreign), level, math});
        index(depth() - 1);
        m_maxDepth = std::max(m_maxDepth, level);
    }

    std::vector<int> &positionsOf(Tag t, bool foreign)
    {
        auto &byTag = foreign ? m_foreignByTag : m_byTag;
        if (std::size_t(t) >= byTag.size())
            byTag.resize(std::size_t(t) + 1);
        return byTag[std::size_t(t)];
    }

    int lastOf(Tag t, bool foreign = false) const
    {
        const auto &byTag = foreign ? m_foreignByTag : m_byTag;
        if (std::size_t(t) >= byTag.size() || byTag[std::size_t(t)].empty())
            return -1;
        return byTag[std::size_t(t)].back();
    }

    int lastMarked(Mark m) const { return m_marks[m].empty() ? -1 : m_marks[m].back(); }

    void index(int position)
    {
        const Open &e = m_stack[std::size_t(position)];
        positionsOf(e.tag, e.foreign).push_back(position);
        for (int m = 0; m < kMarkCount; ++m) {
            if (e.marks & (1u << m))
                m_marks[std::size_t(m)].push_back(position);
        }
    }

    void unindexTop()
    {
        const Open &e = m_stack.back();
        positionsOf(e.tag, e.foreign).pop_back();
        for (int m = 0; m < kMarkCount; ++m) {
            if (e.marks & (1u << m))
                m_marks[std::size_t(m)].pop_back();
        }
    }

    // Around a move in the middle of the stack, which the parser pays for with a walk too.
    void unindexAll()
    {
        for (const Open &e : m_stack)
            positionsOf(e.tag, e.foreign).clear();
        for (auto &positions : m_marks)
            positions.clear();
    }

    void indexAll()
    {
        for (int i = 0; i < depth(); ++i)
            index(i);
    }

    void popOne()
    {
        const Open &e = m_stack.back();
        if (e.listed) {
            const int position = depth() - 1;
            for (int i = int(m_list.size()) - 1; i >= 0; --i) {
                m_work += kListCost;
                if (m_list[std::size_t(i)].position == position) {
                    m_list[std::size_t(i)].position = kClosed;
                    break;
                }
            }
        }
        unindexTop();
        m_stack.pop_back();
    }

    // Pops index and everything above it; html and body stay, and -1 (not found) pops nothing.
    void popFrom(int index)
    {
        if (index < 0)
            return;
        index = std::max(index, 2);
        while (depth() > index)
            popOne();
    }

    // Takes the element at index out of the stack, leaving the ones above it open.
    void removeAt(int index)
    {
        if (index < 2 || index >= depth())
            return;
        if (index == depth() - 1) {
            popOne();
            return;
        }
        for (Entry &entry : m_list) {
            m_work += kListCost;
            if (entry.position == index)
                entry.position = kClosed;
            else if (entry.position > index)
                --entry.position;
        }
        unindexAll();
        m_stack.erase(m_stack.begin() + index);
        indexAll();
    }

    static Mark boundaryOf(Scope scope)
    {
        switch (scope) {
        case Scope::ListItem:
            return kEndsListItemScope;
        case Scope::Button:
            return kEndsButtonScope;
        case Scope::Table:
            return kEndsTableScope;
        case Scope::Select:
            return kNotOption;
        case Scope::Default:
            break;
        }
        return kEndsDefaultScope;
    }

    // The HTML element t nearest the top, if no element above it ends the scope.
    int findInScope(Tag t, Scope scope) const
    {
        const int position = lastOf(t);
        return position >= 0 && lastMarked(boundaryOf(scope)) <= position ? position : -1;
    }

    int findHeadingInScope() const
    {
        int position = -1;
        for (int h = GUMBO_TAG_H1; h <= GUMBO_TAG_H6; ++h)
            position = std::max(position, lastOf(h));
        return position >= 0 && lastMarked(kEndsDefaultScope) <= position ? position : -1;
    }

    bool onStack(Tag t) const { return lastOf(t) >= 0; }

    void generateImpliedEndTags(Tag except)
    {
        while (!top().foreign && top().tag != except
               && isOneOf(top().tag, {GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_P, GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC}))
            popOne();
    }

    void closeInScope(Tag t, Scope scope)
    {
        const int index = findInScope(t, scope);
        if (index < 0)
            return;
        generateImpliedEndTags(t);
        popFrom(index);
    }

    void pushMarker() { m_list.push_back(Entry{GUMBO_TAG_UNKNOWN, 0, kMarker}); }

    void clearToMarker()
    {
        while (!m_list.empty()) {
            const Entry entry = m_list.back();
            m_list.pop_back();
            m_work += kListCost;
            if (entry.position == kMarker)
                break;
            if (entry.position >= 0)
                m_stack[std::size_t(entry.position)].listed = false;
        }
    }

    // The parser looks for the last entry among the open elements from the bottom of the stack.
    qint64 lastEntrySearch() const
    {
        if (m_list.empty() || m_list.back().position == kMarker)
            return 1;
        return m_list.back().position >= 0 ? m_list.back().position + 1 : depth();
    }

    void reconstruct()
    {
        if (m_list.empty())
            return;
        std::size_t first = m_list.size();
        while (first > 0 && m_list[first - 1].position == kClosed) {
            --first;
            m_work += kSearchCost * depth();
        }
        for (std::size_t i = first; i < m_list.size(); ++i) {
            m_work += kWalkCost * depth();
            push(m_list[i].tag);
            m_stack.back().listed = true;
            m_list[i].position = depth() - 1;
            if (over())
                return;
        }
    }

    void pushFormatting(const TagToken &token)
    {
        // More formatting elements waiting to be reopened than could ever be open at once.
        if (m_list.size() > 4 * std::size_t(kMaximumNesting)) {
            m_maxDepth = kMaximumNesting + 1;
            return;
        }
        int alike = 0;
        int earliest = -1;
        for (int i = int(m_list.size()) - 1; i >= 0 && m_list[std::size_t(i)].position != kMarker; --i) {
            m_work += kListCost;
            const Entry &entry = m_list[std::size_t(i)];
            if (entry.tag == token.tag && entry.attributes == token.attributes) {
                ++alike;
                earliest = i;
            }
        }
        if (alike >= 3) {
            const Entry &dropped = m_list[std::size_t(earliest)];
            if (dropped.position >= 0)
                m_stack[std::size_t(dropped.position)].listed = false;
            m_list.erase(m_list.begin() + earliest);
        }
        push(token.tag);
        m_stack.back().listed = true;
        m_list.push_back(Entry{token.tag, token.attributes, depth() - 1});
    }

    int lastEntryAfterMarker(Tag t)
    {
        for (int i = int(m_list.size()) - 1; i >= 0 && m_list[std::size_t(i)].position != kMarker; --i) {
            m_work += kListCost;
            if (m_list[std::size_t(i)].tag == t)
                return i;
        }
        return -1;
    }

    // The parser walks down to the element of that name, giving up at the first special one.
    void anyOtherEndTag(Tag t)
    {
        const int position = lastOf(t);
        if (position < 2 || lastMarked(kSpecial) > position)
            return;
        generateImpliedEndTags(t);
        popFrom(position);
    }

    // The adoption agency: where it moves elements about, the scan keeps them all open.
    void adoptionAgency(Tag t)
    {
        for (int outer = 0; outer < kOuterLoops; ++outer) {
            m_work += kWalkCost * depth();
            const int entryIndex = lastEntryAfterMarker(t);
            if (entryIndex < 0) {
                anyOtherEndTag(t);
                return;
            }
            const int element = m_list[std::size_t(entryIndex)].position;
            if (element < 0) {
                m_list.erase(m_list.begin() + entryIndex);
                return;
            }
            if (lastMarked(kEndsDefaultScope) > element)
                return; // not in scope
            const std::vector<int> &special = m_marks[kSpecial];
            const auto above = std::upper_bound(special.begin(), special.end(), element);
            const int furthest = above == special.end() ? -1 : *above;
            if (furthest < 0) {
                popFrom(element);
                m_list.erase(m_list.begin() + entryIndex);
                return;
            }
            // The formatting element leaves its place, and a copy opens just above the furthest block.
            Open moved = m_stack[std::size_t(element)];
            unindexAll();
            m_stack.erase(m_stack.begin() + element);
            moved.level = m_stack[std::size_t(furthest - 1)].level + 1;
            m_maxDepth = std::max(m_maxDepth, moved.level);
            m_stack.insert(m_stack.begin() + furthest, moved);
            indexAll();
            for (Entry &entry : m_list) {
                m_work += kListCost;
                if (entry.position > element && entry.position <= furthest)
                    --entry.position;
            }
            m_list[std::size_t(entryIndex)].position = furthest;
        }
    }

    // Nothing but options and option groups above a select.
    bool inSelect() const
    {
        const int position = lastMarked(kNotOption);
        return position >= 0 && !m_stack[std::size_t(position)].foreign
            && m_stack[std::size_t(position)].tag == GUMBO_TAG_SELECT;
    }

    void text(qint64 length)
    {
        if (m_list.empty())
            return;
        reconstruct();
        m_work += kSearchCost * length * lastEntrySearch();
    }

    // The innermost element of table structure, or -1 when there is none above a template or html.
    int tableContext() const
    {
        const int position = lastMarked(kTableContext);
        if (position < 0)
            return -1;
        const Tag tag = m_stack[std::size_t(position)].tag;
        return tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_HTML ? -1 : position;
    }

    void tableStartTag(Tag t)
    {
        for (int round = 0; round < 4; ++round) {
            const int at = tableContext();
            if (at < 0) {
                // In a template the parser may take them or not: count them, but as elements that
                // nothing later closes.
                if (onStack(GUMBO_TAG_TEMPLATE))
                    push(GUMBO_TAG_UNKNOWN);
                return; // outside a table the parser ignores them
            }
            const Tag context = m_stack[std::size_t(at)].tag;
            if (context == GUMBO_TAG_TD || context == GUMBO_TAG_TH || context == GUMBO_TAG_CAPTION) {
                popFrom(at);
                clearToMarker();
                continue;
            }
            if (context == GUMBO_TAG_COLGROUP) {
                if (t == GUMBO_TAG_COL)
                    return;
                popFrom(at);
                continue;
            }
            const bool rowGroup = isOneOf(context, {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
            if (t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) {
                popFrom(at + 1);
                if (context == GUMBO_TAG_TABLE)
                    push(GUMBO_TAG_TBODY);
                if (context != GUMBO_TAG_TR)
                    push(GUMBO_TAG_TR);
                push(t);
                pushMarker();
                return;
            }
            if (t == GUMBO_TAG_TR) {
                if (context == GUMBO_TAG_TR) {
                    popFrom(at);
                    continue;
                }
                popFrom(at + 1);
                if (context == GUMBO_TAG_TABLE)
                    push(GUMBO_TAG_TBODY);
                push(t);
                return;
            }
            // tbody, thead, tfoot, caption, colgroup, col: straight under the table
            if (context == GUMBO_TAG_TR || rowGroup) {
                popFrom(at);
                continue;
            }
            popFrom(at + 1);
            if (t == GUMBO_TAG_COL) {
                push(GUMBO_TAG_COLGROUP);
                return;
            }
            push(t);
            if (t == GUMBO_TAG_CAPTION)
                pushMarker();
            return;
        }
    }

    void startTag(const TagToken &token)
    {
        const Tag t = token.tag;
        m_work += kWalkCost * (depth() + 1);
        const bool foreignContent = top().foreign && !isIntegrationPoint(top());
        if (foreignContent) {
            if (!breaksOutOfForeign(t, token.fontPresentation)) {
                if (!token.selfClosing)
                    push(token.tag, true);
                return;
            }
            while (depth() > 2 && top().foreign && !isIntegrationPoint(top()))
                popOne();
        }
        if (!top().foreign && top().tag == GUMBO_TAG_COLGROUP && t != GUMBO_TAG_COL)
            popOne();
        if (inSelect()) {
            switch (t) {
            case GUMBO_TAG_OPTION:
                if (topIs(GUMBO_TAG_OPTION))
                    popOne();
                push(t);
                return;
            case GUMBO_TAG_OPTGROUP:
                if (topIs(GUMBO_TAG_OPTION))
                    popOne();
                if (topIs(GUMBO_TAG_OPTGROUP))
                    popOne();
                push(t);
                return;
            case GUMBO_TAG_SELECT:
                popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
                return;
            case GUMBO_TAG_INPUT:
            case GUMBO_TAG_KEYGEN:
            case GUMBO_TAG_TEXTAREA:
                popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
                break;
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_TEMPLATE:
                break;
            default:
                if (isTableStructure(t) || t == GUMBO_TAG_TABLE) {
                    if (tableContext() < 0)
                        return;
                    popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
                    break;
                }
                return; // ignored inside a select
            }
        }
        if (isTableStructure(t)) {
            tableStartTag(t);
            return;
        }
        switch (t) {
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_FRAME:
            return;
        case GUMBO_TAG_FRAMESET:
            m_frameset = true;
            push(t);
            return;
        // The other raw text elements (xmp, iframe, plaintext, ...) are read as markup here, which
        // can only count more.
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_TEXTAREA:
            // As HTML elements, foreign content's integration points included, they hold only text.
            // After a frameset the parser ignores them, and the scan reads on as markup.
            if (!m_frameset)
                skipRawText(t);
            return;
        case GUMBO_TAG_FORM:
            if (m_formOpen && !onStack(GUMBO_TAG_TEMPLATE))
                return;
            closeInScope(GUMBO_TAG_P, Scope::Button);
            push(t);
            m_formOpen = true;
            return;
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT: {
            const int sibling = t == GUMBO_TAG_LI ? lastOf(GUMBO_TAG_LI) : std::max(lastOf(GUMBO_TAG_DD), lastOf(GUMBO_TAG_DT));
            if (sibling >= 2 && lastMarked(kSpecialButAddressDivP) <= sibling) {
                generateImpliedEndTags(m_stack[std::size_t(sibling)].tag);
                popFrom(sibling);
            }
        }
            closeInScope(GUMBO_TAG_P, Scope::Button);
            push(t);
            return;
        case GUMBO_TAG_BUTTON:
            closeInScope(GUMBO_TAG_BUTTON, Scope::Default);
            reconstruct();
            push(t);
            return;
        case GUMBO_TAG_A: {
            const int entry = lastEntryAfterMarker(GUMBO_TAG_A);
            if (entry >= 0) {
                adoptionAgency(GUMBO_TAG_A);
                const int again = lastEntryAfterMarker(GUMBO_TAG_A);
                if (again >= 0) {
                    const int position = m_list[std::size_t(again)].position;
                    m_list.erase(m_list.begin() + again);
                    if (position >= 0) {
                        m_stack[std::size_t(position)].listed = false;
                        removeAt(position);
                    }
                }
            }
            reconstruct();
            pushFormatting(token);
            return;
        }
        case GUMBO_TAG_NOBR:
            reconstruct();
            if (findInScope(GUMBO_TAG_NOBR, Scope::Default) >= 0) {
                adoptionAgency(GUMBO_TAG_NOBR);
                reconstruct();
            }
            pushFormatting(token);
            return;
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_MARQUEE:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_TEMPLATE:
            if (t != GUMBO_TAG_TEMPLATE)
                reconstruct();
            push(t);
            pushMarker();
            return;
        case GUMBO_TAG_TABLE: {
            const int at = tableContext();
            if (at >= 0 && m_stack[std::size_t(at)].tag != GUMBO_TAG_TD && m_stack[std::size_t(at)].tag != GUMBO_TAG_TH
                && m_stack[std::size_t(at)].tag != GUMBO_TAG_CAPTION) {
                popFrom(findInScope(GUMBO_TAG_TABLE, Scope::Table));
            }
            push(t);
            return;
        }
        case GUMBO_TAG_HR:
            closeInScope(GUMBO_TAG_P, Scope::Button);
            return;
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
            if (topIs(GUMBO_TAG_OPTION))
                popOne();
            reconstruct();
            push(t);
            return;
        case GUMBO_TAG_RB:
        case GUMBO_TAG_RTC:
        case GUMBO_TAG_RP:
        case GUMBO_TAG_RT:
            if (findInScope(GUMBO_TAG_RUBY, Scope::Default) >= 0)
                generateImpliedEndTags(t == GUMBO_TAG_RP || t == GUMBO_TAG_RT ? GUMBO_TAG_RTC : GUMBO_TAG_LAST);
            push(t);
            return;
        case GUMBO_TAG_MATH:
        case GUMBO_TAG_SVG:
            reconstruct();
            if (!token.selfClosing)
                push(t, true);
            return;
        default:
            break;
        }
        if (isHeading(t)) {
            closeInScope(GUMBO_TAG_P, Scope::Button);
            if (!top().foreign && isHeading(top().tag))
                popOne();
            push(t);
            return;
        }
        if (closesParagraph(t)) {
            closeInScope(GUMBO_TAG_P, Scope::Button);
            push(t);
            return;
        }
        if (isFormatting(t)) {
            reconstruct();
            pushFormatting(token);
            return;
        }
        reconstruct();
        if (!isVoid(t))
            push(token.tag);
    }

    void endTag(const TagToken &token)
    {
        const Tag t = token.tag;
        m_work += kWalkCost * (depth() + 1);
        if (top().foreign) {
            const int position = lastOf(t, true);
            if (position >= 2 && position > lastMarked(kHtml)) {
                popFrom(position);
                return;
            }
        }
        // Inside a select the parser ignores every other end tag, or closes the select for a table's.
        if (inSelect() && !isOneOf(t, {GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_SELECT, GUMBO_TAG_TEMPLATE})) {
            if (!(isTableStructure(t) || t == GUMBO_TAG_TABLE) || findInScope(t, Scope::Table) < 0)
                return;
            popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
        }
        if (isBlockEnd(t)) {
            closeInScope(t, Scope::Default);
            return;
        }
        if (isHeading(t)) {
            const int index = findHeadingInScope();
            if (index >= 0) {
                generateImpliedEndTags(GUMBO_TAG_LAST);
                popFrom(index);
            }
            return;
        }
        if (isFormatting(t)) {
            adoptionAgency(t);
            return;
        }
        switch (t) {
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_HEAD:
            return;
        case GUMBO_TAG_P:
            closeInScope(GUMBO_TAG_P, Scope::Button);
            return;
        case GUMBO_TAG_LI:
            closeInScope(GUMBO_TAG_LI, Scope::ListItem);
            return;
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT:
            closeInScope(t, Scope::Default);
            return;
        case GUMBO_TAG_FORM:
            if (onStack(GUMBO_TAG_TEMPLATE))
                return; // gumbo leaves a form in a template open
            m_formOpen = false;
            removeAt(findInScope(GUMBO_TAG_FORM, Scope::Default));
            return;
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_MARQUEE:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_TEMPLATE:
            if (findInScope(t, t == GUMBO_TAG_TEMPLATE ? Scope::Table : Scope::Default) >= 0) {
                closeInScope(t, t == GUMBO_TAG_TEMPLATE ? Scope::Table : Scope::Default);
                clearToMarker();
            }
            return;
        case GUMBO_TAG_BR:
            reconstruct();
            return;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_CAPTION:
            if (findInScope(t, Scope::Table) >= 0) {
                popFrom(findInScope(t, Scope::Table));
                clearToMarker();
            }
            return;
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TABLE: {
            if (findInScope(t, Scope::Table) < 0)
                return;
            // An open cell (or, for the table's own end tag, a caption) is closed first, and with it
            // the formatting elements opened inside it; other elements just go.
            const int at = tableContext();
            const Tag context = at < 0 ? Tag(GUMBO_TAG_UNKNOWN) : m_stack[std::size_t(at)].tag;
            if (context == GUMBO_TAG_TD || context == GUMBO_TAG_TH || (context == GUMBO_TAG_CAPTION && t == GUMBO_TAG_TABLE)) {
                popFrom(at);
                clearToMarker();
            }
            popFrom(findInScope(t, Scope::Table));
            return;
        }
        case GUMBO_TAG_COLGROUP:
        case GUMBO_TAG_FRAMESET:
            if (topIs(t))
                popOne();
            return;
        case GUMBO_TAG_SELECT:
            if (findInScope(GUMBO_TAG_SELECT, Scope::Select) >= 0)
                popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
            return;
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
            if (inSelect()) {
                if (t == GUMBO_TAG_OPTGROUP && topIs(GUMBO_TAG_OPTION) && depth() > 3
                    && m_stack[std::size_t(depth() - 2)].tag == GUMBO_TAG_OPTGROUP)
                    popOne();
                if (topIs(t))
                    popOne();
                return;
            }
            break;
        default:
            break;
        }
        anyOtherEndTag(t);
    }

    const char *m_p;
    const char *const m_end;
    std::vector<Open> m_stack;
    std::vector<Entry> m_list;
    std::vector<std::vector<int>> m_byTag;        // positions of the open HTML elements of each tag
    std::vector<std::vector<int>> m_foreignByTag; // and of the foreign ones
    std::array<std::vector<int>, kMarkCount> m_marks;
    QHash<QByteArray, Tag> m_names;
    QSet<std::size_t> m_attributeNames;
    qint64 m_work = 0;
    int m_maxDepth = 0;
    bool m_formOpen = false;
    bool m_frameset = false;
};

} // namespace

NestingEstimate estimateNesting(QByteArrayView html)
{
    return Scanner(html).run();
}

} // namespace koratel
