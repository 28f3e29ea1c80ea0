/*
 * Turns a page's bytes into a flat model of its title, base address, refresh and forms, through
 * which callers read, fill and submit those forms. parse() decodes the body, checks its nesting
 * and has gumbo build a tree; Builder walks that tree once, then settles form owners, selects and
 * radio groups. The tree is gone before parse() returns, so the model holds copies. Form and
 * element handles are an index into the model plus a shared pointer that keeps the document alive,
 * so a write through one handle is seen by the others and by submission(). submit() fails unless
 * the model holds a navigate handler.
 */
#include "HtmlDocument.h"

#include "Charset.h"
#include "FormEncoding.h"
#include "HtmlDocumentPrivate.h"
#include "NestingScan.h"

#include <QHash>
#include <QRegularExpression>

#include <gumbo.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the sanitizer, while Clang answers through __has_feature. The call sits
// in an #if of its own because a preprocessor without __has_feature could not parse it, not even
// behind a false condition.
#define KORATEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORATEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KORATEL_ADDRESS_SANITIZER
#define KORATEL_ADDRESS_SANITIZER 0
#endif

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace koratel {

namespace {

// HTML's whitespace set, narrower than QChar::isSpace(): a no-break space or a vertical tab counts
// as text and survives the stripping.
bool isAsciiWhitespace(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' ';
}

// "Strip and collapse ASCII whitespace", one pass.
QString stripAndCollapse(QStringView text)
{
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (QChar c : text) {
        if (isAsciiWhitespace(c)) {
            // A space is owed here rather than written. Leading whitespace owes none, as out is
            // still empty, and a trailing one is not paid because no character follows: "  a \n b
            // " gives "a b".
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace)
            out += u' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

// CR LF and lone CR become LF, as a textarea's value has them.
QString normalizeToLf(const QString &text)
{
    if (!text.contains(u'\r'))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r') {
            out += u'\n';
            // CR LF is consumed as a pair, so "a\r\nb\r" becomes "a\nb\n", with two line breaks
            // and not three.
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

const GumboAttribute *attribute(const GumboElement &element, const char *name)
{
    return gumbo_get_attribute(&element.attributes, name);
}

bool hasAttribute(const GumboElement &element, const char *name)
{
    return attribute(element, name) != nullptr;
}

QString attributeValue(const GumboElement &element, const char *name)
{
    const GumboAttribute *attr = attribute(element, name);
    // A missing attribute and an empty one both come out empty; callers that must tell them apart
    // ask hasAttribute().
    return attr ? QString::fromUtf8(attr->value) : QString();
}

bool isText(const GumboNode *node)
{
    // gumbo gives whitespace-only text and CDATA sections node types of their own, yet keeps the
    // characters of all three in v.text. Comments are stored there too and must stay out.
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// The "child text content": the text of the node's text children.
void appendChildText(const GumboNode *node, QString &out)
{
    const GumboVector &children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto *child = static_cast<const GumboNode *>(children.data[i]);
        if (isText(child))
            out += QString::fromUtf8(child->v.text.text);
    }
}

// The text of all descendants but scripts, in tree order. A loop of its own, since the page
// chooses how deep it goes.
void appendDescendantText(const GumboNode *node, QString &out)
{
    // Each entry pairs an open element with the index of its next child, so that a parent resumes
    // where it stopped once a child is popped.
    std::vector<std::pair<const GumboNode *, unsigned>> stack{{node, 0}};
    while (!stack.empty()) {
        auto &[parent, next] = stack.back();
        const GumboVector &children = parent->v.element.children;
        if (next >= children.length) {
            stack.pop_back();
            continue;
        }
        // next is advanced before the emplace_back below, which may move the vector's storage and
        // leave parent and next dangling.
        const auto *child = static_cast<const GumboNode *>(children.data[next++]);
        if (isText(child))
            out += QString::fromUtf8(child->v.text.text);
        else if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag != GUMBO_TAG_SCRIPT)
            stack.emplace_back(child, 0);
    }
}

// Maps the attribute to one of HTML's known types in lower case, so that later comparisons need
// not care about case. The reference points into a static list and outlives the call.
const QString &validInputType(const QString &raw)
{
    static const QStringList types = {
        QStringLiteral("hidden"), QStringLiteral("text"), QStringLiteral("search"), QStringLiteral("tel"),
        QStringLiteral("url"), QStringLiteral("email"), QStringLiteral("password"), QStringLiteral("date"),
        QStringLiteral("month"), QStringLiteral("week"), QStringLiteral("time"), QStringLiteral("datetime-local"),
        QStringLiteral("number"), QStringLiteral("range"), QStringLiteral("color"), QStringLiteral("checkbox"),
        QStringLiteral("radio"), QStringLiteral("file"), QStringLiteral("submit"), QStringLiteral("image"),
        QStringLiteral("reset"), QStringLiteral("button")};
    const QString lower = raw.toLower();
    for (const QString &type : types) {
        if (type == lower)
            return type;
    }
    // This is "text", the fallback for a missing, empty or unknown type; reordering the list would
    // change it.
    return types[1];
}

// The types whose value is the value attribute itself: it is stored unsanitized, and setValue()
// marks the attribute as present.
bool isDefaultModeInput(const QString &type)
{
    return type == u"hidden" || type == u"submit" || type == u"image" || type == u"reset" || type == u"button";
}

bool isCheckable(const QString &type)
{
    return type == u"checkbox" || type == u"radio";
}

// Fills one document's model in a single pre-order walk. The steps of run() depend on their order:
// owners come after the walk, since a form attribute may name a form further down, and radio
// groups come after the owners, since a group is keyed by its form. One instance serves one page,
// as its ids and pending owners are not reset.
class Builder
{
public:
    Builder(HtmlDocument::Private &doc)
        : m_doc(doc)
    {
    }

    void run(const GumboNode *root)
    {
        walk(root);
        assignOwners();
        settleRadioGroups();
    }

private:
    // The context of one open element. walk() copies the parent's frame for a child and resets
    // what belongs to the parent node alone; enter() then changes the copy, so a context ends by
    // itself when its frame is popped.
    struct Frame
    {
        const GumboNode *node;
        unsigned next = 0;          // next child to visit
        int ancestorForm = -1;      // nearest form ancestor, as a form index
        int parserForm = -1;        // a form the parser closed inside a table, still taking controls
        int disabledFieldsets = 0;  // disabled fieldset ancestors whose first legend we are not in
        bool inDatalist = false;
        int select = -1;            // the select these options belong to
        bool optgroupDisabled = false;
        bool inOutput = false;      // text here is part of an output's value
        bool inScript = false;
        int output = -1;            // the control, when node is an output
        const GumboNode *disabledLegend = nullptr; // first legend child, when node is a disabled fieldset
    };

    // The candidates for one control's form owner, kept until assignOwners() picks among them.
    struct Pending
    {
        int ancestorForm;
        int parserForm;
        bool hasFormAttribute;
        QString formAttribute;
    };

    void walk(const GumboNode *root)
    {
        std::vector<Frame> stack;
        stack.push_back(Frame{root});
        while (!stack.empty()) {
            Frame &top = stack.back();
            // The root is a document node, not an element. Reading it through v.element works
            // because gumbo's document and element structures both begin with their children
            // vector.
            const GumboVector &children = top.node->v.element.children;
            if (top.next >= children.length) {
                // The output's subtree is finished, so its length is known: a textBegin of 10 with
                // 25 characters collected by now gives 15, the text of nested outputs included.
                if (top.output >= 0) {
                    HtmlControl &output = m_doc.controls[std::size_t(top.output)];
                    output.textLength = m_doc.outputText.size() - output.textBegin;
                }
                stack.pop_back();
                continue;
            }
            const auto *child = static_cast<const GumboNode *>(children.data[top.next++]);
            const bool collect = top.inOutput && !top.inScript;
            if (collect && isText(child))
                m_doc.outputText += QString::fromUtf8(child->v.text.text);
            if (child->type != GUMBO_NODE_ELEMENT)
                continue;
            Frame frame = top; // inherits the context
            frame.node = child;
            frame.next = 0;
            frame.disabledLegend = nullptr;
            frame.output = -1;
            frame.inScript = top.inScript || child->v.element.tag == GUMBO_TAG_SCRIPT;
            // Controls in the first legend of a disabled fieldset stay enabled, so that fieldset's
            // count is taken back for this subtree. With two nested disabled fieldsets, the inner
            // one's legend goes from 2 to 1 and is still disabled by the outer one.
            if (top.disabledLegend == child)
                --frame.disabledFieldsets;
            if (!enter(child, top, frame)) {
                // Subtree not part of the document's forms, yet perhaps of an output's text.
                if (collect && !frame.inScript)
                    appendDescendantText(child, m_doc.outputText);
                continue;
            }
            // top must not be used after this: the push may move the stack's storage.
            stack.push_back(frame);
        }
    }

    // Records the element; false to skip its subtree.
    bool enter(const GumboNode *node, Frame &parent, Frame &frame)
    {
        const GumboElement &element = node->v.element;
        if (element.tag == GUMBO_TAG_TEMPLATE)
            return false; // template contents are inert
        const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
        if (hasAttribute(element, "id")) {
            const QString id = attributeValue(element, "id");
            // The first element with an id claims it, whatever it is. A claim by something other
            // than a form is stored as -1, so that a later form with the same id is not taken
            // instead. forms.size() is the index this form is about to get below.
            if (!id.isEmpty() && !m_firstWithId.contains(id))
                m_firstWithId.insert(id, html && element.tag == GUMBO_TAG_FORM ? int(m_doc.forms.size()) : -1);
        }
        // SVG and MathML elements have no meaning for forms here, but HTML may be embedded in
        // them, so their subtree is walked.
        if (!html)
            return true;

        switch (element.tag) {
        case GUMBO_TAG_TITLE:
            // The first title settles the matter, even when it is empty.
            if (!m_haveTitle) {
                m_haveTitle = true;
                QString text;
                appendChildText(node, text);
                m_doc.title = stripAndCollapse(text);
            }
            return false;
        case GUMBO_TAG_BASE:
            // The first base element with an href counts, even when its address is invalid;
            // baseUrl then stays the page's own URL.
            if (!m_haveBase && hasAttribute(element, "href")) {
                m_haveBase = true;
                const QUrl base = m_doc.url.resolved(QUrl(attributeValue(element, "href").trimmed()));
                if (base.isValid())
                    m_doc.baseUrl = base;
            }
            return true;
        case GUMBO_TAG_META:
            // A refresh that is already set, by the response header or by an earlier meta element,
            // takes precedence. parseRefresh() gets baseUrl as it stands at this point of the
            // walk.
            if (!m_doc.refresh && attributeValue(element, "http-equiv").trimmed().compare(u"refresh", Qt::CaseInsensitive) == 0) {
                const QString content = attributeValue(element, "content");
                if (!content.isEmpty())
                    m_doc.refresh = parseRefresh(content, m_doc.baseUrl);
            }
            return true;
        case GUMBO_TAG_FORM: {
            HtmlFormModel form;
            // Tells a missing action from an empty one, which attributeValue() reads alike.
            form.hasAction = hasAttribute(element, "action");
            form.action = attributeValue(element, "action");
            form.method = attributeValue(element, "method");
            form.enctype = attributeValue(element, "enctype");
            form.acceptCharset = attributeValue(element, "accept-charset");
            const int index = int(m_doc.forms.size());
            m_doc.forms.push_back(std::move(form));
            frame.ancestorForm = index;
            // A form start tag inside a table leaves an empty form there, yet the parser goes on
            // to give it the controls that follow, as browsers do.
            const GumboTag parentTag = parent.node->type == GUMBO_NODE_ELEMENT ? parent.node->v.element.tag : GUMBO_TAG_UNKNOWN;
            // The index goes into the parent's frame, from which the siblings that follow inherit
            // it. In a table that holds an empty form and then a row with an input, the input has
            // no form ancestor and gets its owner from parserForm.
            if (parentTag == GUMBO_TAG_TABLE || parentTag == GUMBO_TAG_TBODY || parentTag == GUMBO_TAG_THEAD
                || parentTag == GUMBO_TAG_TFOOT || parentTag == GUMBO_TAG_TR)
                parent.parserForm = index;
            return true;
        }
        case GUMBO_TAG_DATALIST:
            frame.inDatalist = true;
            return true;
        case GUMBO_TAG_FIELDSET: {
            addControl(node, frame, ControlKind::Fieldset);
            if (hasAttribute(element, "disabled")) {
                ++frame.disabledFieldsets;
                // Null when the fieldset has no legend child; no child compares equal to that in
                // walk(), so the whole subtree counts as disabled.
                frame.disabledLegend = firstLegendChild(node);
            }
            return true;
        }
        case GUMBO_TAG_INPUT:
            addControl(node, frame, ControlKind::Input);
            return false;
        case GUMBO_TAG_BUTTON:
            addControl(node, frame, ControlKind::Button);
            return true;
        case GUMBO_TAG_TEXTAREA:
            addControl(node, frame, ControlKind::Textarea);
            return false;
        case GUMBO_TAG_SELECT:
            // Kept as an index, since m_doc.controls grows during the walk and a pointer into it
            // would dangle.
            frame.select = addControl(node, frame, ControlKind::Select);
            return true;
        case GUMBO_TAG_OBJECT:
            addControl(node, frame, ControlKind::Object);
            return true;
        case GUMBO_TAG_OUTPUT:
            // addControl() notes where the output's text begins, so it has to run before any child
            // is visited; walk() sets the length when this frame is popped.
            frame.output = addControl(node, frame, ControlKind::Output);
            frame.inOutput = true;
            return true;
        case GUMBO_TAG_OPTGROUP:
            frame.optgroupDisabled = hasAttribute(element, "disabled");
            return true;
        case GUMBO_TAG_OPTION:
            // Options outside a select, such as those of a plain datalist, belong to no control
            // and are not recorded.
            if (frame.select >= 0) {
                HtmlOption option;
                if (hasAttribute(element, "value")) {
                    option.value = attributeValue(element, "value");
                } else {
                    // Without a value attribute the collapsed text is the value: an option that
                    // reads " Two  words " is worth "Two words".
                    QString text;
                    appendDescendantText(node, text);
                    option.value = stripAndCollapse(text);
                }
                option.selected = hasAttribute(element, "selected");
                option.disabled = hasAttribute(element, "disabled") || frame.optgroupDisabled;
                m_doc.controls[std::size_t(frame.select)].options.push_back(std::move(option));
                return false; // in a select, an option holds only text
            }
            return true;
        default:
            return true;
        }
    }

    // Looks at direct children alone, so a legend nested deeper exempts no controls.
    static const GumboNode *firstLegendChild(const GumboNode *fieldset)
    {
        const GumboVector &children = fieldset->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto *child = static_cast<const GumboNode *>(children.data[i]);
            if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_LEGEND
                && child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML)
                return child;
        }
        return nullptr;
    }

    // Appends the control and its Pending entry together, so that one index means the same control
    // in both vectors; assignOwners() depends on that. The index is returned for callers that add
    // options or text later.
    int addControl(const GumboNode *node, const Frame &frame, ControlKind kind)
    {
        const GumboElement &element = node->v.element;
        HtmlControl control;
        control.kind = kind;
        control.name = attributeValue(element, "name");
        control.id = attributeValue(element, "id");
        control.inDatalist = frame.inDatalist;
        // Object and output elements have no disabled attribute in HTML, so theirs is ignored and
        // a surrounding fieldset alone disables them.
        control.disabled = frame.disabledFieldsets > 0
            || (kind != ControlKind::Object && kind != ControlKind::Output && hasAttribute(element, "disabled"));
        control.hasValueAttribute = hasAttribute(element, "value");
        control.dirname = attributeValue(element, "dirname");
        control.rtl = attributeValue(element, "dir").compare(u"rtl", Qt::CaseInsensitive) == 0;
        switch (kind) {
        case ControlKind::Input:
            control.type = validInputType(attributeValue(element, "type"));
            control.checked = hasAttribute(element, "checked");
            control.value = attributeValue(element, "value");
            // Other types pass through the same rules as a value written by setValue(): a number
            // field marked up with "abc" starts out empty.
            if (!isDefaultModeInput(control.type) && !isCheckable(control.type) && control.type != u"file")
                control.value = sanitizeInputValue(control.type, control.value);
            break;
        case ControlKind::Button: {
            const QString type = attributeValue(element, "type").toLower();
            // HTML's default for a button is to submit, so a missing or unknown type ends up
            // there.
            control.type = (type == u"reset" || type == u"button") ? type : QStringLiteral("submit");
            control.value = attributeValue(element, "value");
            break;
        }
        case ControlKind::Textarea: {
            QString text;
            appendChildText(node, text);
            control.value = normalizeToLf(text);
            break;
        }
        case ControlKind::Select:
            control.multiple = hasAttribute(element, "multiple");
            break;
        case ControlKind::Output:
            // Nested outputs share one copy of their text; each keeps only where its own lies.
            control.textBegin = m_doc.outputText.size();
            break;
        default:
            break;
        }
        const int index = int(m_doc.controls.size());
        m_doc.controls.push_back(std::move(control));
        // The presence of the form attribute is kept apart from its text, because an attribute
        // that is present but empty leaves the control without an owner, whereas a missing one
        // falls back to the ancestors.
        Pending pending{frame.ancestorForm, frame.parserForm, hasAttribute(element, "form"), attributeValue(element, "form")};
        m_pending.push_back(std::move(pending));
        // Noted for later, since the select's options are appended after this call.
        if (kind == ControlKind::Select)
            m_selects.push_back(index);
        return index;
    }

    // Form owners, once every id is known: form="id" names the first element with that id, which
    // must be a form; otherwise the nearest form ancestor, or the form the parser had open.
    void assignOwners()
    {
        for (std::size_t i = 0; i < m_doc.controls.size(); ++i) {
            const Pending &pending = m_pending[i];
            int owner = -1;
            // The attribute overrides the ancestors even when it leads nowhere. If the id belongs
            // first to a div and then to a form, the lookup gives -1, and the control appears in
            // no form's list.
            if (pending.hasFormAttribute)
                owner = m_firstWithId.value(pending.formAttribute, -1);
            else if (pending.ancestorForm >= 0)
                owner = pending.ancestorForm;
            else
                owner = pending.parserForm;
            m_doc.controls[i].form = owner;
            // Controls are added by rising index, so a form's list stays in tree order even for
            // those that joined it by attribute. HtmlForm::All() takes the first match in that
            // order.
            if (owner >= 0)
                m_doc.forms[std::size_t(owner)].controls.push_back(int(i));
        }
        for (int index : m_selects)
            settleSelect(m_doc.controls[std::size_t(index)]);
    }

    // A select that shows one option has exactly one selected, the last marked or else the first
    // enabled one; a list box keeps only the last mark unless it takes several.
    static void settleSelect(HtmlControl &select)
    {
        // A select that takes several keeps each mark as the page set it.
        if (select.multiple)
            return;
        // Clears each mark and remembers the last, so that at most one is set again below: with
        // options 1 and 3 marked, 3 remains.
        int last = -1;
        for (std::size_t i = 0; i < select.options.size(); ++i) {
            if (select.options[i].selected)
                last = int(i);
            select.options[i].selected = false;
        }
        // Without a mark the first enabled option stands in. If the select is empty or all its
        // options are disabled, last stays -1, nothing is selected and value() returns an empty
        // string.
        if (last < 0) {
            for (std::size_t i = 0; i < select.options.size(); ++i) {
                if (!select.options[i].disabled) {
                    last = int(i);
                    break;
                }
            }
        }
        if (last >= 0)
            select.options[std::size_t(last)].selected = true;
    }

    // Only one radio button of a group is checked: the last one the page marked.
    void settleRadioGroups()
    {
        // Maps a form index and a name to the checked button seen last; that button loses its mark
        // when another checked one of its group turns up. Buttons without an owner share the form
        // index -1 and are grouped by name there. Nameless buttons form no group and keep their
        // marks.
        QHash<QPair<int, QString>, int> checkedInGroup;
        for (std::size_t i = 0; i < m_doc.controls.size(); ++i) {
            HtmlControl &control = m_doc.controls[i];
            if (control.kind != ControlKind::Input || control.type != u"radio" || !control.checked || control.name.isEmpty())
                continue;
            const auto key = qMakePair(control.form, control.name);
            const auto previous = checkedInGroup.constFind(key);
            if (previous != checkedInGroup.constEnd())
                m_doc.controls[std::size_t(*previous)].checked = false;
            checkedInGroup.insert(key, int(i));
        }
    }

    HtmlDocument::Private &m_doc;
    QHash<QString, int> m_firstWithId; // id -> form index, or -1 when that element is no form
    std::vector<Pending> m_pending;    // parallel to controls
    std::vector<int> m_selects;
    // Separate flags, because an empty title or an invalid base leaves the model looking as if
    // none had been met.
    bool m_haveTitle = false;
    bool m_haveBase = false;
};

// Follows HTML's syntax for floating-point numbers: "-1.5e3" and ".5" pass unchanged, while "+1",
// "1." and " 1" give an empty string.
QString validFloatOrEmpty(const QString &value)
{
    static const QRegularExpression number(QStringLiteral("^-?(?:[0-9]+(?:\\.[0-9]+)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?$"));
    return number.match(value).hasMatch() ? value : QString();
}

// The pattern has to bring its own anchors, because match() accepts a hit anywhere in the value.
QString matchingOrEmpty(const QString &value, const char *pattern)
{
    const QRegularExpression re(QString::fromLatin1(pattern));
    return re.match(value).hasMatch() ? value : QString();
}

QString withoutLineBreaks(const QString &value)
{
    if (!value.contains(u'\n') && !value.contains(u'\r'))
        return value;
    // Breaks are removed, not replaced by a space: "a\r\nb" becomes "ab".
    QString out = value;
    out.remove(u'\n');
    out.remove(u'\r');
    return out;
}

// QString::trimmed() would also take a no-break space; this strips just the characters of
// isAsciiWhitespace(). For a value of whitespace alone, begin meets end and the result is empty.
QString trimmedAscii(const QString &value)
{
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && isAsciiWhitespace(value[begin]))
        ++begin;
    while (end > begin && isAsciiWhitespace(value[end - 1]))
        --end;
    return value.mid(begin, end - begin);
}

// gumbo makes many small allocations and frees each one again; one parse's memory taken from big
// blocks and released at once saves a quarter of the parse. The blocks are mapped from the system
// directly, so that the memory goes back to it when the parse is over, whatever malloc keeps.
class ParseArena
{
public:
    ParseArena() = default;
    // A copy would unmap the same blocks a second time.
    ParseArena(const ParseArena &) = delete;
    ParseArena &operator=(const ParseArena &) = delete;
    // Everything gumbo allocated here is gone after this, so the parse tree must not be used once
    // its arena is destroyed.
    ~ParseArena()
    {
        for (const auto &[block, size] : m_blocks)
            unmap(block, size);
        for (const auto &[block, size] : m_large)
            unmap(block, size);
    }

    // Static, with the signature that gumbo's options ask for; userdata carries the arena back in.
    static void *allocate(void *userdata, std::size_t size)
    {
        return static_cast<ParseArena *>(userdata)->take(size);
    }
    // Small pieces stay until the end; large ones (the buffers of long texts, as they grow) go at once.
    static void release(void *userdata, void *pointer)
    {
        // A pointer that is not listed here is null or a small piece, and is left alone.
        auto &large = static_cast<ParseArena *>(userdata)->m_large;
        const auto found = large.find(pointer);
        if (found != large.end()) {
            // The entry holds the length that munmap needs, so it is read before the erase
            // destroys it.
            unmap(found->first, found->second);
            large.erase(found);
        }
    }

private:
    // Also sets the border between small and large pieces: a request above an eighth of it, 128
    // KiB, gets a mapping of its own.
    static constexpr std::size_t kBlockSize = 1024 * 1024;
    // gumbo's structures hold nothing wider than a pointer.
    static constexpr std::size_t kAlignment = alignof(void *);

    static void *map(std::size_t size)
    {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            qFatal("Out of memory while parsing a page"); // gumbo has no way to take a failure
        return p;
    }
    static void unmap(void *p, std::size_t size) { munmap(p, size); }

    void *take(std::size_t size)
    {
        // Rounds up to a multiple of the alignment, which must be a power of two for this mask.
        // With 8-byte pointers, 13 becomes 20 with the low three bits cleared, 16, and 16 stays
        // 16. This keeps m_next aligned for the next piece.
        size = (size + kAlignment - 1) & ~(kAlignment - 1);
        if (size > kBlockSize / 8) {
            void *p = map(size);
            m_large.emplace(p, size);
            return p;
        }
        // The rest of the old block is given up. It is smaller than the request, so less than 128
        // KiB of each 1 MiB block goes unused this way.
        if (size > m_left) {
            m_next = static_cast<char *>(map(kBlockSize));
            m_blocks.emplace_back(m_next, kBlockSize);
            m_left = kBlockSize;
        }
        void *p = m_next;
        m_next += size;
        m_left -= size;
        return p;
    }

    std::vector<std::pair<void *, std::size_t>> m_blocks;
    // Large pieces by address, with their rounded length.
    std::unordered_map<void *, std::size_t> m_large;
    char *m_next = nullptr;
    // Bytes still free from m_next on; 0 at first, so that the first small request maps a block.
    std::size_t m_left = 0;
};

// Returns the memory that malloc keeps after a large page's model or parse is freed.
void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// In bytes of UTF-8. malloc_trim() goes over the whole heap, so smaller pages skip it.
constexpr qsizetype kTrimAfter = 1024 * 1024;

} // namespace

