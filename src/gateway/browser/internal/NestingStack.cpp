#include "gateway/browser/internal/NestingScanner.h"

#include <algorithm>

namespace koratel::nesting {

// Around a move in the middle of the stack, which the parser pays for with a walk too.
void Scanner::unindexAll()
{
    for (const Open &e : m_stack)
        positionsOf(e.tag, e.foreign).clear();
    for (auto &positions : m_marks)
        positions.clear();
}

void Scanner::indexAll()
{
    for (int i = 0; i < depth(); ++i)
        index(i);
}

// Pops index and everything above it; html and body stay, and -1 (not found) pops nothing.
void Scanner::popFrom(int index)
{
    if (index < 0)
        return;
    index = std::max(index, 2);
    while (depth() > index)
        popOne();
}

// Takes the element at index out of the stack, leaving the ones above it open.
void Scanner::removeAt(int index)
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

int Scanner::findHeadingInScope() const
{
    int position = -1;
    for (int h = GUMBO_TAG_H1; h <= GUMBO_TAG_H6; ++h)
        position = std::max(position, lastOf(h));
    return position >= 0 && lastMarked(kEndsDefaultScope) <= position ? position : -1;
}

void Scanner::generateImpliedEndTags(Tag except)
{
    while (!top().foreign && top().tag != except
           && isOneOf(top().tag, {GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_P, GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC}))
        popOne();
}

void Scanner::closeInScope(Tag t, Scope scope)
{
    const int index = findInScope(t, scope);
    if (index < 0)
        return;
    generateImpliedEndTags(t);
    popFrom(index);
}

void Scanner::clearToMarker()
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
qint64 Scanner::lastEntrySearch() const
{
    if (m_list.empty() || m_list.back().position == kMarker)
        return 1;
    return m_list.back().position >= 0 ? m_list.back().position + 1 : depth();
}

void Scanner::reconstruct()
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

void Scanner::pushFormatting(const TagToken &token)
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

int Scanner::lastEntryAfterMarker(Tag t)
{
    for (int i = int(m_list.size()) - 1; i >= 0 && m_list[std::size_t(i)].position != kMarker; --i) {
        m_work += kListCost;
        if (m_list[std::size_t(i)].tag == t)
            return i;
    }
    return -1;
}

// The parser walks down to the element of that name, giving up at the first special one.
void Scanner::anyOtherEndTag(Tag t)
{
    const int position = lastOf(t);
    if (position < 2 || lastMarked(kSpecial) > position)
        return;
    generateImpliedEndTags(t);
    popFrom(position);
}

// The adoption agency: where it moves elements about, the scan keeps them all open.
void Scanner::adoptionAgency(Tag t)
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

void Scanner::text(qint64 length)
{
    if (m_list.empty())
        return;
    reconstruct();
    m_work += kSearchCost * length * lastEntrySearch();
}

} // namespace koratel::nesting
