/*
 * Turns the host part of an address into the ASCII form that the address will carry. Text in
 * brackets goes straight to the IPv6 parser. Anything else is encoded as UTF-8, percent-decoded,
 * made into an ASCII domain and screened for forbidden characters; only then is it asked whether
 * it ends in a number, which makes it an IPv4 address or a failure. The steps keep no state
 * between calls, and each refusal travels back as a failed Result with its message.
 */
#include "gateway/browser/internal/UrlParsing.h"

#include "gateway/browser/internal/Ascii.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace koratel::urlparsing {

namespace {

bool isForbiddenDomainCodePoint(char32_t c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F:
        return true;
    default:
        return c < 0x20;
    }
}

// An IPv4 part: decimal, 0x-prefixed hexadecimal or 0-prefixed octal.
std::optional<quint64> parseIpv4Number(QByteArrayView part)
{
    if (part.isEmpty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        // A bare "0x" leaves no digits here, so the loop below never runs and the part counts as
        // 0.
        part = part.sliced(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        // So "010" is 8 and "08" fails, while a lone "0" is too short for this branch and stays
        // decimal.
        part = part.sliced(1);
        radix = 8;
    }
    quint64 value = 0;
    for (char ch : part) {
        const auto c = char32_t(static_cast<unsigned char>(ch));
        int digit = -1;
        if (radix == 16 && ascii::isHexDigit(c))
            digit = ascii::hexDigitValue(c);
        else if (radix == 10 && ascii::isDigit(c))
            digit = int(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = int(c - '0');
        if (digit < 0)
            return std::nullopt;
        // Anything past 2^32 fails anyway; stop growing long before overflow.
        value = std::min<quint64>(value * quint64(radix) + quint64(digit), quint64(1) << 40);
    }
    return value;
}

bool endsInANumber(const QByteArray &domain)
{
    QByteArrayList parts = domain.split('.');
    if (parts.last().isEmpty()) {
        if (parts.size() == 1)
            return false;
        parts.removeLast();
    }
    const QByteArray &last = parts.last();
    if (!last.isEmpty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parseIpv4Number(last).has_value();
}

Result<QByteArray> parseIpv4(const QByteArray &domain)
{
    const auto fail = [&] {
        return Result<QByteArray>::failure(
            QStringLiteral("\"%1\" is not an IPv4 address.").arg(QString::fromLatin1(domain)));
    };
    QByteArrayList parts = domain.split('.');
    if (parts.last().isEmpty() && parts.size() > 1)
        parts.removeLast();
    if (parts.size() > 4)
        return fail();
    std::vector<quint64> numbers;
    for (const QByteArray &part : parts) {
        const std::optional<quint64> n = parseIpv4Number(part);
        if (!n)
            return fail();
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return fail();
    }
    // The last part fills all the bytes the others leave: with two parts it has 8 * (5 - 2) = 24
    // bits, with one part 32. A number that parseIpv4Number capped at 2^40 is above each of these
    // limits, so it fails here.
    if (numbers.back() >= (quint64(1) << (8 * (5 - numbers.size()))))
        return fail();
    quint64 address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return QByteArray::number((address >> 24) & 0xFF) + '.' + QByteArray::number((address >> 16) & 0xFF) + '.'
        + QByteArray::number((address >> 8) & 0xFF) + '.' + QByteArray::number(address & 0xFF);
}

// Takes the text without its brackets, fills eight 16-bit pieces and writes them in brackets
// again.
Result<QByteArray> parseIpv6(const std::u32string &input)
{
    const auto fail
        = [] { return Result<QByteArray>::failure(QStringLiteral("The address has a malformed IPv6 host.")); };
    std::array<quint16, 8> address{};
    int pieceIndex = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail();
        p += 2;
        // The "::" takes up one zero piece at once, and compress holds the index of the piece
        // after it.
        compress = ++pieceIndex;
    }
    while (at(p) != kEof) {
        if (pieceIndex == 8)
            return fail();
        // The colon after a piece is consumed below, so one found here makes a "::"; a second gap
        // would be ambiguous and fails.
        if (at(p) == ':') {
            if (compress >= 0)
                return fail();
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && ascii::isHexDigit(at(p))) {
            value = value * 16 + unsigned(ascii::hexDigitValue(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail();
            // The digits were read as hexadecimal but belong to a dotted IPv4 tail, so they are
            // read again as decimal. The tail fills two pieces, hence at most six before it.
            p -= std::size_t(length);
            if (pieceIndex > 6)
                return fail();
            int numbersSeen = 0;
            while (at(p) != kEof) {
                int piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4)
                        ++p;
                    else
                        return fail();
                }
                if (!ascii::isDigit(at(p)))
                    return fail();
                while (ascii::isDigit(at(p))) {
                    const int number = int(at(p) - '0');
                    if (piece < 0)
                        piece = number;
                    else if (piece == 0)
                        return fail();
                    else
                        piece = piece * 10 + number;
                    if (piece > 255)
                        return fail();
                    ++p;
                }
                // Two numbers share a piece: 192 and 168 give 192 * 256 + 168, or 0xc0a8.
                address[std::size_t(pieceIndex)] = quint16(address[std::size_t(pieceIndex)] * 0x100 + piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4)
                    ++pieceIndex;
            }
            if (numbersSeen != 4)
                return fail();
            break;
        }
        if (at(p) == ':') {
            ++p;
            // "1:" ends too early and fails, while in "1::" the next character is the second
            // colon.
            if (at(p) == kEof)
                return fail();
        } else if (at(p) != kEof) {
            return fail();
        }
        address[std::size_t(pieceIndex)] = quint16(value);
        ++pieceIndex;
    }
    if (compress >= 0) {
        // "1::2:3" leaves 1, 0, 2, 3 in the first pieces with compress at 2, so two swaps carry
        // the 3 to index 7 and the 2 to index 6, and zeros fill the gap.
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[std::size_t(pieceIndex)], address[std::size_t(compress + swaps - 1)]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return fail();
    }

    // The first longest run of two or more zero pieces is written as "::".
    int bestStart = -1;
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[std::size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[std::size_t(j)] == 0)
            ++j;
        // bestLength starts at 1, so a single zero piece is never shortened, and the strict
        // comparison keeps the earlier of two equal runs.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    QByteArray out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[std::size_t(i)] == 0)
            continue;
        ignore0 = false;
        if (i == bestStart) {
            // After an earlier piece its own colon is already written, so one more completes the
            // "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += QByteArray::number(address[std::size_t(i)], 16);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

Result<QByteArray> domainToAscii(const QString &domain)
{
    const auto fail
        = [&] { return Result<QByteArray>::failure(QStringLiteral("\"%1\" is not a valid host name.").arg(domain)); };
    // An empty name counts as ASCII and comes back empty; parseHost refuses it afterwards with a
    // message of its own.
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (!ascii) {
        // IDNA: Qt maps and checks the labels (UTS #46, non-transitional).
        const QByteArray ace = QUrl::toAce(domain, QUrl::IgnoreIDNWhitelist);
        if (ace.isEmpty())
            return fail();
        return ace;
    }
    // An ASCII name is only lowercased, but an "xn--" label in it must be Punycode that decodes to
    // a name which encodes back to the same label.
    const QByteArray lower = domain.toLower().toLatin1();
    for (const QByteArray &label : lower.split('.')) {
        if (!label.startsWith("xn--"))
            continue;
        const QString unicode = QUrl::fromAce(label, QUrl::IgnoreIDNWhitelist);
        if (unicode.isEmpty() || unicode.startsWith(QLatin1String("xn--"), Qt::CaseInsensitive)
            || QUrl::toAce(unicode, QUrl::IgnoreIDNWhitelist) != label)
            return fail();
    }
    return lower;
}

} // namespace

Result<QByteArray> parseHost(const std::u32string &input)
{
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails here too, since it is also the last character. Past this check the
        // input has at least two characters, so size() - 2 can't wrap.
        if (input.back() != ']')
            return Result<QByteArray>::failure(QStringLiteral("The address has an unclosed IPv6 host."));
        return parseIpv6(input.substr(1, input.size() - 2));
    }
    QByteArray utf8;
    for (char32_t c : input)
        appendUtf8(utf8, c);
    // Percent-decoding yields bytes, so the text is UTF-8 before it and is read as UTF-8 after it.
    // That way "%C3%A9" and a literal "é" name the same host.
    const QString domain = QString::fromUtf8(percentDecode(utf8));
    Result<QByteArray> ascii = domainToAscii(domain);
    if (!ascii)
        return ascii;
    // Screening the decoded name means that "a%2Fb" is refused for its slash.
    for (char c : *ascii) {
        if (isForbiddenDomainCodePoint(char32_t(static_cast<unsigned char>(c))))
            return Result<QByteArray>::failure(
                QStringLiteral("The host \"%1\" holds a character no host may hold.").arg(domain));
    }
    if (ascii->isEmpty())
        return Result<QByteArray>::failure(QStringLiteral("The address has an empty host."));
    if (endsInANumber(*ascii))
        return parseIpv4(*ascii);
    return ascii;
}


} // namespace koratel::urlparsing
