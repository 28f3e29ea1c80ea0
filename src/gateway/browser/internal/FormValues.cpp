/*
 * Turns the text that a page or a script gives a form control into the value the control may hold.
 * sanitizeInputValue() picks a rule by the input's type and passes range and email values on to
 * their own functions; a range goes through parseNumber(), rounding to a step and numberText().
 * hardWrapped() lays text out through wrapText() and wrapLine(), which hand back views into the
 * caller's text, so that text must outlive the lines. Nothing is kept between calls but the
 * compiled patterns.
 */
#include "gateway/browser/internal/FormValues.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/FormModel.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace koratel {

namespace {

// A valid floating-point number as HTML writes one: "1", "-0.5", ".5", "1e3".
bool isValidFloat(const QString &text)
{
    static const QRegularExpression number(
        QStringLiteral("^-?(?:[0-9]+(?:\\.[0-9]+)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?$"));
    return number.match(text).hasMatch();
}

// The number that text writes, or nothing.
std::optional<double> parseNumber(const QString &text)
{
    // The pattern is tested before the conversion so that HTML's syntax decides: "+1", "1." and "
    // 1" are no numbers here.
    if (!isValidFloat(text))
        return std::nullopt;
    bool ok = false;
    const double value = QLocale::c().toDouble(text, &ok);
    // "1e999" fits the pattern but overflows a double, so it counts as no number.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Digits after the point that a number written as text carries, so that a result on a step of
// 0.1 reads "0.3" and not "0.30000000000000004".
int decimalsOf(const QString &text)
{
    // The exponent moves the point: "1.5e-3" has 1 digit after it and an exponent of -3, so 1 + 3
    // = 4 decimals (0.0015); "1e3" gives -3, raised to 0.
    const qsizetype exponent = text.indexOf(u'e', 0, Qt::CaseInsensitive);
    const QString mantissa = exponent >= 0 ? text.left(exponent) : text;
    const qsizetype point = mantissa.indexOf(u'.');
    int decimals = point >= 0 ? int(mantissa.size() - point - 1) : 0;
    if (exponent >= 0)
        decimals -= text.mid(exponent + 1).toInt();
    return std::max(decimals, 0);
}

// Writes value without an exponent, rounded to at most 15 decimals, then drops what the rounding
// padded: "2.50" becomes "2.5" and "3.00" becomes "3".
QString numberText(double value, int decimals)
{
    QString text = QLocale::c().toString(value, 'f', std::min(decimals, 15));
    // Without a point the zeros are significant: "100" must not shrink to "1".
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    // A small negative number keeps its sign when it rounds to zero: -0.04 with 1 decimal is
    // written "-0.0", which the trimming has cut to "-0".
    if (text == u"-0")
        text = QStringLiteral("0");
    return text;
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

// The comparisons are exact, so control.type must already be lowercase. A type without a rule
// here, such as hidden or checkbox, gets its value back unchanged.
QString sanitizeInputValue(const HtmlControl &control, const QString &value)
{
    const QString &type = control.type;
    if (type == u"text" || type == u"search" || type == u"tel" || type == u"password")
        return withoutLineBreaks(value);
    if (type == u"url")
        return ascii::trimmed(withoutLineBreaks(value));
    if (type == u"email")
        return sanitizeEmail(value, control.multiple);
    // A valid number stays as written: "1e3" is not rewritten as "1000".
    if (type == u"number")
        return isValidFloat(value) ? value : QString();
    if (type == u"range")
        return sanitizeRange(value, control.min, control.max, control.step, control.valueAttribute);
    // A color has no empty state: what does not match becomes black, and a match is lowercased,
    // "#FFAA00" to "#ffaa00".
    if (type == u"color") {
        static const QRegularExpression color(QStringLiteral("^#[0-9a-fA-F]{6}$"));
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
        static const QRegularExpression dateTime(QStringLiteral("^[0-9]{4,}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?$"));
        return matchingOrEmpty(value, dateTime);
    }
    return value;
}

QString normalizeToLf(const QString &text)
{
    if (!text.contains(u'\r'))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A CR writes the LF and skips an LF right behind it, so a pair gives one break:
        // "a\r\nb\rc" becomes "a\nb\nc".
        if (text[i] == u'\r') {
            out += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

QString sanitizeRange(
    const QString &value, const QString &min, const QString &max, const QString &step, const QString &valueAttribute)
{
    const std::optional<double> minAttribute = parseNumber(min);
    const double low = minAttribute.value_or(0);
    // std::clamp() below is undefined when the lower bound exceeds the upper, so high is raised to
    // low first.
    double high = parseNumber(max).value_or(100);
    if (high < low)
        high = low;

    bool anyStep = false;
    double stepValue = 1;
    QString stepText = QStringLiteral("1");
    // A step that is missing, malformed, zero or negative leaves the default of 1, which also
    // keeps a zero out of the divisions below.
    if (ascii::equalsIgnoringCase(step, u"any")) {
        anyStep = true;
    } else if (const std::optional<double> given = parseNumber(step); given && *given > 0) {
        stepValue = *given;
        stepText = step;
    }
    // The step base is min, else the value attribute (not the current value), else 0. With no min,
    // value="3" and step="10", the steps are 3, 13, 23 and so on.
    QString baseText = QStringLiteral("0");
    if (minAttribute)
        baseText = min;
    else if (parseNumber(valueAttribute))
        baseText = valueAttribute;
    const double base = parseNumber(baseText).value_or(0);

    const std::optional<double> given = parseNumber(value);
    double number = given ? *given : low + (high - low) / 2;
    number = std::clamp(number, low, high);
    // The halfway number has no text to take its decimals from, so it gets 15 and numberText()
    // trims the zeros.
    int decimals = given ? decimalsOf(value) : 15;
    if (!anyStep) {
        // The nearest value on the step, the upper one of two equally near, kept within bounds.
        const double k = std::floor((number - base) / stepValue + 0.5);
        double onStep = base + k * stepValue;
        // Rounding can pass a bound. With base 0, step 4 and high 10, the number 10 gives k =
        // floor(2.5 + 0.5) = 3 and so 12; the last step within bounds is floor(10 / 4) = 2, which
        // gives 8.
        if (onStep > high)
            onStep = base + std::floor((high - base) / stepValue) * stepValue;
        if (onStep < low)
            onStep = base + std::ceil((low - base) / stepValue) * stepValue;
        // When no step lies within the bounds, the clamped number stays.
        if (onStep >= low && onStep <= high)
            number = onStep;
        decimals = std::max(decimalsOf(stepText), decimalsOf(baseText));
    }
    return numberText(number, decimals);
}

QString sanitizeEmail(const QString &value, bool multiple)
{
    QString text = value;
    text.remove(u'\n');
    text.remove(u'\r');
    if (!multiple)
        return ascii::trimmed(text);
    // Empty entries survive the split and join, so the commas keep their count: "a , ,b" becomes
    // "a,,b".
    QStringList addresses = text.split(u',');
    for (QString &address : addresses)
        address = ascii::trimmed(address);
    return addresses.join(u',');
}

std::optional<bool> firstStrongIsRtl(QStringView text)
{
    // Going by code points rather than UTF-16 units lets characters outside the basic plane show
    // their direction. Digits and punctuation are not strong and are passed over: "12 abc" gives
    // false.
    for (char32_t c : text.toUcs4()) {
        const QChar::Direction direction = QChar::direction(c);
        if (direction == QChar::DirL)
            return false;
        if (direction == QChar::DirR || direction == QChar::DirAL)
            return true;
    }
    return std::nullopt;
}

namespace {

// The lines that a pre-wrapped line of text takes in width characters: a line breaks after the
// spaces that follow a word (which hang past the edge) where the next word does not fit, and inside
// a word only where no such break is left on the line.
std::vector<QStringView> wrapLine(QStringView line, int width)
{
    // The pieces cover the line without gaps, spaces included. width must be positive, or a break
    // could fall on start and the loop would not advance. At width 5, "aaa bbb" gives "aaa " and
    // "bbb", and "abcdefgh" gives "abcde" and "fgh".
    std::vector<QStringView> lines;
    qsizetype start = 0;
    while (true) {
        qsizetype visibleEnd = line.size();
        // Trailing spaces hang past the edge, so they do not count towards the width and cause no
        // break.
        while (visibleEnd > start && line[visibleEnd - 1] == u' ')
            --visibleEnd;
        if (visibleEnd - start <= width) {
            lines.push_back(line.sliced(start));
            return lines;
        }
        qsizetype breakAt = -1;
        for (qsizetype i = start; i < line.size();) {
            if (line[i] != u' ') {
                if (i - start >= width)
                    break;
                ++i;
                continue;
            }
            qsizetype afterSpaces = i;
            while (afterSpaces < line.size() && line[afterSpaces] == u' ')
                ++afterSpaces;
            // Later breaks overwrite earlier ones, so the last that fits wins. Spaces that end the
            // line are no break, as no word follows them.
            if (i - start <= width && afterSpaces < line.size())
                breakAt = afterSpaces;
            i = afterSpaces;
        }
        if (breakAt <= start)
            breakAt = start + width;
        lines.push_back(line.sliced(start, breakAt - start));
        start = breakAt;
    }
}

std::vector<QStringView> wrapText(QStringView text, int width)
{
    std::vector<QStringView> lines;
    qsizetype lineStart = 0;
    while (true) {
        // An empty text, or the end behind a final LF, still gives one empty line, which counts
        // towards rows in hardWrapped().
        qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        for (QStringView piece : wrapLine(text.sliced(lineStart, lineEnd - lineStart), width))
            lines.push_back(piece);
        if (lineEnd >= text.size())
            return lines;
        lineStart = lineEnd + 1;
    }
}

} // namespace

QString hardWrapped(QStringView text, int cols, int rows)
{
    if (cols <= 0)
        return text.toString();
    std::vector<QStringView> lines = wrapText(text, cols + kScrollbarColumns);
    // More lines than rows means a scrollbar takes up the extra column, so the text is laid out
    // again in the narrower width.
    if (qsizetype(lines.size()) > rows)
        lines = wrapText(text, cols);
    QString out;
    out.reserve(text.size() + qsizetype(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += u'\n';
        out += lines[i];
    }
    return out;
}

} // namespace koratel
