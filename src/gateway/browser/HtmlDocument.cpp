/*
 * Answers reads and writes on a page model that the parser fills once. The document owns the
 * model, while form and element handles hold a shared pointer to the document and an index into
 * the model's lists. A write through one element is therefore seen by other handles to the same
 * control and by a later submission(). The usual path is parse(), Forms(), All(), setValue(), then
 * submission(). Indexes are checked in Forms() or taken from the model in All() and not checked
 * again, so the lists must keep their order and size while handles exist.
 */
#include "gateway/browser/HtmlDocument.h"

#include "gateway/browser/internal/FormModel.h"
#include "gateway/browser/internal/PageParse.h"
#include "gateway/browser/internal/SubmissionPlan.h"
#include "gateway/browser/internal/FormValues.h"

namespace koratel {

HtmlDocument::HtmlDocument(const Url &url)
    : m_model(std::make_unique<DocumentModel>())
{
    m_model->url = url;
    m_model->baseUrl = url;
}

HtmlDocument::HtmlDocument(std::unique_ptr<DocumentModel> model)
    : m_model(std::move(model))
{
}

HtmlDocument::~HtmlDocument()
{
    // The size is copied out first because the model that holds it is gone by the time
    // releaseModelMemory() needs it.
    const qsizetype pageBytes = m_model->pageBytes;
    m_model.reset();
    releaseModelMemory(pageBytes);
}

std::shared_ptr<HtmlDocument> HtmlDocument::parse(const QUrl &url,
                                                  QByteArrayView body,
                                                  QByteArrayView contentType,
                                                  QByteArrayView refreshHeader)
{
    const Result<Url> address = Url::fromQUrl(url);
    // An address that Url cannot read does not stop the parse: the page is still read, with an
    // empty Url as its address.
    return parse(address ? *address : Url(), body, contentType, refreshHeader);
}

std::shared_ptr<HtmlDocument> HtmlDocument::parse(const Url &url,
                                                  QByteArrayView body,
                                                  QByteArrayView contentType,
                                                  QByteArrayView refreshHeader)
{
    return std::make_shared<HtmlDocument>(parsePage(url, body, contentType, refreshHeader));
}

Url HtmlDocument::url() const
{
    return m_model->url;
}

QString HtmlDocument::title() const
{
    return m_model->title;
}

Url HtmlDocument::baseUrl() const
{
    return m_model->baseUrl;
}

Status HtmlDocument::readable() const
{
    return m_model->unreadable.isEmpty() ? Status() : Status::failure(m_model->unreadable);
}

int HtmlDocument::formCount() const
{
    return int(m_model->forms.size());
}

Result<HtmlForm> HtmlDocument::Forms(int index)
{
    const int count = formCount();
    if (count == 0)
        return Result<HtmlForm>::failure(QStringLiteral("The page has no form."));
    // The index counts from 0 but the message from 1: on a page with 2 forms, Forms(2) fails with
    // "The page has 2 forms; there is no form number 3."
    if (index < 0 || index >= count) {
        const QString has = count == 1 ? QStringLiteral("The page has 1 form") : QStringLiteral("The page has %1 forms").arg(count);
        return Result<HtmlForm>::failure(QStringLiteral("%1; there is no form number %2.").arg(has).arg(index + 1));
    }
    // Needs a document owned by a shared_ptr, as parse() makes it; on any other,
    // shared_from_this() throws.
    return HtmlForm(shared_from_this(), index);
}

HtmlForm::HtmlForm(std::shared_ptr<HtmlDocument> document, int index)
    : m_document(std::move(document))
    , m_index(index)
{
}

Result<HtmlElement> HtmlForm::All(const QString &name) const
{
    const DocumentModel &doc = *m_document->m_model;
    // An empty name would match the first control that lacks a name or an id, so it goes straight
    // to the failure.
    if (!name.isEmpty()) {
        // The form lists positions in the document's controls. The element keeps that
        // document-wide index, not its place within the form.
        for (int index : doc.forms[std::size_t(m_index)].controls) {
            const HtmlControl &control = doc.controls[std::size_t(index)];
            // As form.elements: an image button is no element of the form's.
            if (control.kind == ControlKind::Input && control.type == u"image")
                continue;
            // Name and id are tested together on each control, so an earlier control with a
            // matching id wins over a later one with a matching name.
            if (control.name == name || control.id == name)
                return HtmlElement(m_document, index);
        }
    }
    return Result<HtmlElement>::failure(QStringLiteral("The form has no field named \"%1\".").arg(name));
}

Result<PageRequest> HtmlForm::submission() const
{
    // Plans from the live model, so values set through elements up to this call are what the
    // planner sees.
    return planSubmission(*m_document->m_model, m_index);
}

HtmlElement::HtmlElement(std::shared_ptr<HtmlDocument> document, int index)
    : m_document(std::move(document))
    , m_index(index)
{
}

QString HtmlElement::name() const
{
    return m_document->m_model->controls[std::size_t(m_index)].name;
}

QString HtmlElement::value() const
{
    const HtmlControl &control = m_document->m_model->controls[std::size_t(m_index)];
    switch (control.kind) {
    case ControlKind::Input:
        // Once setValue() has set hasValueAttribute, the written text is returned instead of "on",
        // even when it is empty.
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
        // While textBegin is 0 or more, the text is a slice of the document's shared outputText;
        // setValue() sets it to -1, and from then on control.value counts.
        if (control.textBegin >= 0)
            return m_document->m_model->outputText.mid(control.textBegin, control.textLength);
        return control.value;
    default:
        return control.value;
    }
}

Status HtmlElement::setValue(const QString &value)
{
    HtmlControl &control = m_document->m_model->controls[std::size_t(m_index)];
    // Used only in the failure message; the id stands in for a control without a name.
    const QString label = control.name.isEmpty() ? control.id : control.name;
    switch (control.kind) {
    case ControlKind::Input:
        if (control.type == u"file") {
            if (!value.isEmpty())
                return Status::failure(QStringLiteral("The field \"%1\" takes a file, which cannot be filled in with text.").arg(label));
            return {};
        }
        // These types take the text as it is and count as having a value attribute from now on.
        // Other types store what sanitizeInputValue() makes of it, so value() may differ from what
        // was written.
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
        // Selects the first match and clears the rest: for options a, b, b, writing "b" gives
        // false, true, false. Without a match no option stays selected, value() is then empty, and
        // the call still succeeds.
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
        // Elements without a value: the write changes nothing, as a script's does in a browser.
        return {};
    }
    // A ControlKind without a case above would end here, which is undefined behaviour, so a new
    // kind needs its own case.
    Q_UNREACHABLE();
}

} // namespace koratel
