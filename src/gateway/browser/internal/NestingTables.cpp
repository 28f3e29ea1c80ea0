#include "gateway/browser/internal/NestingScanner.h"

namespace koratel::nesting {

// Nothing but options and option groups above a select.
bool Scanner::inSelect() const
{
    const int position = lastMarked(kNotOption);
    return position >= 0 && !m_stack[std::size_t(position)].foreign
        && m_stack[std::size_t(position)].tag == GUMBO_TAG_SELECT;
}

// The innermost element of table structure, or -1 when there is none above a template or html.
int Scanner::tableContext() const
{
    const int position = lastMarked(kTableContext);
    if (position < 0)
        return -1;
    const Tag tag = m_stack[std::size_t(position)].tag;
    return tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_HTML ? -1 : position;
}

void Scanner::tableStartTag(Tag t)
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

} // namespace koratel::nesting
