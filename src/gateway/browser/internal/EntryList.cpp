/*
 * Builds the list of names and values that a form submits, without a submitter. It walks the
 * form's controls in order, skips those that do not take part, and adds entries by kind and input
 * type; a control with a dirname may add one more for its text direction. The controls are only
 * read, and the order of the entries is the order of form.controls.
 */
#include "gateway/browser/internal/EntryList.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/FormModel.h"
#include "gateway/browser/internal/FormValues.h"

namespace koratel {

namespace {

// The inputs whose direction a dirname sends; of the buttons, only a submitter would.
bool sendsDirection(const QString &type)
{
    return type == u"text" || type == u"search" || type == u"tel" || type == u"url" || type == u"email"
        || type == u"password" || type == u"hidden";
}

} // namespace

std::vector<FormEntry> constructEntryList(const HtmlFormModel &form,
                                          const std::vector<HtmlControl> &controls,
                                          const QByteArray &encoding)
{
    std::vector<FormEntry> entries;
    entries.reserve(form.controls.size());
    // The form holds indexes into controls, so both must come from the same parse of the page.
    for (int index : form.controls) {
        const HtmlControl &control = controls[std::size_t(index)];
        if (control.inDatalist || control.disabled || control.name.isEmpty())
            continue;
        // In this switch, continue moves on to the next control, while break leads to the dirname
        // entry after it. Only textareas and the inputs that send a direction break.
        switch (control.kind) {
        case ControlKind::Button:
        case ControlKind::Fieldset:
        case ControlKind::Object:
        case ControlKind::Output:
            continue; // no submitter, and the others never submit
        case ControlKind::Select:
            // One entry for each selected option, all under the same name; with none selected the
            // control sends nothing.
            for (const HtmlOption &option : control.options) {
                if (option.selected && !option.disabled)
                    entries.push_back({control.name, option.value, false});
            }
            continue;
        case ControlKind::Textarea:
            entries.push_back(
                {control.name, control.hardWrap ? hardWrapped(control.value, control.cols, control.rows) : control.value, false});
            break;
        case ControlKind::Input: {
            const QString &type = control.type;
            if (type == u"submit" || type == u"reset" || type == u"button" || type == u"image")
                continue;
            if (type == u"checkbox" || type == u"radio") {
                if (!control.checked)
                    continue;
                entries.push_back({control.name, control.hasValueAttribute ? control.value : QStringLiteral("on"), false});
                continue;
            }
            if (type == u"file") {
                // Only the name is known here; the third member, true for file inputs alone, marks
                // the entry as a file.
                entries.push_back({control.name, QString(), true});
                continue;
            }
            if (type == u"hidden" && ascii::equalsIgnoringCase(control.name, u"_charset_")) {
                // A hidden input of this name tells the server the encoding of the form, so its
                // own value is ignored.
                entries.push_back({control.name, QString::fromLatin1(encoding), false});
                continue;
            }
            entries.push_back({control.name, control.value, false});
            if (!sendsDirection(type))
                continue;
            break;
        }
        }
        if (!control.dirname.isEmpty()) {
            // dir="auto" on the control: its value's direction, left to right without a strong character.
            const bool rtl = control.autoDirection ? firstStrongIsRtl(control.value).value_or(false) : control.rtl;
            entries.push_back({control.dirname, rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"), false});
        }
    }
    return entries;
}

} // namespace koratel
