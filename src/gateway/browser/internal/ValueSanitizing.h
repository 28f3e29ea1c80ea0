#pragma once

// The values a control holds: what the parser's attributes and a script's writes become.
// Internal to the engine.

#include <QString>

namespace koratel {

struct HtmlControl;

// Applies the value sanitization of an input's type (and its attributes), as setting .value would.
QString sanitizeInputValue(const HtmlControl &control, const QString &value);

// CR LF and lone CR become LF, as a textarea's value has them.
QString normalizeToLf(const QString &text);

} // namespace koratel
