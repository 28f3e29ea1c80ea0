#pragma once

// The scanner behind estimateNesting(), in parts: the tokenizer's view (NestingScan.cpp), the kinds
// of element (NestingElements.h), the open elements and the active formatting elements
// (NestingStack.cpp), the start and end tags in the body (NestingInsertion.cpp), and tables and
// selects (NestingTables.cpp). Internal to the engine.

#include "gateway/browser/internal/NestingElements.h"
#include "gateway/browser/internal/NestingScan.h"

#include <QByteArray>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <vector>

namespace koratel::nesting {

// Costs, in about a nanosecond of parser time each, measured on gumbo 0.10: a stack walk per
// element passed, the linear search for an open formatting element per element passed, and the
// duplicate check per pair of attributes on one tag.
inline constexpr qint64 kWalkCost = 8;
inline constexpr qint64 kSearchCost = 1;
inline constexpr qint64 kAttributeCost = 32;
inline constexpr qint64 kListCost = 4; // per active formatting element looked at
// Beyond this many attributes on one tag the scan tells the names apart, as the parser does.
inline constexpr qint64 kFewAttributes = 64;
// Walks stop early in the parser, but each tag may walk more than once; this covers them.
inline constexpr int kOuterLoops = 8;

inline constexpr int kClosed = -1;
inline constexpr int kMarker = -2;

struct Entry
{
    Tag tag = GUMBO_TAG_UNKNOWN;
    quint64 attributes = 0; // order-free digest, for the limit of three alike
    int position = kClosed; // on the stack, or kClosed, or kMarker
};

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
    explicit Scanner(QByteArrayView html);

    NestingEstimate run();

private:
    bool over() const { return m_maxDepth > kMaximumNesting || m_work > kMaximumParseWork; }
    int depth() const { return int(m_stack.size()); }
    const Open &top() const { return m_stack.back(); }
    bool topIs(Tag t) const { return !top().foreign && top().tag == t; }

    // --- the tokenizer's view: just enough to know where tags are ---

    void markup();
    void skipPast(char c);
    void skipDeclaration();
    bool readTag(TagToken &token);
    Tag intern(const char *name, qsizetype length);
    bool isTagAt(const char *q, bool end, const char *name, std::size_t length) const;
    void skipRawText(Tag tag);

    // --- the tree builder's view: the open elements ---

    void push(Tag t, bool foreign = false);
    std::vector<int> &positionsOf(Tag t, bool foreign);

    int lastOf(Tag t, bool foreign = false) const
    {
        const auto &byTag = foreign ? m_foreignByTag : m_byTag;
        if (std::size_t(t) >= byTag.size() || byTag[std::size_t(t)].empty())
            return -1;
        return byTag[std::size_t(t)].back();
    }

    int lastMarked(Mark m) const { return m_marks[m].empty() ? -1 : m_marks[m].back(); }

    void index(int position);
    void unindexTop();
    void unindexAll();
    void indexAll();
    void popOne();
    void popFrom(int index);
    void removeAt(int index);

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

    int findHeadingInScope() const;
    bool onStack(Tag t) const { return lastOf(t) >= 0; }
    void generateImpliedEndTags(Tag except);
    void closeInScope(Tag t, Scope scope);

    // --- the active formatting elements ---

    void pushMarker() { m_list.push_back(Entry{GUMBO_TAG_UNKNOWN, 0, kMarker}); }
    void clearToMarker();
    qint64 lastEntrySearch() const;
    void reconstruct();
    void pushFormatting(const TagToken &token);
    int lastEntryAfterMarker(Tag t);
    void anyOtherEndTag(Tag t);
    void adoptionAgency(Tag t);
    void text(qint64 length);

    // --- tables and selects ---

    bool inSelect() const;
    int tableContext() const;
    void tableStartTag(Tag t);

    // --- tags in the body ---

    void startTag(const TagToken &token);
    void endTag(const TagToken &token);

    const char *const m_begin;
    const char *m_p;
    const char *const m_end;
    const char *m_tagStart = nullptr; // the '<' of the tag being read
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
    std::vector<qsizetype> m_formEnds;
    bool m_frameset = false;
};

// The stack's own bookkeeping, inline: every tag goes through it.

inline void Scanner::push(Tag t, bool foreign)
{
    // Inserted into the current node, or (kept out of a table) higher up: never deeper.
    const int level = m_stack.empty() ? 1 : top().level + 1;
    const bool math = foreign && (t == GUMBO_TAG_MATH || (t != GUMBO_TAG_SVG && !m_stack.empty() && top().foreign && top().math));
    m_stack.push_back(Open{t, foreign, false, cachedMarksOf(t, foreign), level, math});
    index(depth() - 1);
    m_maxDepth = std::max(m_maxDepth, level);
}

inline std::vector<int> &Scanner::positionsOf(Tag t, bool foreign)
{
    auto &byTag = foreign ? m_foreignByTag : m_byTag;
    if (std::size_t(t) >= byTag.size())
        byTag.resize(std::size_t(t) + 1);
    return byTag[std::size_t(t)];
}

inline void Scanner::index(int position)
{
    const Open &e = m_stack[std::size_t(position)];
    positionsOf(e.tag, e.foreign).push_back(position);
    for (int m = 0; m < kMarkCount; ++m) {
        if (e.marks & (1u << m))
            m_marks[std::size_t(m)].push_back(position);
    }
}

inline void Scanner::unindexTop()
{
    const Open &e = m_stack.back();
    positionsOf(e.tag, e.foreign).pop_back();
    for (int m = 0; m < kMarkCount; ++m) {
        if (e.marks & (1u << m))
            m_marks[std::size_t(m)].pop_back();
    }
}

inline void Scanner::popOne()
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

} // namespace koratel::nesting
