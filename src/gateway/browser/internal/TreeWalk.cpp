/*
 * Walks a Gumbo tree once in tree order and records the title, base, refresh, forms and controls
 * in the DocumentModel. Context such as the nearest form, the enclosing select or the count of
 * disabled fieldsets travels down in a Frame that each element copies from its parent and enter
 * then adjusts. Form owners can't be known during the walk, since an id may come later in the
 * page, so addControl leaves a Pending entry per control. Builder::run therefore has to finish the
 * walk before it assigns owners and settles selects, and settles radio groups last, because those
 * are keyed by owner.
 */
#include "gateway/browser/internal/TreeWalk.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/FormValues.h"
#include "gateway/browser/internal/TreeWalkBuilder.h"

#include <optional>
#include <utility>
#include <vector>

namespace koratel {

namespace {

// "Strip and collapse ASCII whitespace", one pass.
QString stripAndCollapse(QStringView text)
{
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (QChar c : text) {
        if (ascii::isWhitespace(c)) {
            // Whitespace only marks a space as due, and only once something has been written, so
            // leading and trailing runs vanish: "  a \n b " gives "a b".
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
    // A missing attribute and an empty one both come out empty here; where the difference matters,
    // callers ask hasAttribute as well.
    const GumboAttribute *attr = attribute(element, name);
    return attr ? QString::fromUtf8(attr->value) : QString();
}

bool isText(const GumboNode *node)
{
    // Gumbo gives text made only of whitespace a node type of its own; without it "a" and "b" in
    // neighbouring elements would lose the space between them.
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

// Calls onText with each text node below `node` in tree order, going into the elements for which
// descend holds, until onText returns true. A loop of its own, since the page chooses how deep
// it goes.
template <typename Descend, typename OnText>
void forEachDescendantText(const GumboNode *node, Descend descend, OnText onText)
{
    // Each entry is an open node with the index of its next child, so the depth of the page costs
    // heap and not call stack.
    std::vector<std::pair<const GumboNode *, unsigned>> stack{{node, 0}};
    while (!stack.empty()) {
        // These are references into the stack: emplace_back below may move its entries, so next is
        // advanced before that call and neither name is used after it.
        auto &[parent, next] = stack.back();
        const GumboVector &children = parent->v.element.children;
        if (next >= children.length) {
            stack.pop_back();
            continue;
        }
        const auto *child = static_cast<const GumboNode *>(children.data[next++]);
        if (isText(child)) {
            if (onText(QString::fromUtf8(child->v.text.text)))
                return;
        } else if (child->type == GUMBO_NODE_ELEMENT && descend(child->v.element)) {
            stack.emplace_back(child, 0);
        }
    }
}

// The text of all descendants but scripts, in tree order.
void appendDescendantText(const GumboNode *node, QString &out)
{
    forEachDescendantText(
        node, [](const GumboElement &element) { return element.tag != GUMBO_TAG_SCRIPT; },
        [&out](const QString &text) {
            out += text;
            return false;
        });
}

// Returns a reference into the static list, which outlives the call. Case is ignored, so "DATE"
// gives "date"; a missing or unknown type gives types[1], "text", so the order of the first two
// entries matters.
const QString &validInputType(const QString &raw)
{
    static const QStringList types = {
        QStringLiteral("hidden"), QStringLiteral("text"), QStringLiteral("search"), QStringLiteral("tel"),
        QStringLiteral("url"), QStringLiteral("email"), QStringLiteral("password"), QStringLiteral("date"),
        QStringLiteral("month"), QStringLiteral("week"), QStringLiteral("time"), QStringLiteral("datetime-local"),
        QStringLiteral("number"), QStringLiteral("range"), QStringLiteral("color"), QStringLiteral("checkbox"),
        QStringLiteral("radio"), QStringLiteral("file"), QStringLiteral("submit"), QStringLiteral("image"),
        QStringLiteral("reset"), QStringLiteral("button")};
    const QString lower = ascii::toLower(raw);
    for (const QString &type : types) {
        if (type == lower)
            return type;
    }
    return types[1];
}

} // namespace

namespace treewalk {

// Depth-first with a stack of its own. A frame stays on the stack until its last child is done,
// which is the moment when an output's text is complete.
void Builder::walk(const GumboNode *root)
{
    std::vector<Frame> stack;
    stack.push_back(Frame{root});
    while (!stack.empty()) {
        Frame &top = stack.back();
        const GumboVector &children = top.node->v.element.children;
        if (top.next >= children.length) {
            // Everything added to outputText since textBegin lies inside this output, nested
            // outputs included. With "a", then an inner output holding "b", then "c", the inner
            // one gets begin 1 and length 1, the outer one begin 0 and length 3.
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
        // Only elements go on from here, so a frame's node can be read through v.element, apart
        // from the root, which the caller picks.
        if (child->type != GUMBO_NODE_ELEMENT)
            continue;
        // Changes go to the copy, so what enter sets holds for the child's subtree and never leaks
        // to its siblings. The fields reset below describe a single node and must not be
        // inherited.
        Frame frame = top; // inherits the context
        frame.node = child;
        frame.next = 0;
        frame.disabledLegend = nullptr;
        frame.output = -1;
        frame.inScript = top.inScript || child->v.element.tag == GUMBO_TAG_SCRIPT;
        // Controls in the first legend of a disabled fieldset stay enabled, so that fieldset is
        // taken off the count for this subtree. With two disabled fieldsets around it, the legend
        // of the inner one goes from 2 to 1 and its controls are still disabled by the outer one.
        if (top.disabledLegend == child)
            --frame.disabledFieldsets;
        // A title, textarea or option gets no frame, so the loop would never see its text; inside
        // an output it is gathered in one go instead.
        if (!enter(child, frame)) {
            // Subtree not part of the document's forms, yet perhaps of an output's text.
            if (collect && !frame.inScript)
                appendDescendantText(child, m_doc.outputText);
            continue;
        }
        // This may reallocate the stack and leave top dangling, so it has to be the last step of
        // the round.
        stack.push_back(frame);
    }
}

// Records the element; false to skip its subtree.
bool Builder::enter(const GumboNode *node, Frame &frame)
{
    const GumboElement &element = node->v.element;
    if (element.tag == GUMBO_TAG_TEMPLATE)
        return false; // template contents are inert
    const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
    if (hasAttribute(element, "id")) {
        const QString id = attributeValue(element, "id");
        // The first element with an id wins, even one that is no form or is SVG, which is why this
        // comes before the namespace test. A form is pushed further down in this same call, so the
        // present size of forms is the index it will get.
        if (!id.isEmpty() && !m_firstWithId.contains(id))
            m_firstWithId.insert(id, html && element.tag == GUMBO_TAG_FORM ? int(m_doc.forms.size()) : -1);
    }
    // SVG and MathML elements add nothing themselves but may hold HTML further down, so their
    // children are still visited.
    if (!html)
        return true;
    if (const GumboAttribute *dir = attribute(element, "dir")) {
        const QString value = QString::fromUtf8(dir->value);
        const Direction given = ascii::equalsIgnoringCase(value, u"ltr") ? Direction::Ltr
            : ascii::equalsIgnoringCase(value, u"rtl")                   ? Direction::Rtl
            : ascii::equalsIgnoringCase(value, u"auto")                  ? Direction::Auto
                                                                         : Direction::Unset;
        // An invalid dir leaves the inherited direction in force. The two fields change together,
        // as addControl uses directionFrom to tell a control's own "auto" from an ancestor's.
        if (given != Direction::Unset) {
            frame.direction = given;
            frame.directionFrom = node;
        }
    }

    switch (element.tag) {
    case GUMBO_TAG_TITLE:
        // The first title counts even when it is empty; an SVG title never gets this far.
        if (!m_haveTitle) {
            m_haveTitle = true;
            QString text;
            appendChildText(node, text);
            m_doc.title = stripAndCollapse(text);
        }
        return false;
    case GUMBO_TAG_BASE:
        // A base without href is passed over. The first one with it settles the matter, whether or
        // not it parses, so the flag is set before the attempt and a later base is not tried.
        if (!m_haveBase && hasAttribute(element, "href")) {
            m_haveBase = true;
            // An address that does not parse leaves the page's own as the base.
            const Result<Url> base = Url::parse(attributeValue(element, "href"), &m_doc.url, m_doc.encoding);
            if (base)
                m_doc.baseUrl = *base;
        }
        return true;
    case GUMBO_TAG_META:
        // The address is resolved against the base known at this point, so a base element further
        // down has no effect on it. Later metas are looked at only while refresh is unset.
        if (!m_doc.refresh && ascii::equalsIgnoringCase(attributeValue(element, "http-equiv"), u"refresh")) {
            const QString content = attributeValue(element, "content");
            if (!content.isEmpty())
                m_doc.refresh = parseRefresh(content, m_doc.baseUrl, m_doc.encoding);
        }
        return true;
    case GUMBO_TAG_FORM: {
        HtmlFormModel form;
        form.hasAction = hasAttribute(element, "action");
        form.action = attributeValue(element, "action");
        form.method = attributeValue(element, "method");
        form.enctype = attributeValue(element, "enctype");
        form.acceptCharset = attributeValue(element, "accept-charset");
        // Taken before the push, so it is the new form's own index. Descendants inherit it as
        // ancestorForm, the fallback when formPointerAt finds no form.
        const int index = int(m_doc.forms.size());
        m_doc.forms.push_back(std::move(form));
        frame.ancestorForm = index;
        m_formStarts.emplace_back(qsizetype(element.start_pos.offset), index);
        return true;
    }
    case GUMBO_TAG_DATALIST:
        frame.inDatalist = true;
        return true;
    case GUMBO_TAG_FIELDSET: {
        addControl(node, frame, ControlKind::Fieldset);
        // The count is for the descendants; addControl has already read the fieldset's own
        // attribute.
        if (hasAttribute(element, "disabled")) {
            ++frame.disabledFieldsets;
            // Null when there is no legend, which matches no child in walk, so the count then
            // holds for the whole subtree.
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
        // Options find their select through this inherited index, also from inside an optgroup. An
        // index stays right while controls grows, where a pointer might not.
        frame.select = addControl(node, frame, ControlKind::Select);
        return true;
    case GUMBO_TAG_OBJECT:
        addControl(node, frame, ControlKind::Object);
        return true;
    case GUMBO_TAG_OUTPUT:
        frame.output = addControl(node, frame, ControlKind::Output);
        frame.inOutput = true;
        return true;
    case GUMBO_TAG_OPTGROUP:
        frame.optgroupDisabled = hasAttribute(element, "disabled");
        return true;
    case GUMBO_TAG_OPTION:
        // An option outside a select, as in a datalist, is not recorded.
        if (frame.select >= 0) {
            HtmlOption option;
            // Presence decides, not content: an empty value attribute submits an empty string,
            // while an option without one takes its text, so " New  York " becomes "New York".
            if (hasAttribute(element, "value")) {
                option.value = attributeValue(element, "value");
            } else {
                QString text;
                appendDescendantText(node, text);
                option.value = stripAndCollapse(text);
            }
            option.selected = hasAttribute(element, "selected");
            // An optgroup's disabled state is folded in here, since settleSelect looks only at the
            // option when it picks the first enabled one.
            option.disabled = hasAttribute(element, "disabled") || frame.optgroupDisabled;
            m_doc.controls[std::size_t(frame.select)].options.push_back(std::move(option));
            return false; // in a select, an option holds only text
        }
        return true;
    default:
        return true;
    }
}

// The auto directionality of an element that is no form control: that of the first strong
// character of its text, leaving out what has a direction of its own; left to right without one.
// Each answer is kept, and the text under an element with a dir of its own is read for that
// element only, so that the page is read at most once however its dir="auto" nest.
bool Builder::autoDirectionIsRtl(const GumboNode *element)
{
    const auto known = m_autoDirections.constFind(element);
    if (known != m_autoDirections.constEnd())
        return *known;
    // Stays unset while the texts read so far have no strong character; the first one found ends
    // the search.
    std::optional<bool> rtl;
    forEachDescendantText(
        element, [](const GumboElement &child) { return !hasOwnDirection(child); },
        [&rtl](const QString &text) {
            rtl = firstStrongIsRtl(text);
            return rtl.has_value();
        });
    m_autoDirections.insert(element, rtl.value_or(false));
    return rtl.value_or(false);
}

bool Builder::hasOwnDirection(const GumboElement &element)
{
    // These count as having their own direction even without a dir attribute, so their text has no
    // say in that of an ancestor.
    if (element.tag_namespace == GUMBO_NAMESPACE_HTML
        && (element.tag == GUMBO_TAG_BDI || element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_STYLE
            || element.tag == GUMBO_TAG_TEXTAREA))
        return true;
    const GumboAttribute *dir = attribute(element, "dir");
    if (!dir)
        return false;
    const QString value = QString::fromUtf8(dir->value);
    // Accepts the same three values as enter; with any other dir the element's text still counts
    // towards its ancestor.
    return ascii::equalsIgnoringCase(value, u"ltr") || ascii::equalsIgnoringCase(value, u"rtl")
        || ascii::equalsIgnoringCase(value, u"auto");
}

// Looks at direct children only: a legend wrapped in another element exempts nothing. Returns null
// when there is none.
const GumboNode *Builder::firstLegendChild(const GumboNode *fieldset)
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

// Appends one control and one Pending entry and returns their shared index. The two lists must
// grow together, because assignOwners pairs them by position.
int Builder::addControl(const GumboNode *node, const Frame &frame, ControlKind kind)
{
    const GumboElement &element = node->v.element;
    HtmlControl control;
    control.kind = kind;
    control.name = attributeValue(element, "name");
    control.id = attributeValue(element, "id");
    control.inDatalist = frame.inDatalist;
    // A disabled fieldset reaches every kind, but an object's or output's own disabled attribute
    // is ignored.
    control.disabled = frame.disabledFieldsets > 0
        || (kind != ControlKind::Object && kind != ControlKind::Output && hasAttribute(element, "disabled"));
    control.hasValueAttribute = hasAttribute(element, "value");
    control.dirname = attributeValue(element, "dirname");
    // Direction is worked out only for controls that have a dirname, which spares other pages the
    // search through an ancestor's text.
    if (!control.dirname.isEmpty()) {
        if (frame.direction == Direction::Rtl)
            control.rtl = true;
        else if (frame.direction == Direction::Auto && frame.directionFrom == node)
            control.autoDirection = true; // from its value, when the form is sent
        else if (frame.direction == Direction::Auto)
            control.rtl = autoDirectionIsRtl(frame.directionFrom);
    }
    switch (kind) {
    case ControlKind::Input:
        control.type = validInputType(attributeValue(element, "type"));
        control.checked = hasAttribute(element, "checked");
        control.value = attributeValue(element, "value");
        // Keeps the attribute as written, since value may be changed by the sanitizing below.
        control.valueAttribute = control.value;
        control.multiple = hasAttribute(element, "multiple");
        // Filled in before sanitizeInputValue, which is handed the control as it stands.
        if (control.type == u"range") {
            control.min = attributeValue(element, "min");
            control.max = attributeValue(element, "max");
            control.step = attributeValue(element, "step");
        }
        if (!isDefaultModeInput(control.type) && !isCheckable(control.type) && control.type != u"file")
            control.value = sanitizeInputValue(control, control.value);
        break;
    case ControlKind::Button: {
        const QString type = ascii::toLower(attributeValue(element, "type"));
        // A missing or unknown type makes a submit button, so "menu" ends up as "submit".
        control.type = (type == u"reset" || type == u"button") ? type : QStringLiteral("submit");
        control.value = attributeValue(element, "value");
        break;
    }
    case ControlKind::Textarea: {
        QString text;
        appendChildText(node, text);
        control.value = normalizeToLf(text);
        control.hardWrap = ascii::equalsIgnoringCase(attributeValue(element, "wrap"), u"hard");
        // Zero or a number that does not parse keeps the model's default, and so it does for rows.
        if (const int cols = ascii::parseNonNegativeInteger(attributeValue(element, "cols")); cols > 0)
            control.cols = cols;
        if (const int rows = ascii::parseNonNegativeInteger(attributeValue(element, "rows")); rows > 0)
            control.rows = rows;
        break;
    }
    case ControlKind::Select:
        // settleSelect relies on both flags: with size 4 and no marked option nothing is selected,
        // with size 1 the first enabled option is.
        control.multiple = hasAttribute(element, "multiple");
        // A size that does not parse, 0 or 1 alike, leaves a drop-down box, as in Chromium.
        control.listBox = control.multiple || ascii::parseNonNegativeInteger(attributeValue(element, "size")) > 1;
        break;
    // Only the start is known yet; walk fills in textLength when it leaves the element.
    case ControlKind::Output:
        // Nested outputs share one copy of their text; each keeps only where its own lies.
        control.textBegin = m_doc.outputText.size();
        break;
    default:
        break;
    }
    const int index = int(m_doc.controls.size());
    m_doc.controls.push_back(std::move(control));
    // Presence of the form attribute is kept apart from its value because an empty one must leave
    // the control without an owner: empty ids are never stored, so the lookup gives -1 and the
    // ancestor form is not tried.
    Pending pending{frame.ancestorForm, qsizetype(element.start_pos.offset), hasAttribute(element, "form"),
                    attributeValue(element, "form")};
    m_pending.push_back(std::move(pending));
    // The options come later in the walk, so the select is only noted here and settled after it.
    if (kind == ControlKind::Select)
        m_selects.push_back(index);
    return index;
}

} // namespace treewalk

// The builder keeps references to doc and formEnds and lives only for this call. The ends must be
// in ascending order, as formPointerAt searches them by bisection.
void buildFormModel(const GumboNode *root, DocumentModel &doc, const std::vector<qsizetype> &formEnds)
{
    treewalk::Builder(doc, formEnds).run(root);
}

} // namespace koratel
