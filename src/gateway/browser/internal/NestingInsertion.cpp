/*
 * Applies the HTML tree builder's rules for start and end tags to a stack of open elements, so
 * that nesting can be followed without building a tree. Both methods test the context first,
 * foreign content and then an open select, before they turn to the tag itself; a return on the way
 * means the tag is dealt with or ignored, while falling through hands it to the rules below. They
 * share the stack, the list of formatting elements with its markers, and the form state. The order
 * of the tests matters, since an earlier one may pop elements that a later one looks for.
 */
#include "gateway/browser/internal/NestingScanner.h"

#include <algorithm>

namespace koratel::nesting {

void Scanner::startTag(const TagToken &token)
{
    const Tag t = token.tag;
    // Charged before any return, so that ignored tags add to the work too, in proportion to the
    // stack's depth.
    m_work += kWalkCost * (depth() + 1);
    const bool foreignContent = top().foreign && !isIntegrationPoint(top());
    if (foreignContent) {
        // Inside SVG or MathML a tag is just nested, and a self-closing one opens nothing: after
        // <svg><g><path/> the stack ends in g.
        if (!breaksOutOfForeign(t, token.fontPresentation)) {
            if (!token.selfClosing)
                push(token.tag, true);
            return;
        }
        // Pops back to HTML or an integration point, then treats the tag as HTML: in <svg><g><div>
        // both g and svg go before the div is pushed. The two lowest entries stay.
        while (depth() > 2 && top().foreign && !isIntegrationPoint(top()))
            popOne();
    }
    // A colgroup holds col elements and its end tag may be left out, so another tag ends it; a
    // following tr would otherwise nest inside it.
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
            // The option lies above the optgroup, so it has to go first for the optgroup to be on
            // top.
            if (topIs(GUMBO_TAG_OPTION))
                popOne();
            if (topIs(GUMBO_TAG_OPTGROUP))
                popOne();
            push(t);
            return;
        // A select start tag inside a select acts as its end tag and opens nothing.
        case GUMBO_TAG_SELECT:
            popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
            return;
        case GUMBO_TAG_INPUT:
        case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_TEXTAREA:
            // These cannot stand in a select: they close it and then go on to the rules below as
            // if it had not been there.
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
    // A form end tag in their text is none: it must not clear the form pointer. (The scan does not
    // close a p for xmp, which can only count more.)
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
        // As HTML elements, foreign content's integration points included, they hold only text.
        // After a frameset the parser ignores them, and the scan reads on as markup.
        if (!m_frameset)
            skipRawText(t);
        return;
    case GUMBO_TAG_PLAINTEXT:
        if (!m_frameset)
            m_p = m_end; // the rest of the page is its text
        return;
    case GUMBO_TAG_FORM:
        // Forms do not nest: in <form><div><form> the second tag is ignored. A template on the
        // stack lifts this.
        if (m_formOpen && !onStack(GUMBO_TAG_TEMPLATE))
            return;
        closeInScope(GUMBO_TAG_P, Scope::Button);
        push(t);
        m_formOpen = true;
        return;
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT: {
        // An li closes an earlier li, and dd and dt close each other, unless a special element
        // other than address, div or p lies in between. In <li><div><li> the first li is closed;
        // in <li><ul><li> the ul shields it. The item is special itself, so with nothing in
        // between the two positions are equal.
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
        // Formatting elements that are listed but no longer open are reopened before the push, so
        // that they become parents of the new element: in <p><b>x</p><button> the button lies
        // inside a new b.
        reconstruct();
        push(t);
        return;
    case GUMBO_TAG_A: {
        const int entry = lastEntryAfterMarker(GUMBO_TAG_A);
        // Links do not nest, so an open a is ended as by its end tag. That can leave its entry in
        // place, for example when the element is out of scope; the entry and its element are then
        // removed by hand, and the position is read before the erase makes the entry invalid.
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
        // Done before the scope test, because it may reopen a nobr that the test then has to find.
        // The second call reopens what the adoption agency closed.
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
        // The marker keeps formatting elements from outside from being reopened inside this
        // element; the matching end tag clears the list back to it.
        pushMarker();
        return;
    case GUMBO_TAG_TABLE: {
        const int at = tableContext();
        // A table directly inside another's structure closes that one first, so <table><tr><table>
        // gives siblings. In a cell or caption it nests.
        if (at >= 0 && m_stack[std::size_t(at)].tag != GUMBO_TAG_TD && m_stack[std::size_t(at)].tag != GUMBO_TAG_TH
            && m_stack[std::size_t(at)].tag != GUMBO_TAG_CAPTION) {
            popFrom(findInScope(GUMBO_TAG_TABLE, Scope::Table));
        }
        push(t);
        return;
    }
    case GUMBO_TAG_HR:
        // An hr closes a paragraph but is void, so it is not pushed.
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
    // Has to precede the closesParagraph() test, which is true for headings too and would nest
    // them: <h1><h2> gives siblings.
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
    // The remaining names, unknown ones included, nest as ordinary elements; void ones hold
    // nothing and are not pushed.
    reconstruct();
    if (!isVoid(t))
        push(token.tag);
}

void Scanner::endTag(const TagToken &token)
{
    const Tag t = token.tag;
    m_work += kWalkCost * (depth() + 1);
    if (top().foreign) {
        const int position = lastOf(t, true);
        // The match must lie above the topmost HTML element, so that the tag closes within the
        // current stretch of foreign content: </svg> after <svg><g> pops both. Without a match the
        // HTML rules below apply, so that </div> can still close a div around an svg.
        if (position >= 2 && position > lastMarked(kHtml)) {
            popFrom(position);
            return;
        }
    }
    // Inside a select the parser ignores every other end tag, or closes the select for a table's;
    // browsers now read a form's there as anywhere in the body, and it clears the form pointer.
    if (inSelect() && t == GUMBO_TAG_FORM && !onStack(GUMBO_TAG_TEMPLATE))
        m_formEnds.push_back(m_tagStart - m_begin);
    if (inSelect() && !isOneOf(t, {GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_SELECT, GUMBO_TAG_TEMPLATE})) {
        // A table's end tag gets through only if its element is in table scope; the select is then
        // closed and the tag handled below.
        if (!(isTableStructure(t) || t == GUMBO_TAG_TABLE) || findInScope(t, Scope::Table) < 0)
            return;
        popFrom(findInScope(GUMBO_TAG_SELECT, Scope::Select));
    }
    if (isBlockEnd(t)) {
        closeInScope(t, Scope::Default);
        return;
    }
    if (isHeading(t)) {
        // The levels need not agree: </h2> closes an open h1.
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
        m_formEnds.push_back(m_tagStart - m_begin);
        // Takes out the form alone and not what was opened inside it: after <form><div></form> the
        // div is still open. The position of the tag is recorded whether or not a form is in
        // scope.
        removeAt(findInScope(GUMBO_TAG_FORM, Scope::Default));
        return;
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_MARQUEE:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_TEMPLATE:
        // Table scope reaches further than the default one: a cell, caption or object does not end
        // it, so a template is found through them.
        if (findInScope(t, t == GUMBO_TAG_TEMPLATE ? Scope::Table : Scope::Default) >= 0) {
            closeInScope(t, t == GUMBO_TAG_TEMPLATE ? Scope::Table : Scope::Default);
            clearToMarker();
        }
        return;
    case GUMBO_TAG_BR:
        // The parser reads </br> as <br>, which is void: it can reopen formatting elements but is
        // not pushed.
        reconstruct();
        return;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_CAPTION:
        // An inner table ends the scope, so in <td><table></td> the end tag does not close the
        // outer cell.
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
        // Tested before anything is popped, so that an end tag without its element leaves an open
        // cell alone.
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
            // An optgroup's end tag also closes an option left open directly inside it; the test
            // below then finds the optgroup on top.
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
    // Reached by names without a rule above, such as span, and by option and optgroup outside a
    // select.
    anyOtherEndTag(t);
}

} // namespace koratel::nesting