// Applies an input type's value rules, both to the page's markup and to values written later. type
// must be a lower-case name as validInputType() returns it; a type without a rule here gets its
// value back unchanged. A value that breaks its type's syntax is not reported but replaced, by an
// empty string or by the type's default.
QString sanitizeInputValue(const QString &type, const QString &value)
{
    if (type == u"text" || type == u"search" || type == u"tel" || type == u"password")
        return withoutLineBreaks(value);
    if (type == u"url" || type == u"email")
        return trimmedAscii(withoutLineBreaks(value));
    if (type == u"number")
        return validFloatOrEmpty(value);
    // A slider has no empty state; 50 is the middle of HTML's default range of 0 to 100.
    if (type == u"range") {
        const QString number = validFloatOrEmpty(value);
        return number.isEmpty() ? QStringLiteral("50") : number;
    }
    // A colour has no empty state either: "#FFAA00" becomes "#ffaa00", while "red" and "#fa0"
    // become black.
    if (type == u"color") {
        static const QRegularExpression color(QStringLiteral("^#[0-9a-fA-F]{6}$"));
        return color.match(value).hasMatch() ? value.toLower() : QStringLiteral("#000000");
    }
    if (type == u"date")
        return matchingOrEmpty(value, "^[0-9]{4,}-[0-9]{2}-[0-9]{2}$");
    if (type == u"month")
        return matchingOrEmpty(value, "^[0-9]{4,}-[0-9]{2}$");
    if (type == u"week")
        return matchingOrEmpty(value, "^[0-9]{4,}-W[0-9]{2}$");
    // Seconds, and up to three decimals of them, are optional: "09:30" and "09:30:15.250" pass,
    // while "9:30" gives an empty string.
    if (type == u"time")
        return matchingOrEmpty(value, "^[0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?$");
    // The date and the time may be separated by a T or by a space; whichever is found is kept.
    if (type == u"datetime-local")
        return matchingOrEmpty(value, "^[0-9]{4,}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?$");
    return value;
}

