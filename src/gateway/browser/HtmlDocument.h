#pragma once

#include "gateway/browser/PageRequest.h"
#include "gateway/browser/Result.h"
#include "gateway/browser/Url.h"

#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <memory>

namespace koratel {

class HtmlDocument;
struct DocumentModel;

// A control of a form (input, textarea, select, button, ...) in a held document.
// A handle: cheap to copy, keeps its document alive.
class HtmlElement final
{
public:
    QString name() const;
    // The value a script would read: for a select, its first selected option's; for a checkbox or
    // radio button without a value attribute, "on".
    QString value() const;
    // Sets the control's value as a script's `element.value = v` would (a text input drops line
    // breaks, a textarea keeps them; a fieldset or object, which have no value, are left as they
    // are); refused for a file input, unless the text is empty.
    Status setValue(const QString &value);

private:
    friend class HtmlDocument;
    friend class HtmlForm;
    HtmlElement(std::shared_ptr<HtmlDocument> document, int index);
    std::shared_ptr<HtmlDocument> m_document;
    int m_index = -1;
};

// A form of a held document. A handle: cheap to copy, keeps its document alive.
class HtmlForm final
{
public:
    // The control whose name or id is name, among form.elements (image buttons are not). Where
    // several share it, the first in tree order is returned (and so the one a caller writes).
    Result<HtmlElement> All(const QString &name) const;

    // The request that submitting the form makes now, as a script's form.submit() would (no submit
    // event, no validation, no submitter); WebBrowser::submit() sends it. Failed when the form sends
    // to no web address.
    Result<PageRequest> submission() const;

    // The document that the form belongs to.
    const HtmlDocument &document() const { return *m_document; }

private:
    friend class HtmlDocument;
    HtmlForm(std::shared_ptr<HtmlDocument> document, int index);
    std::shared_ptr<HtmlDocument> m_document;
    int m_index = -1;
};

// One parsed page: its address, title, forms and their controls. The page's bytes are parsed once,
// when the document is made; what remains is a small model of the form-associated elements.
class HtmlDocument final : public std::enable_shared_from_this<HtmlDocument>
{
public:
    // An empty page (no title, no form) at url.
    explicit HtmlDocument(const Url &url = {});
    // The page that the engine parsed into model.
    explicit HtmlDocument(std::unique_ptr<DocumentModel> model);
    ~HtmlDocument();

    // Decodes body (per the Content-Type, a byte order mark or a meta declaration) and parses it as
    // HTML. refreshHeader is the value of the response's Refresh header, if it had one.
    static std::shared_ptr<HtmlDocument> parse(const Url &url,
                                               QByteArrayView body,
                                               QByteArrayView contentType,
                                               QByteArrayView refreshHeader = {});
    // The same for an address given as a QUrl (read as a browser reads its text).
    static std::shared_ptr<HtmlDocument> parse(const QUrl &url,
                                               QByteArrayView body,
                                               QByteArrayView contentType,
                                               QByteArrayView refreshHeader = {});

    Url url() const;
    // document.title: the first title element's text, ASCII whitespace stripped and collapsed.
    QString title() const;
    // The base for relative addresses: the first <base href>, else url().
    Url baseUrl() const;

    // Failed, saying why, when the page's markup was not read (it nests too deeply), which leaves
    // the document empty.
    Status readable() const;

    int formCount() const;
    // The form at index in tree order (Forms(0) is the first), or why there is none.
    Result<HtmlForm> Forms(int index);

private:
    friend class HtmlElement;
    friend class HtmlForm;
    std::unique_ptr<DocumentModel> m_model;
};

} // namespace koratel
