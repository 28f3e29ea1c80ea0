#pragma once

// What the parse keeps of a page: the model that an HtmlDocument holds. Internal to the engine.

#include "gateway/browser/Url.h"
#include "gateway/browser/internal/Refresh.h"

#include <QByteArray>
#include <QString>

#include <optional>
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
    int rows = 2;           // and its height in lines
    bool listBox = false;   // a select that shows several options, and so may have none selected
    QString dirname;
    bool rtl = false;                // the direction it inherits or was given (only with a dirname)
    bool autoDirection = false;      // dir="auto" on the control itself: the direction of its value
    std::vector<HtmlOption> options; // a select's, in tree order
    int form = -1;                   // index of the form owner, or -1
    // An output's value until one is written: this stretch of DocumentModel::outputText.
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
    std::vector<int> controls; // indices into DocumentModel::controls, tree order
};

struct DocumentModel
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
};

inline bool isDefaultModeInput(const QString &type)
{
    return type == u"hidden" || type == u"submit" || type == u"image" || type == u"reset" || type == u"button";
}

inline bool isCheckable(const QString &type) { return type == u"checkbox" || type == u"radio"; }

} // namespace koratel
