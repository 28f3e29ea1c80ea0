#pragma once

// The model behind HtmlDocument: what the parse keeps of a page. Internal to the engine.

#include "gateway/browser/HtmlDocument.h"

#include <QString>

#include <functional>
#include <vector>

namespace koratel {

enum class ControlKind {
    Input,
    Button,
    Select,
    Textarea,
    Fieldset,
    Object,
    Output
};

struct HtmlOption
{
    QString value;
    bool selected = false;
    bool disabled = false; // itself or through its optgroup
};

// A listed form-associated element, as the parser left it and scripts since changed it.
struct HtmlControl
{
    ControlKind kind = ControlKind::Input;
    QString type; // lowercased and valid: an input's type, a button's type
    QString name;
    QString id;
    QString value; // the current value (for inputs in default mode, the value attribute)
    bool hasValueAttribute = false;
    bool checked = false;
    bool disabled = false;   // own attribute or a disabled fieldset
    bool inDatalist = false; // barred from submission
    bool multiple = false;
    QString valueAttribute; // as the page wrote it
    QString min, max, step; // a range input's bounds, as written
    bool hardWrap = false;  // a textarea with wrap="hard"
    int cols = 20;          // a textarea's width in characters
    QString dirname;
    bool rtl = false;
    std::vector<HtmlOption> options; // a select's, in tree order
    int form = -1;                   // index of the form owner, or -1
    // An output's value until one is written: this stretch of HtmlDocument::Private::outputText.
    qsizetype textBegin = -1;
    qsizetype textLength = 0;
};

struct HtmlFormModel
{
    QString action;
    bool hasAction = false;
    QString method;
    QString enctype;
    QString acceptCharset;
    std::vector<int> controls; // indices into HtmlDocument::Private::controls, tree order
};

struct HtmlDocument::Private
{
    Url url;
    Url baseUrl;
    QString title;
    QByteArray encoding = QByteArrayLiteral("UTF-8");
    std::optional<Refresh> refresh;
    QString unreadable; // why the page was not parsed, if it was not
    std::vector<HtmlFormModel> forms;
    std::vector<HtmlControl> controls; // tree order
    QString outputText;                // the text inside output elements, once however they nest
    qsizetype pageBytes = 0;           // the markup's size, to know when freeing the model is worth a trim
    // Set by the browser while it holds the document: how a form's submission reaches it.
    std::function<Status(const PageRequest &)> navigate;
};

inline bool isDefaultModeInput(const QString &type)
{
    return type == u"hidden" || type == u"submit" || type == u"image" || type == u"reset" || type == u"button";
}

inline bool isCheckable(const QString &type) { return type == u"checkbox" || type == u"radio"; }

// The engine's way into a document's model; the public header shows only the handles.
struct DocumentModel final
{
    static HtmlDocument::Private &of(HtmlDocument &document) { return *document.d; }
    static const HtmlDocument::Private &of(const HtmlDocument &document) { return *document.d; }
};

} // namespace koratel
