#include "gateway/browser/internal/FormValues.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>

namespace koratel {

namespace {

bool isAsciiWhitespace(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' ';
}

QString trimmedAscii(QStringView value)
{
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && isAsciiWhitespace(value[begin]))
        ++begin;
    while (end > begin && isAsciiWhitespace(value[end - 1]))
        --end;
    return value.sliced(begin, end - begin).toString();
}

// A valid floating-point number as HTML writes one ("1", "-0.5", ".5", "1e3"), or nothing.
std::optional<double> parseNumber(const QString &text)
{
    static const QRegularExpression number(
        QStringLiteral("^-?(?:[0-9]+(?:\\.[0-9]+)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?$"));
    if (!number.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Digits after the point that a number written as text carries, so that a result on a step of
// 0.1 reads "0.3" and not "0.30000000000000004".
int decimalsOf(const QString &text)
{
    const qsizetype exponent = text.indexOf(u'e', 0, Qt::CaseInsensitive);
    const QString mantissa = exponent >= 0 ? text.left(exponent) : text;
    const qsizetype point = mantissa.indexOf(u'.');
    int decimals = point >= 0 ? int(mantissa.size() - point - 1) : 0;
    if (exponent >= 0)
        decimals -= text.mid(exponent + 1).toInt();
    return std::max(decimals, 0);
}

QString numberText(double value, int decimals)
{
    QString text = QLocale::c().toString(value, 'f', std::min(decimals, 15));
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    if (text == u"-0")
        text = QStringLiteral("0");
    return text;
}

} // namespace

QString sanitizeRange(
    const QString &value, const QString &min, const QString &max, const QString &step, const QString &valueAttribute)
{
    const std::optional<double> minAttribute = parseNumber(min);
    const double low = minAttribute.value_or(0);
    double high = parseNumber(max).value_or(100);
    if (high < low)
        high = low;

    bool anyStep = false;
    double stepValue = 1;
    QString stepText = QStringLiteral("1");
    if (trimmedAscii(step).compare(u"any", Qt::CaseInsensitive) == 0) {
        anyStep = true;
    } else if (const std::optional<double> given = parseNumber(step); given && *given > 0) {
        stepValue = *given;
        stepText = step;
    }
    QString baseText = QStringLiteral("0");
    if (minAttribute)
        baseText = min;
    else if (parseNumber(valueAttribute))
        baseText = valueAttribute;
    const double base = parseNumber(baseText).value_or(0);

    const std::optional<double> given = parseNumber(value);
    double number = given ? *given : low + (high - low) / 2;
    number = std::clamp(number, low, high);
    int decimals = given ? decimalsOf(value) : 15;
    if (!anyStep) {
        // The nearest value on the step, the upper one of two equally near, kept within bounds.
        const double k = std::floor((number - base) / stepValue + 0.5);
        double onStep = base + k * stepValue;
        if (onStep > high)
            onStep = base + std::floor((high - base) / stepValue) * stepValue;
        if (onStep < low)
            onStep = base + std::ceil((low - base) / stepValue) * stepValue;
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
        return trimmedAscii(text);
    QStringList addresses = text.split(u',');
    for (QString &address : addresses)
        address = trimmedAscii(address);
    return addresses.join(u',');
}

QString hardWrapped(QStringView text, int cols)
{
    if (cols <= 0)
        return text.toString();
    QString out;
    out.reserve(text.size() + text.size() / cols * 2);
    qsizetype lineStart = 0;
    while (lineStart <= text.size()) {
        qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        const QStringView line = text.sliced(lineStart, lineEnd - lineStart);
        qsizetype start = 0;
        while (true) {
            // Length of what remains, trailing spaces aside: spaces at a break hang past the edge.
            qsizetype visibleEnd = line.size();
            while (visibleEnd > start && line[visibleEnd - 1] == u' ')
                --visibleEnd;
            if (visibleEnd - start <= cols) {
                out += line.sliced(start);
                break;
            }
            qsizetype lastBreak = -1;
            for (qsizetype i = start; i < line.size() && i - start <= cols; ++i) {
                if (line[i] != u' ')
                    continue;
                qsizetype afterSpaces = i;
                while (afterSpaces < line.size() && line[afterSpaces] == u' ')
                    ++afterSpaces;
                if (afterSpaces > start && i > start)
                    lastBreak = afterSpaces;
                i = afterSpaces - 1;
            }
            const qsizetype breakAt = lastBreak > start ? lastBreak : start + cols;
            out += line.sliced(start, breakAt - start);
            out += u'\n';
            start = breakAt;
        }
        if (lineEnd >= text.size())
            break;
        out += u'\n';
        lineStart = lineEnd + 1;
    }
    return out;
}

} // namespace koratel