HtmlDocument::HtmlDocument(const QUrl &url)
    : d(std::make_unique<Private>())
{
    d->url = url;
    d->baseUrl = url;
}

HtmlDocument::~HtmlDocument()
{
    // Read before reset() destroys it. The trim has to follow the reset, since only then has the
    // model's memory been freed.
    const bool large = d->pageBytes >= kTrimAfter;
    d.reset();
    if (large)
        returnFreedMemory();
}

namespace {

// Fills doc from the body. When the nesting estimate refuses the page, gumbo is not run: encoding
// and pageBytes are set, the title and the forms stay empty, and unreadableReason() gives the
// cause.
void parseMarkup(HtmlDocument::Private &doc, QByteArrayView body, QByteArrayView contentType)
{
    charset::DecodedPage page = charset::decodePage(body, contentType);
    doc.encoding = page.encoding;
    // gumbo reads UTF-8; re-encoding costs one linear pass and keeps one parser for all charsets.
    const QByteArray utf8 = page.text.toUtf8();
    // Dropped at once, so that the decoded text does not stay in memory beside its UTF-8 copy and
    // gumbo's tree.
    page.text = QString();
    doc.pageBytes = utf8.size();

    const NestingEstimate estimate = estimateNesting(utf8);
    if (!estimate.refusal.isEmpty()) {
        doc.unreadable = estimate.refusal;
        return;
    }

    GumboOptions options = kGumboDefaultOptions;
    // Nothing here reads gumbo's list of errors, and with 0 it records none.
    options.max_errors = 0;
#if KORATEL_ADDRESS_SANITIZER
    // Under AddressSanitizer the parser's allocations stay separate, so that it sees each of them.
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    if (output) {
        Builder(doc).run(output->document);
        gumbo_destroy_output(&options, output);
    }
#else
    // Lives until the end of this function, and the tree with it; by then Builder has copied what
    // the model keeps.
    ParseArena arena;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    if (output)
        Builder(doc).run(output->document);
    // The tree goes with the arena; gumbo_destroy_output would only walk it to free nothing.
#endif
}

} // namespace

