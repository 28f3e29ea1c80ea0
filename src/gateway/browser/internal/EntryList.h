#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace koratel {

struct HtmlFormModel;
struct HtmlControl;

// One entry of a form's submission: a name and a text, or a file input's (empty) file.
struct FormEntry
{
    QString name;
    QString value; // for a file, its file name
    bool isFile = false;
};

// The entry list a programmatic submit() builds, in tree order: disabled controls, buttons,
// unchecked checkboxes and radio buttons and nameless controls left out; encoding is the
// submission's, named in a "_charset_" hidden field.
std::vector<FormEntry> constructEntryList(const HtmlFormModel &form,
                                          const std::vector<HtmlControl> &controls,
                                          const QByteArray &encoding);

} // namespace koratel
