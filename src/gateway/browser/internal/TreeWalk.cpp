#include "gateway/browser/internal/TreeWalk.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/FormValues.h"

#include <QHash>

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
    const GumboAttribute *attr = attribute(element, name);
    return attr ? QString::fromUtf8(attr->value) : QString();
}

bool isText(const GumboNode *node)
{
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
    std::vector<std::pair<const GumboNode *, unsigned>> stack{{node, 0}};
    while (!stack.empty()) {
        auto &[parent, next] = stack.back();
        const GumboVector &children = parent->v.element.children;
        if (next >= children.length) {
            stack.pop_back();
            continue;
        }
        const auto *child = static_cast<const GumboNode *>(children.data[next++]);
        if (isText(child))
            out += QString::fromUtf8(child->v.text.text);
        else if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag != GUMBO_TAG_SCRIPT)
            stack.emplace_back(child, 0);
    }
}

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
    return types[1];
}

class Builder
{
public:
    Builder(DocumentModel &doc)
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
    struct Frame
    {
        const GumboNode *node;
        unsigned next = 0;         // next child to visit
        int ancestorForm = -1;     // nearest form ancestor, as a form index
        int parserForm = -1;       // a form the parser closed inside a table, still taking controls
        int disabledFieldsets = 0; // disabled fieldset ancestors whose first legend we are not in
        bool inDatalist = false;
        int select = -1; // the select these options belong to
        bool optgroupDisabled = false;
        bool inOutput = false; // text here is part of an output's value
        bool inScript = false;
        int output = -1;                           // the control, when node is an output
        const GumboNode *disabledLegend = nullptr; // first legend child, when node is a disabled fieldset
    };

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
            const GumboVector &children = top.node->v.element.children;
            if (top.next >= children.length) {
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
            if (top.disabledLegend == child)
                --frame.disabledFieldsets;
            if (!enter(child, top, frame)) {
                // Subtree not part of the document's forms, yet perhaps of an output's text.
                if (collect && !frame.inScript)
                    appendDescendantText(child, m_doc.outputText);
                continue;
            }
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
            if (!id.isEmpty() && !m_firstWithId.contains(id))
                m_firstWithId.insert(id, html && element.tag == GUMBO_TAG_FORM ? int(m_doc.forms.size()) : -1);
        }
        if (!html)
            return true;

        switch (element.tag) {
        case GUMBO_TAG_TITLE:
            if (!m_haveTitle) {
                m_haveTitle = true;
                QString text;
                appendChildText(node, text);
                m_doc.title = stripAndCollapse(text);
            }
            return false;
        case GUMBO_TAG_BASE:
            if (!m_haveBase && hasAttribute(element, "href")) {
                m_haveBase = true;
                // An address that does not parse leaves the page's own as the base.
                const Result<Url> base = Url::parse(attributeValue(element, "href"), &m_doc.url, m_doc.encoding);
                if (base)
                    m_doc.baseUrl = *base;
            }
            return true;
        case GUMBO_TAG_META:
            if (!m_doc.refresh && attributeValue(element, "http-equiv").trimmed().compare(u"refresh", Qt::CaseInsensitive) == 0) {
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
            const int index = int(m_doc.forms.size());
            m_doc.forms.push_back(std::move(form));
            frame.ancestorForm = index;
            // A form start tag inside a table leaves an empty form there, yet the parser goes on
            // to give it the controls that follow, as browsers do.
            const GumboTag parentTag = parent.node->type == GUMBO_NODE_ELEMENT ? parent.node->v.element.tag : GUMBO_TAG_UNKNOWN;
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
            if (frame.select >= 0) {
                HtmlOption option;
                if (hasAttribute(element, "value")) {
                    option.value = attributeValue(element, "value");
                } else {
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

    int addControl(const GumboNode *node, const Frame &frame, ControlKind kind)
    {
        const GumboElement &element = node->v.element;
        HtmlControl control;
        control.kind = kind;
        control.name = attributeValue(element, "name");
        control.id = attributeValue(element, "id");
        control.inDatalist = frame.inDatalist;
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
            control.valueAttribute = control.value;
            control.multiple = hasAttribute(element, "multiple");
            if (control.type == u"range") {
                control.min = attributeValue(element, "min");
                control.max = attributeValue(element, "max");
                control.step = attributeValue(element, "step");
            }
            if (!isDefaultModeInput(control.type) && !isCheckable(control.type) && control.type != u"file")
                control.value = sanitizeInputValue(control, control.value);
            break;
        case ControlKind::Button: {
            const QString type = attributeValue(element, "type").toLower();
            control.type = (type == u"reset" || type == u"button") ? type : QStringLiteral("submit");
            control.value = attributeValue(element, "value");
            break;
        }
        case ControlKind::Textarea: {
            QString text;
            appendChildText(node, text);
            control.value = normalizeToLf(text);
            control.hardWrap = attributeValue(element, "wrap").compare(u"hard", Qt::CaseInsensitive) == 0;
            bool colsOk = false;
            const int cols = attributeValue(element, "cols").trimmed().toInt(&colsOk);
            if (colsOk && cols > 0)
                control.cols = cols;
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
        Pending pending{frame.ancestorForm, frame.parserForm, hasAttribute(element, "form"), attributeValue(element, "form")};
        m_pending.push_back(std::move(pending));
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
            if (pending.hasFormAttribute)
                owner = m_firstWithId.value(pending.formAttribute, -1);
            else if (pending.ancestorForm >= 0)
                owner = pending.ancestorForm;
            else
                owner = pending.parserForm;
            m_doc.controls[i].form = owner;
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
        if (select.multiple)
            return;
        int last = -1;
        for (std::size_t i = 0; i < select.options.size(); ++i) {
            if (select.options[i].selected)
                last = int(i);
            select.options[i].selected = false;
        }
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

    DocumentModel &m_doc;
    QHash<QString, int> m_firstWithId; // id -> form index, or -1 when that element is no form
    std::vector<Pending> m_pending;    // parallel to controls
    std::vector<int> m_selects;
    bool m_haveTitle = false;
    bool m_haveBase = false;
};

} // namespace

void buildFormModel(const GumboNode *root, DocumentModel &doc)
{
    Builder(doc).run(root);
}

} // namespace koratel