// Hands back a document even for a page that could not be read, so callers learn of that from
// unreadableReason() and not from a null pointer. It is created by make_shared because Forms()
// calls shared_from_this(), which needs a shared owner.
std::shared_ptr<HtmlDocument> HtmlDocument::parse(const QUrl &url,
    QByteArrayView body,
    QByteArrayView contentType,
    QByteArrayView refreshHeader)
{
    auto document = std::make_shared<HtmlDocument>(url);
    Private &doc = *document->d;
    if (!refreshHeader.isEmpty())
        doc.refresh = parseRefresh(QString::fromLatin1(refreshHeader), url);

    parseMarkup(doc, body, contentType);
    // The decoded copies and the parse are gone now; what malloc kept of them goes back.
    if (doc.pageBytes >= kTrimAfter)
        returnFreedMemory();
    return document;
}

QUrl HtmlDocument::url() const
{
    return d->url;
}

QString HtmlDocument::title() const
{
    return d->title;
}

QByteArray HtmlDocument::encoding() const
{
    return d->encoding;
}

QUrl HtmlDocument::baseUrl() const
{
    return d->baseUrl;
}

std::optional<Refresh> HtmlDocument::refresh() const
{
    return d->refresh;
}

QString HtmlDocument::unreadableReason() const
{
    return d->unreadable;
}

