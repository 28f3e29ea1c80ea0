#include "gateway/browser/HtmlDocument.h"

#include "gateway/browser/Charset.h"
#include "gateway/browser/SubmissionPlan.h"
#include "gateway/browser/FormModel.h"

#include <QHash>
#include <QRegularExpression>

#include <gumbo.h>

#if defined(__SANITIZE_ADDRESS__)
#define KORATEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORATEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KORATEL_ADDRESS_SANITIZER
#define KORATEL_ADDRESS_SANITIZER 0
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace koratel {

namespace {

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
    return attr ? QString::fromUtf8(attr->value) : QString();
}

// Text of the node's text children (the "child text content"), or with descendants, of all.
void appendText(const GumboNode *node, QString &out, bool descendants)
{
    const GumboVector &children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto *child = static_cast<const GumboNode *>(children.data[i]);
        switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            out += QString::fromUtf8(child->v.text.text);
            break;
        case GUMBO_NODE_ELEMENT:
            if (descendants && child->v.element.tag != GUMBO_TAG_SCRIPT)
                appendText(child, out, descendants);
            break;
        default:
            break;
        }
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

bool isDefaultModeInput(const QString &type)
{
    return type == u"hidden" || type == u"submit" || type == u"image" || type == u"reset" || type == u"button";
}

bool isCheckable(const QString &type)
{
    return type == u"checkbox" || type == u"radio";
}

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
                stack.pop_back();
                continue;
            }
            const auto *child = static_cast<const GumboNode *>(children.data[top.next++]);
            if (child->type != GUMBO_NODE_ELEMENT)
                continue;
            Frame frame = top; // inherits the context
            frame.node = child;
            frame.next = 0;
            frame.disabledLegend = nullptr;
            if (top.disabledLegend == child)
                --frame.disabledFieldsets;
            if (!enter(child, top, frame))
                continue; // subtree not part of the document's forms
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
                appendText(node, text, false);
                m_doc.title = stripAndCollapse(text);
            }
            return false;
        case GUMBO_TAG_BASE:
            if (!m_haveBase && hasAttribute(element, "href")) {
                m_haveBase = true;
                const QUrl base = m_doc.url.resolved(QUrl(attributeValue(element, "href").trimmed()));
                if (base.isValid())
                    m_doc.baseUrl = base;
            }
            return true;
        case GUMBO_TAG_META:
            if (!m_doc.refresh && attributeValue(element, "http-equiv").trimmed().compare(u"refresh", Qt::CaseInsensitive) == 0) {
                const QString content = attributeValue(element, "content");
                if (!content.isEmpty())
                    m_doc.refresh = parseRefresh(content, m_doc.baseUrl);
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
            addControl(node, frame, ControlKind::Output);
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
                    appendText(node, text, true);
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
            if (!isDefaultModeInput(control.type) && !isCheckable(control.type) && control.type != u"file")
                control.value = sanitizeInputValue(control.type, control.value);
            break;
        case ControlKind::Button: {
            const QString type = attributeValue(element, "type").toLower();
            control.type = (type == u"reset" || type == u"button") ? type : QStringLiteral("submit");
            control.value = attributeValue(element, "value");
            break;
        }
        case ControlKind::Textarea: {
            QString text;
            appendText(node, text, false);
            control.value = normalizeToLf(text);
            break;
        }
        case ControlKind::Select:
            control.multiple = hasAttribute(element, "multiple");
            break;
        case ControlKind::Output: {
            QString text;
            appendText(node, text, true);
            control.value = text;
            break;
        }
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

    HtmlDocument::Private &m_doc;
    QHash<QString, int> m_firstWithId; // id -> form index, or -1 when that element is no form
    std::vector<Pending> m_pending;    // parallel to controls
    std::vector<int> m_selects;
    bool m_haveTitle = false;
    bool m_haveBase = false;
};

