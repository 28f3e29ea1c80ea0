#pragma once

// The values a control holds: what the parser's attributes and a script's writes become.
// Internal to the engine.

#include <QString>
#include <QStringView>

#include <optional>

namespace koratel {

struct HtmlControl;

// Applies the value sanitization of an input's type (and its attributes), as setting .value would.
QString sanitizeInputValue(const HtmlControl &control, const QString &value);

// CR LF and lone CR become LF, as a textarea's value has them.
QString normalizeToLf(const QString &text);

// A range input's value as the page may hold it: a number between min and max (defaults 0 and
// 100; max below min counts as min), on a step (default 1, counted from the step base) and, when
// the text is no number, halfway between the bounds. The other texts are the attributes as written,
// empty when missing.
QString sanitizeRange(
    const QString &value, const QString &min, const QString &max, const QString &step, const QString &valueAttribute);

// An email input's value: trimmed, and with `multiple` each comma-separated address trimmed.
QString sanitizeEmail(const QString &value, bool multiple);

// Whether text's first strong character (of bidirectional type L, R or AL) is right to left;
// nothing when it has none.
std::optional<bool> firstStrongIsRtl(QStringView text);

// Chromium's textarea is cols characters wide plus room for a scrollbar, which holds one more
// character (a 15 px bar, 13 px monospace) while the text needs no scrollbar.
inline constexpr int kScrollbarColumns = 1;

// A textarea with wrap="hard" sends its text broken as Chromium lays it out: after the spaces that
// end a word (they hang past the edge) where the next word does not fit, inside a word only where
// no such break is left on the line; in cols + kScrollbarColumns characters while the lines do not
// pass rows, else in cols. Breaks are LF, as the rest of the value; the submission writes them as
// CR LF.
QString hardWrapped(QStringView text, int cols, int rows);

} // namespace koratel