int HtmlDocument::formCount() const
{
    return int(d->forms.size());
}

// index counts from 0 in tree order, while the message counts from 1 as a person would: Forms(2)
// on a page with one form says that there is no form number 3.
Result<HtmlForm> HtmlDocument::Forms(int index)
{
    const int count = formCount();
    if (count == 0)
        return Result<HtmlForm>::failure(QStringLiteral("The page has no form."));
    if (index < 0 || index >= count) {
        const QString has = count == 1 ? QStringLiteral("The page has 1 form") : QStringLiteral("The page has %1 forms").arg(count);
        return Result<HtmlForm>::failure(QStringLiteral("%1; there is no form number %2.").arg(has).arg(index + 1));
    }
    return HtmlForm(shared_from_this(), index);
}

HtmlForm::HtmlForm(std::shared_ptr<HtmlDocument> document, int index)
    : m_document(std::move(document))
    , m_index(index)
{
}

// Finds the form's first control in tree order whose name or id equals name, case included. A
// control that matches by id therefore comes before a later one that matches by name. An empty
// name is refused up front, as it would match any control that lacks a name or an id.
Result<HtmlElement> HtmlForm::All(const QString &name) const
{
    const HtmlDocument::Private &doc = *m_document->d;
    if (!name.isEmpty()) {
        for (int index : doc.forms[std::size_t(m_index)].controls) {
            // The form's list holds indices into the document's controls; HtmlElement takes such
            // an index, not the position within the form.
            const HtmlControl &control = doc.controls[std::size_t(index)];
            if (control.name == name || control.id == name)
                return HtmlElement(m_document, index);
        }
    }
    return Result<HtmlElement>::failure(QStringLiteral("The form has no field named \"%1\".").arg(name));
}