QString validFloatOrEmpty(const QString &value)
{
    static const QRegularExpression number(QStringLiteral("^-?(?:[0-9]+(?:\\.[0-9]+)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?$"));
    return number.match(value).hasMatch() ? value : QString();
}

QString matchingOrEmpty(const QString &value, const char *pattern)
{
    const QRegularExpression re(QString::fromLatin1(pattern));
    return re.match(value).hasMatch() ? value : QString();
}

QString withoutLineBreaks(const QString &value)
{
    if (!value.contains(u'\n') && !value.contains(u'\r'))
        return value;
    QString out = value;
    out.remove(u'\n');
    out.remove(u'\r');
    return out;
}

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

// The parser's cost grows with the depth of the open elements for every tag it reads, so a page
// nested thousands deep (broken or hostile) would take seconds or minutes. Browsers cap the depth
// of the tree; here a quick scan over the tags estimates it first and such a page is not parsed.
constexpr int kMaximumNesting = 1000;

bool isTagNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

bool nameIn(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold others, or that the parser closes on its own when a sibling starts.
bool opensNoLevel(std::string_view name)
{
    return nameIn(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                            "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd", "option",
                            "optgroup", "tr", "td", "th", "tbody", "thead", "tfoot", "colgroup", "caption", "rb", "rt", "rtc",
                            "rp", "html", "head", "body", "a", "nobr", "button", "form"});
}

