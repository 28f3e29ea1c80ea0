#pragma once

// The kinds of element that the scan behind estimateNesting() tells apart, as the parser's tree
// builder does, and the marks by which it indexes the open elements. Inline, as the scan asks at
// every tag. Internal to the engine.

#include <QtGlobal>

#include <gumbo.h>

#include <array>
#include <initializer_list>

namespace koratel::nesting {

// A GumboTag, or a number past GUMBO_TAG_LAST for a name the parser does not know.
using Tag = int;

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

inline bool isOneOf(Tag tag, std::initializer_list<GumboTag> tags)
{
    for (GumboTag t : tags) {
        if (tag == t)
            return true;
    }
    return false;
}

inline bool isHeading(Tag t)
{
    return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6;
}

inline bool isFormatting(Tag t)
{
    return isOneOf(t, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
}

// Start tags that close an open p first.
inline bool closesParagraph(Tag t)
{
    return isHeading(t)
        || isOneOf(t, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_PRE, GUMBO_TAG_LISTING});
}

// End tags that close their element when it is in scope, and nothing otherwise.
inline bool isBlockEnd(Tag t)
{
    return (closesParagraph(t) && t != GUMBO_TAG_P && !isHeading(t)) || t == GUMBO_TAG_BUTTON;
}

inline bool isVoid(Tag t)
{
    return isOneOf(t, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE, GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_ISINDEX, GUMBO_TAG_MENUITEM});
}

// Counting more elements special than the parser does only makes the scan pop less.
inline bool isSpecial(const Open &e)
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

inline bool endsScope(const Open &e, Scope scope)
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
inline bool isIntegrationPoint(const Open &e)
{
    if (!e.foreign)
        return false;
    if (e.math)
        return isOneOf(e.tag, {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT});
    return isOneOf(e.tag, {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE});
}

// HTML start tags that end foreign content.
inline bool breaksOutOfForeign(Tag t, bool fontWithPresentation)
{
    return (t == GUMBO_TAG_FONT && fontWithPresentation) || isHeading(t)
        || isOneOf(t, {GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CENTER, GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM, GUMBO_TAG_EMBED, GUMBO_TAG_HEAD, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI, GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NOBR, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT, GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR});
}

inline bool isTableStructure(Tag t)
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

inline unsigned marksOf(const Open &e)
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
inline unsigned cachedMarksOf(Tag tag, bool foreign)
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

} // namespace koratel::nesting