// Plans the request from the model as it stands now and sends nothing, so each call takes in the
// writes made before it.
Result<PageRequest> HtmlForm::submission() const
{
    return planSubmission(*m_document->d, m_index);
}

Status HtmlForm::submit() const
{
    const HtmlDocument::Private &doc = *m_document->d;
    if (!doc.navigate)
        return Status::failure(QStringLiteral("The form cannot be sent: its page is no longer the one shown."));
    Result<PageRequest> request = submission();
    if (!request)
        return request.status();
    // Copied first: navigating replaces the document, and with it this handler.
    const auto navigate = doc.navigate;
    return navigate(*request);
}

HtmlElement::HtmlElement(std::shared_ptr<HtmlDocument> document, int index)
    : m_document(std::move(document))
    , m_index(index)
{
}

QString HtmlElement::name() const
{
    return m_document->d->controls[std::size_t(m_index)].name;
}

QString HtmlElement::value() const
{
    const HtmlControl &control = m_document->d->controls[std::size_t(m_index)];
    switch (control.kind) {
    case ControlKind::Input:
        // HTML gives a checkbox or radio button without a value attribute the value "on", whether
        // it is checked or not.
        if (isCheckable(control.type) && !control.hasValueAttribute)
            return QStringLiteral("on");
        // The model may hold a value attribute from the markup, but that is no chosen file, so it
        // is not handed out.
        if (control.type == u"file")
            return {};
        return control.value;
    case ControlKind::Select:
        // Returns the first selected option, even if a multiple select has several.
        for (const HtmlOption &option : control.options) {
            if (option.selected)
                return option.value;
        }
        return {};
    case ControlKind::Fieldset:
    case ControlKind::Object:
        return {};
    case ControlKind::Output:
        // textBegin is 0 or more while the output still has the page's text, and -1 once
        // setValue() has replaced it.
        if (control.textBegin >= 0)
            return m_document->d->outputText.mid(control.textBegin, control.textLength);
        return control.value;
    default:
        return control.value;
    }
}