bool isRawText(std::string_view name)
{
    return nameIn(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

bool nestsTooDeeply(const QByteArray &html)
{
    const char *p = html.constData();
    const char *const end = p + html.size();
    int depth = 0;
    char name[16];
    while ((p = static_cast<const char *>(std::memchr(p, '<', std::size_t(end - p)))) != nullptr) {
        ++p;
        if (end - p >= 3 && std::memcmp(p, "!--", 3) == 0) {
            const char *close = std::search(p + 3, end, "-->", "-->" + 3);
            if (close == end)
                return false;
            p = close + 3;
            continue;
        }
        const bool endTag = p < end && *p == '/';
        if (endTag)
            ++p;
        std::size_t length = 0;
        while (p < end && isTagNameChar(*p)) {
            if (length < sizeof name)
                name[length] = char(std::tolower(static_cast<unsigned char>(*p)));
            ++length;
            ++p;
        }
        if (length == 0 || length > sizeof name)
            continue;
        const std::string_view tag(name, length);
        if (tag == "plaintext" && !endTag)
            return false;
        if (opensNoLevel(tag))
            continue;
        if (endTag) {
            depth = std::max(0, depth - 1);
            continue;
        }
        if (isRawText(tag)) {
            // Skip to the element's end tag; nothing inside is markup.
            const char *q = p;
            for (;;) {
                q = static_cast<const char *>(std::memchr(q, '<', std::size_t(end - q)));
                if (!q)
                    return false;
                if (end - q > qsizetype(length + 1) && q[1] == '/' && qstrnicmp(q + 2, name, length) == 0)
                    break;
                ++q;
            }
            p = q;
            continue;
        }
        if (++depth > kMaximumNesting)
            return true;
    }
    return false;
}

// gumbo makes many small allocations and frees each one again; one parse's memory taken from big
// blocks and released at once saves a quarter of the parse.
class ParseArena
{
public:
    static void *allocate(void *userdata, std::size_t size)
    {
        return static_cast<ParseArena *>(userdata)->take(size);
    }
    static void release(void *, void *) {}

private:
    static constexpr std::size_t kBlockSize = 256 * 1024;

    void *take(std::size_t size)
    {
        size = (size + 15) & ~std::size_t(15);
        if (size > kBlockSize / 4) {
            m_blocks.push_back(std::make_unique<char[]>(size));
            return m_blocks.back().get();
        }
        if (size > m_left) {
            m_blocks.push_back(std::make_unique<char[]>(kBlockSize));
            m_next = m_blocks.back().get();
            m_left = kBlockSize;
        }
        void *p = m_next;
        m_next += size;
        m_left -= size;
        return p;
    }

    std::vector<std::unique_ptr<char[]>> m_blocks;
    char *m_next = nullptr;
    std::size_t m_left = 0;
};

} // namespace

QString sanitizeInputValue(const QString &type, const QString &value)
{
    if (type == u"text" || type == u"search" || type == u"tel" || type == u"password")
        return withoutLineBreaks(value);
    if (type == u"url" || type == u"email")
        return trimmedAscii(withoutLineBreaks(value));
    if (type == u"number")
        return validFloatOrEmpty(value);
    if (type == u"range") {
        const QString number = validFloatOrEmpty(value);
        return number.isEmpty() ? QStringLiteral("50") : number;
    }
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
    if (type == u"time")
        return matchingOrEmpty(value, "^[0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?$");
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

HtmlDocument::~HtmlDocument() = default;

std::shared_ptr<HtmlDocument> HtmlDocument::parse(const QUrl &url,
    QByteArrayView body,
    QByteArrayView contentType,
    QByteArrayView refreshHeader)
{
    auto document = std::make_shared<HtmlDocument>(url);
    Private &doc = *document->d;
    if (!refreshHeader.isEmpty())
        doc.refresh = parseRefresh(QString::fromLatin1(refreshHeader), url);

    charset::DecodedPage page = charset::decodePage(body, contentType);
    doc.encoding = page.encoding;
    // gumbo reads UTF-8; re-encoding costs one linear pass and keeps one parser for all charsets.
    const QByteArray utf8 = page.text.toUtf8();
    page.text.clear();

    if (nestsTooDeeply(utf8)) {
        doc.unreadable = QStringLiteral("The page nests its elements more than %1 deep and cannot be read.").arg(kMaximumNesting);
        return document;
    }

    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
#if KORATEL_ADDRESS_SANITIZER
    // Under AddressSanitizer the parser's allocations stay separate, so that it sees each of them.
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    if (output) {
        Builder(doc).run(output->document);
        gumbo_destroy_output(&options, output);
    }
#else
    ParseArena arena;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    if (output)
        Builder(doc).run(output->document);
    // The tree goes with the arena; gumbo_destroy_output would only walk it to free nothing.
#endif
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

Result<HtmlElement> HtmlForm::All(const QString &name) const
{
    const HtmlDocument::Private &doc = *m_document->d;
    if (!name.isEmpty()) {
        for (int index : doc.forms[std::size_t(m_index)].controls) {
            const HtmlControl &control = doc.controls[std::size_t(index)];
            if (control.name == name || control.id == name)
                return HtmlElement(m_document, index);
        }
    }
    return Result<HtmlElement>::failure(QStringLiteral("The form has no field named \"%1\".").arg(name));
}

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
        if (isCheckable(control.type) && !control.hasValueAttribute)
            return QStringLiteral("on");
        if (control.type == u"file")
            return {};
        return control.value;
    case ControlKind::Select:
        for (const HtmlOption &option : control.options) {
            if (option.selected)
                return option.value;
        }
        return {};
    case ControlKind::Fieldset:
    case ControlKind::Object:
        return {};
    default:
        return control.value;
    }
}

Status HtmlElement::setValue(const QString &value)
{
    HtmlControl &control = m_document->d->controls[std::size_t(m_index)];
    const QString label = control.name.isEmpty() ? control.id : control.name;
    switch (control.kind) {
    case ControlKind::Input:
        if (control.type == u"file") {
            if (!value.isEmpty())
                return Status::failure(QStringLiteral("The field \"%1\" takes a file, which cannot be filled in with text.").arg(label));
            return {};
        }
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
        return {};
    case ControlKind::Fieldset:
    case ControlKind::Object:
        break;
    }
    return Status::failure(QStringLiteral("The element \"%1\" has no value that can be written.").arg(label));
}

} // namespace koratel
