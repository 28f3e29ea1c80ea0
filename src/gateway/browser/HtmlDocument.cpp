#include "gateway/browser/HtmlDocument.h"

#include "gateway/browser/internal/Charset.h"
#include "gateway/browser/internal/FormModel.h"
#include "gateway/browser/internal/NestingScan.h"
#include "gateway/browser/internal/ParseArena.h"
#include "gateway/browser/internal/SubmissionPlan.h"
#include "gateway/browser/internal/TreeWalk.h"
#include "gateway/browser/internal/ValueSanitizing.h"

#include <gumbo.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace koratel {

HtmlDocument::HtmlDocument(const Url &url)
    : d(std::make_unique<Private>())
{
    d->url = url;
    d->baseUrl = url;
}

namespace {

// Returns what malloc keeps after a large page's parse or model is freed.
void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

constexpr qsizetype kTrimAfter = 1024 * 1024;

void parseMarkup(HtmlDocument::Private &doc, const Url &url, QByteArrayView body, QByteArrayView contentType, QByteArrayView refreshHeader)
{
    charset::DecodedPage page = charset::decodePage(body, contentType);
    doc.encoding = page.encoding;
    // Before the walk: a Refresh header wins over the page's own meta refresh.
    if (!refreshHeader.isEmpty())
        doc.refresh = parseRefresh(QString::fromLatin1(refreshHeader), url, doc.encoding);
    // gumbo reads UTF-8; re-encoding costs one linear pass and keeps one parser for all charsets.
    const QByteArray utf8 = page.text.toUtf8();
    page.text = QString();
    doc.pageBytes = utf8.size();

    const NestingEstimate estimate = estimateNesting(utf8);
    if (!estimate.refusal.isEmpty()) {
        doc.unreadable = estimate.refusal;
        return;
    }

    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    ParseArena arena;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    if (output)
        buildFormModel(output->document, doc);
    // The tree goes with the arena; gumbo_destroy_output would only walk it to free nothing.
}

} // namespace

HtmlDocument::~HtmlDocument()
{
    const bool large = d->pageBytes >= kTrimAfter;
    d.reset();
    if (large)
        returnFreedMemory();
}

std::shared_ptr<HtmlDocument> HtmlDocument::parse(const QUrl &url,
                                                  QByteArrayView body,
                                                  QByteArrayView contentType,
                                                  QByteArrayView refreshHeader)
{
    const Result<Url> address = Url::fromQUrl(url);
    return parse(address ? *address : Url(), body, contentType, refreshHeader);
}

std::shared_ptr<HtmlDocument> HtmlDocument::parse(const Url &url,
                                                  QByteArrayView body,
                                                  QByteArrayView contentType,
                                                  QByteArrayView refreshHeader)
{
    auto document = std::make_shared<HtmlDocument>(url);
    Private &doc = *document->d;
    parseMarkup(doc, url, body, contentType, refreshHeader);
    // The decoded copies and the parse are gone now; what malloc kept of them goes back.
    if (doc.pageBytes >= kTrimAfter)
        returnFreedMemory();
    return document;
}

QUrl HtmlDocument::url() const
{
    return d->url.toQUrl();
}

Url HtmlDocument::address() const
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
    return d->baseUrl.toQUrl();
}

std::optional<Refresh> HtmlDocument::refresh() const
{
    return d->refresh;
}

Status HtmlDocument::readable() const
{
    return d->unreadable.isEmpty() ? Status() : Status::failure(d->unreadable);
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
    case ControlKind::Output:
        if (control.textBegin >= 0)
            return m_document->d->outputText.mid(control.textBegin, control.textLength);
        return control.value;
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
            control.value = sanitizeInputValue(control, value);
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
        control.textBegin = -1;
        return {};
    case ControlKind::Fieldset:
    case ControlKind::Object:
        break;
    }
    return Status::failure(QStringLiteral("The element \"%1\" has no value that can be written.").arg(label));
}

} // namespace koratel