// Success does not mean that the value was kept as given, since it is fitted to the field: "abc"
// written to a number field succeeds and leaves it empty. Failure is left for text written to a
// file field and for elements that hold no value, fieldset and object.
Status HtmlElement::setValue(const QString &value)
{
    HtmlControl &control = m_document->d->controls[std::size_t(m_index)];
    // All() also finds controls by id, so a nameless one is called by its id in the messages.
    const QString label = control.name.isEmpty() ? control.id : control.name;
    switch (control.kind) {
    case ControlKind::Input:
        if (control.type == u"file") {
            // Clearing a file field is accepted and changes nothing, as value() reports it empty
            // anyway.
            if (!value.isEmpty())
                return Status::failure(QStringLiteral("The field \"%1\" takes a file, which cannot be filled in with text.").arg(label));
            return {};
        }
        // For these types the value and the attribute are one, so the attribute now counts as
        // present; without that, value() would go on answering "on" for a checkbox. The checked
        // state is not touched.
        if (isDefaultModeInput(control.type) || isCheckable(control.type)) {
            control.value = value;
            control.hasValueAttribute = true;
        } else {
            control.value = sanitizeInputValue(control.type, value);
        }
        return {};
    case ControlKind::Textarea:
        control.value = normalizeToLf(value);
        return {};
    case ControlKind::Select: {
        // Selects the first option with this value and clears the others, in a multiple select
        // too: for options a, b, b, writing "b" picks the second. If none matches, the select is
        // left without a selection and the write still succeeds.
        bool found = false;
        for (HtmlOption &option : control.options) {
            option.selected = !found && option.value == value;
            found = found || option.selected;
        }
        return {};
    }
    case ControlKind::Button:
        control.value = value;
        control.hasValueAttribute = true;
        return {};
    case ControlKind::Output:
        control.value = value;
        // Detaches this output from the shared text, which itself stays unchanged because an
        // enclosing output may cover the same stretch.
        control.textBegin = -1;
        return {};
    case ControlKind::Fieldset:
    case ControlKind::Object:
        break;
    }
    return Status::failure(QStringLiteral("The element \"%1\" has no value that can be written.").arg(label));
}

} // namespace koratel
