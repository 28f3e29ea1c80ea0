#pragma once

#include "Result.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace koratel {

class HtmlDocument;

// A control of a form (input, textarea, select, button, ...) in a held document.
// A handle: cheap to copy, keeps its document alive.
class HtmlElement final
{
public:
    QString name() const;
    QString value() const;
    // Sets the control's value as a script's `element.value = v` would; refused for controls
    // whose value cannot be written that way (a file input, say).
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
    // The control whose name (or, failing that, id) is name. Where several share it, the first in
    // tree order is returned.
    Result<HtmlElement> All(const QString &name) const;

    // Submits the form as a script's form.submit() does (no submit event, no validation): the
    // browser that holds the document navigates to the answer.
    Status submit() const;

private:
    friend class HtmlDocument;
    HtmlForm(std::shared_ptr<HtmlDocument> document, int index);
    std::shared_ptr<HtmlDocument> m_document;
    int m_index = -1;
};

// One parsed page.
class HtmlDocument final : public std::enable_shared_from_this<HtmlDocument>
{
public:
    HtmlDocument();
    ~HtmlDocument();

    QUrl url() const;
    // document.title: the first title element's text, ASCII whitespace stripped and collapsed.
    QString title() const;

    // The form at index in tree order (Forms(0) is the first), or why there is none.
    Result<HtmlForm> Forms(int index);

    struct Private;
    std::unique_ptr<Private> d;

private:
    friend class HtmlElement;
    friend class HtmlForm;
};

} // namespace koratel
