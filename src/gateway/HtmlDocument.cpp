// Placeholder until the engine lands: an empty document with no forms.
#include "HtmlDocument.h"

namespace koratel {

struct HtmlDocument::Private
{
};

HtmlDocument::HtmlDocument() = default;
HtmlDocument::~HtmlDocument() = default;
QUrl HtmlDocument::url() const { return {}; }
QString HtmlDocument::title() const { return {}; }
Result<HtmlForm> HtmlDocument::Forms(int) { return Result<HtmlForm>::failure(QStringLiteral("The page has no form.")); }

HtmlForm::HtmlForm(std::shared_ptr<HtmlDocument> document, int index)
    : m_document(std::move(document))
    , m_index(index)
{
}
Result<HtmlElement> HtmlForm::All(const QString &) const { return Result<HtmlElement>::failure(QStringLiteral("No such field.")); }
Status HtmlForm::submit() const { return Status::failure(QStringLiteral("Cannot submit.")); }

HtmlElement::HtmlElement(std::shared_ptr<HtmlDocument> document, int index)
    : m_document(std::move(document))
    , m_index(index)
{
}
QString HtmlElement::name() const { return {}; }
QString HtmlElement::value() const { return {}; }
Status HtmlElement::setValue(const QString &) { return Status::failure(QStringLiteral("Cannot write.")); }

} // namespace koratel
