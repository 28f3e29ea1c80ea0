/*
 * Reads a delay and a target address out of refresh text in one pass from left to right, with pos
 * as the cursor. Digits come first, then a separator, then an address that may carry a "url="
 * prefix and quotes. Text without an address refreshes base itself; a missing delay, a wrong
 * separator or an address that Url::parse() refuses gives nothing.
 */
#include "gateway/browser/internal/Refresh.h"

#include "gateway/browser/internal/Ascii.h"

#include <algorithm>

namespace koratel {

namespace {

// A delay of a day or more is as good as never; the bound keeps the timer's arithmetic in range.
constexpr double kMaximumDelaySeconds = 24 * 60 * 60;

} // namespace

std::optional<Refresh> parseRefresh(QStringView content, const Url &base, const QByteArray &encoding)
{
    qsizetype pos = 0;
    const qsizetype n = content.size();
    auto skipWhitespace = [&] {
        while (pos < n && ascii::isWhitespace(content[pos]))
            ++pos;
    };
    skipWhitespace();
    const qsizetype digitsStart = pos;
    double seconds = 0;
    while (pos < n && ascii::isDigit(content[pos])) {
        // Clamping at each digit keeps a long run of digits from growing without bound: 99999 ends
        // as 86400.
        seconds = std::min(seconds * 10 + (content[pos].unicode() - u'0'), kMaximumDelaySeconds);
        ++pos;
    }
    const bool hadDigits = pos > digitsStart;
    bool hadDot = false;
    // A fraction is skipped, not rounded: "2.9" waits 2000 ms, and ".5" is accepted with a delay
    // of 0.
    while (pos < n && (ascii::isDigit(content[pos]) || content[pos] == u'.')) {
        hadDot = hadDot || content[pos] == u'.';
        ++pos;
    }
    if (!hadDigits && !hadDot)
        return std::nullopt;

    Refresh refresh;
    refresh.delay = std::chrono::milliseconds(qint64(seconds * 1000));
    refresh.url = base;
    if (pos < n) {
        if (!ascii::isWhitespace(content[pos]) && content[pos] != u';' && content[pos] != u',')
            return std::nullopt;
        skipWhitespace();
        if (pos < n && (content[pos] == u';' || content[pos] == u','))
            ++pos;
        skipWhitespace();
    }
    if (pos < n) {
        QStringView rest = content.sliced(pos);
        // The prefix counts only with its equals sign; without one rest stays whole, so "5;
        // urls.html" loads urls.html.
        if (rest.size() >= 3 && rest.first(3).compare(u"url", Qt::CaseInsensitive) == 0) {
            qsizetype p = 3;
            while (p < rest.size() && ascii::isWhitespace(rest[p]))
                ++p;
            if (p < rest.size() && rest[p] == u'=') {
                ++p;
                while (p < rest.size() && ascii::isWhitespace(rest[p]))
                    ++p;
                rest = rest.sliced(p);
            }
        }
        QChar quote;
        if (!rest.isEmpty() && (rest[0] == u'"' || rest[0] == u'\'')) {
            quote = rest[0];
            rest = rest.sliced(1);
        }
        if (!quote.isNull()) {
            // Text after the closing quote is dropped; if the quote is never closed, the address
            // runs to the end.
            const qsizetype close = rest.indexOf(quote);
            if (close >= 0)
                rest = rest.first(close);
        }
        if (!rest.trimmed().isEmpty()) {
            const Result<Url> target = Url::parse(rest, &base, encoding);
            if (!target)
                return std::nullopt;
            refresh.url = *target;
        }
    }
    return refresh;
}

} // namespace koratel
