#pragma once

#include "gateway/browser/PageRequest.h"
#include "gateway/browser/internal/Refresh.h"
#include "gateway/browser/Result.h"
#include "gateway/browser/Url.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace koratel {

class HtmlDocument;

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
    // breaks, a textarea keeps them); refused for a file input and for controls with no value.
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
    // The control whose name or id is name. Where several share it, the first in tree order is
    // returned (and so the one a caller writes).
    Result<HtmlElement> All(const QString &name) const;

    // Submits the form as a script's form.submit() does (no submit event, no validation, no
    // submitter): the browser that holds the document navigates to the answer. Refused once the
    // browser has moved on to another page, or when the form sends to no web address.
    Status submit() const;

    // The request that submit() makes now, without making it.
    Result<PageRequest> submission() const;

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

    QUrl url() const;
    // The same as the exact text the browser sends.
    Url address() const;
    // document.title: the first title element's text, ASCII whitespace stripped and collapsed.
    QString title() const;
    // The name of the encoding the page was decoded with, e.g. "UTF-8" or "windows-1252".
    QByteArray encoding() const;
    // The base for relative addresses: the first <base href>, else url().
    QUrl baseUrl() const;
    // The page's request to go on to another page, if it makes one.
    std::optional<Refresh> refresh() const;

    // Failed, saying why, when the page's markup was not read (it nests too deeply), which leaves
    // the document empty.
    Status readable() const;

    int formCount() const;
    // The form at index in tree order (Forms(0) is the first), or why there is none.
    Result<HtmlForm> Forms(int index);

    struct Private;

private:
    friend class HtmlElement;
    friend class HtmlForm;
    friend struct DocumentModel;
    std::unique_ptr<Private> d;
};

} // namespace koratel
