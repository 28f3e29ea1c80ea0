/*
 * Fits the text of a form control to what its input type allows. The type picks one treatment:
 * dropping line breaks, a helper for e-mail or range values, or a pattern whose mismatch empties
 * the value. Line endings of longer text are unified separately, without regard to a type.
 */
#include "gateway/browser/internal/ValueSanitizing.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/FormModel.h"
#include "gateway/browser/internal/FormValues.h"

#include <QRegularExpression>

namespace koratel {

namespace {

QString validFloatOrEmpty(const QString &value)
{
    // Keeps "-1.5", ".5" and "1e5"; "5." and "+1" match nothing and become empty.
    static const QRegularExpression number(QStringLiteral("^-?(?:[0-9]+(?:\\.[0-9]+)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?$"));
    return number.match(value).hasMatch() ? value : QString();
}

QString matchingOrEmpty(const QString &value, const QRegularExpression &pattern)
{
    return pattern.match(value).hasMatch() ? value : QString();
}

QString withoutLineBreaks(const QString &value)
{
    if (!value.contains(u'\n') && !value.contains(u'\r'))
        return value;
    QString out = value;
    out.remove(u'\n');
    out.remove(u'\r');
    return out;
}

} // namespace

QString sanitizeInputValue(const HtmlControl &control, const QString &value)
{
    const QString &type = control.type;
    if (type == u"text" || type == u"search" || type == u"tel" || type == u"password")
        return withoutLineBreaks(value);
    // Line breaks go from anywhere in the text, then ascii::trimmed works on what remains.
    if (type == u"url")
        return ascii::trimmed(withoutLineBreaks(value));
    if (type == u"email")
        return sanitizeEmail(value, control.multiple);
    if (type == u"number")
        return validFloatOrEmpty(value);
    if (type == u"range")
        return sanitizeRange(value, control.min, control.max, control.step, control.valueAttribute);
    if (type == u"color") {
        static const QRegularExpression color(QStringLiteral("^#[0-9a-fA-F]{6}$"));
        // A colour is never empty: a mismatch falls back to black, and "#FFAA00" becomes
        // "#ffaa00".
        return color.match(value).hasMatch() ? value.toLower() : QStringLiteral("#000000");
    }
    if (type == u"date") {
        static const QRegularExpression date(QStringLiteral("^[0-9]{4,}-[0-9]{2}-[0-9]{2}$"));
        return matchingOrEmpty(value, date);
    }
    if (type == u"month") {
        static const QRegularExpression month(QStringLiteral("^[0-9]{4,}-[0-9]{2}$"));
        return matchingOrEmpty(value, month);
    }
    if (type == u"week") {
        static const QRegularExpression week(QStringLiteral("^[0-9]{4,}-W[0-9]{2}$"));
        return matchingOrEmpty(value, week);
    }
    if (type == u"time") {
        static const QRegularExpression time(QStringLiteral("^[0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?$"));
        return matchingOrEmpty(value, time);
    }
    if (type == u"datetime-local") {
        // Either separator, "T" or a space, is kept as it came.
        static const QRegularExpression dateTime(QStringLiteral("^[0-9]{4,}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?$"));
        return matchingOrEmpty(value, dateTime);
    }
    // Types not named above, such as "hidden", keep their value.
    return value;
}

QString normalizeToLf(const QString &text)
{
    if (!text.contains(u'\r'))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r') {
            out += u'\n';
            // The LF of a CR LF pair is skipped, so "a\r\nb\rc" becomes "a\nb\nc" with one break
            // for each.
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace koratel
