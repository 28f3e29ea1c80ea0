/*
 * Turns address text into a normalised http or https Url and writes such a Url back out as bytes.
 * Url::parse hands over to UrlParser::run, a state machine that walks the input by code point in
 * the manner of the WHATWG URL Standard, fills in the parts and borrows missing ones from a base.
 * Host text goes through parseHost, which sorts it into IPv6, IPv4 or a domain name. Parts are
 * stored already escaped, so href, path and origin only have to join them. Failures come back as a
 * Result with a readable message.
 */
#include "gateway/browser/Url.h"

#include "gateway/browser/internal/Charset.h"

#include <QString>

#include <algorithm>
#include <array>
#include <string>

namespace koratel {

namespace {

// Lies beyond the last Unicode code point, 0x10FFFF, so no input character can be taken for the
// end.
constexpr char32_t kEof = 0xFFFFFFFF;

// The part of an address being written decides what to escape, because a delimiter in one part is
// plain text in another: '?' is escaped in a path but stays as it is in a query.
enum class EncodeSet {
    C0,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo
};

bool inSet(char32_t c, EncodeSet set)
{
    // Controls, 0x7F and all non-ASCII characters are escaped whatever the set, so the cases below
    // list printable ASCII only.
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}'
            || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

void appendEscapedByte(QByteArray &out, unsigned char b)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
}

// Expects a Unicode scalar value; kEof or a surrogate would come out as bytes that are not UTF-8.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(QByteArray &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// A member of the set is escaped byte by byte from its UTF-8 form, so U+00E9 becomes %C3%A9. '%'
// is in none of the sets, so escapes already present in the input pass through and are not escaped
// twice.
void appendPercentEncoded(QByteArray &out, char32_t c, EncodeSet set)
{
    if (!inSet(c, set)) {
        out += char(c);
        return;
    }
    QByteArray bytes;
    appendUtf8(bytes, c);
    for (char b : bytes)
        appendEscapedByte(out, static_cast<unsigned char>(b));
}

// The query in a page's own encoding, through one encoder; a character the encoding lacks goes as
// an escaped "&#N;".
void appendQuery(QByteArray &out, const std::u32string &text, const QByteArray &encoding, EncodeSet set)
{
    // appendPercentEncoded already works from UTF-8 bytes, so this case needs no encoder.
    if (encoding.isEmpty() || encoding == "UTF-8") {
        for (char32_t c : text)
            appendPercentEncoded(out, c, set);
        return;
    }
    // Not QString::fromUcs4, which takes a leading U+FEFF for a byte order mark and drops it.
    QString utf16;
    utf16.reserve(qsizetype(text.size()));
    for (char32_t c : text)
        utf16.append(QStringView(QChar::fromUcs4(c)));
    // The whole text is encoded in one call because a stateful encoding such as ISO-2022-JP
    // carries its shift state from one character to the next.
    const charset::Encoded encoded = charset::encodeOrFail(utf16, encoding);
    qsizetype done = 0;
    const auto appendBytes = [&](qsizetype end) {
        for (; done < end; ++done) {
            const auto byte = static_cast<unsigned char>(encoded.bytes[done]);
            if (inSet(byte, set))
                appendEscapedByte(out, byte);
            else
                out += char(byte);
        }
    };
    // Each offset is the place in encoded.bytes where a character is missing, so the bytes before
    // it are written first. done only moves forward, which relies on the offsets being in
    // ascending order.
    for (const auto &[offset, c] : encoded.unencodable) {
        appendBytes(offset);
        // Written already escaped, because inSet would let '&' and ';' through and a bare '&'
        // separates form fields. U+4E2D, decimal 20013, gives %26%2320013%3B.
        out += "%26%23";
        out += QByteArray::number(static_cast<uint>(c));
        out += "%3B";
    }
    appendBytes(encoded.bytes.size());
}

bool isAsciiAlpha(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char32_t c)
{
    return c >= '0' && c <= '9';
}

bool isAsciiHex(char32_t c)
{
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only for a character that isAsciiHex accepts; for others the result means nothing.
int hexValue(char32_t c)
{
    if (isAsciiDigit(c))
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    return int(c - 'A' + 10);
}

char32_t asciiLower(char32_t c)
{
    return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
}

// The parser lets only http and https through, so whatever is not https is http here.
int defaultPort(const QByteArray &scheme)
{
    return scheme == "https" ? 443 : 80;
}

bool isSingleDot(const QByteArray &segment)
{
    return segment == "." || segment.compare("%2e", Qt::CaseInsensitive) == 0;
}

// A dot may also be written as %2e in either case, so "%2E." has to climb one level just as ".."
// does.
bool isDoubleDot(const QByteArray &segment)
{
    if (segment == "..")
        return true;
    const QByteArray lower = segment.toLower();
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A '%' without two hexadecimal digits after it is copied as it stands. There is a single pass, so
// "%2541" gives "%41" and not "A".
QByteArray percentDecode(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && isAsciiHex(char32_t(in[i + 1])) && isAsciiHex(char32_t(in[i + 2]))) {
            out += char(hexValue(char32_t(in[i + 1])) * 16 + hexValue(char32_t(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Applied to the host after percent-decoding, so a delimiter written as %2F is refused like a
// plain '/'. A '%' that is still there after decoding is refused as well.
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
    // A lone "0" stays decimal, since a prefix needs at least two characters. "0x" with nothing
    // behind it leaves no digits to read and counts as 0.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part = part.sliced(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part = part.sliced(1);
        radix = 8;
    }
    quint64 value = 0;
    for (char ch : part) {
        const auto c = char32_t(static_cast<unsigned char>(ch));
        int digit = -1;
        if (radix == 16 && isAsciiHex(c))
            digit = hexValue(c);
        else if (radix == 10 && isAsciiDigit(c))
            digit = int(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = int(c - '0');
        // One digit outside the radix fails the whole part, as the 8 does in "08".
        if (digit < 0)
            return std::nullopt;
        // Anything past 2^32 fails anyway; stop growing long before overflow.
        value = std::min<quint64>(value * quint64(radix) + quint64(digit), quint64(1) << 40);
    }
    return value;
}

// Decides whether a host has to be an IPv4 address, looking only at the last label and ignoring
// one trailing dot. "1.09" counts because 09 is all digits, although it is no valid octal number;
// parseIpv4 then rejects it, where otherwise it would pass as a domain name.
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

// Accepts one to four parts, of which the last fills all the bytes the others leave. "1.2" becomes
// 2 + (1 << 24), which is written as the four bytes 1, 0, 0 and 2.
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
    // With k parts the last one covers 5 - k bytes, so its limit is 1 << 24 for two parts and 256
    // for four. The check above on the number of parts keeps the shift from going wrong.
    if (numbers.back() >= (quint64(1) << (8 * (5 - numbers.size()))))
        return fail();
    quint64 address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return QByteArray::number((address >> 24) & 0xFF) + '.' + QByteArray::number((address >> 16) & 0xFF) + '.'
        + QByteArray::number((address >> 8) & 0xFF) + '.' + QByteArray::number(address & 0xFF);
}

// Expects the text between the brackets. It fills eight 16-bit pieces, with at most one "::" and
// possibly a dotted IPv4 tail, then writes them with brackets in shortened lowercase form, so
// different spellings of one address give the same host.
Result<QByteArray> parseIpv6(const std::u32string &input)
{
    const auto fail
        = [] { return Result<QByteArray>::failure(QStringLiteral("The address has a malformed IPv6 host.")); };
    std::array<quint16, 8> address{};
    int pieceIndex = 0;
    // Index of the first piece after "::", or -1 while none has been seen.
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    // A ':' at the very start is valid only as the first half of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail();
        p += 2;
        compress = ++pieceIndex;
    }
    while (at(p) != kEof) {
        // Checked before anything is stored, which keeps pieceIndex inside the array for the
        // writes below.
        if (pieceIndex == 8)
            return fail();
        // The piece before has consumed its own ':', so one found here is the second half of "::".
        // It stands for at least one zero piece, hence the increment; a second "::" would be
        // ambiguous and fails.
        if (at(p) == ':') {
            if (compress >= 0)
                return fail();
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && isAsciiHex(at(p))) {
            value = value * 16 + unsigned(hexValue(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail();
            // The digits just read as hexadecimal were really the first decimal part, so go back
            // and read them again.
            p -= std::size_t(length);
            // The dotted tail fills two pieces, so piece 6 is the last place where it can begin.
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
                if (!isAsciiDigit(at(p)))
                    return fail();
                while (isAsciiDigit(at(p))) {
                    const int number = int(at(p) - '0');
                    // A digit after a leading 0 is refused, so no part can be mistaken for octal
                    // here, unlike in parseIpv4.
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
            // A single ':' at the end announces a piece that does not come. In "1::" the next
            // character is another ':', so that form gets past this check.
            if (at(p) == kEof)
                return fail();
        } else if (at(p) != kEof) {
            return fail();
        }
        address[std::size_t(pieceIndex)] = quint16(value);
        ++pieceIndex;
    }
    if (compress >= 0) {
        // Moves the pieces read after "::" to the end and leaves zeros in the gap. For "1::2"
        // compress is 2 and pieceIndex is 3, so a single swap takes the 2 from piece 2 to piece 7.
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[std::size_t(pieceIndex)], address[std::size_t(compress + swaps - 1)]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        // Without "::" there is nothing to fill a gap, so all eight pieces must have been given.
        return fail();
    }

    // The first longest run of two or more zero pieces is written as "::".
    int bestStart = -1;
    // Starting at 1 is what demands a run of two, and the strict comparison below is what keeps
    // the first of equal runs.
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[std::size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[std::size_t(j)] == 0)
            ++j;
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
            // A piece before the run has already written its ':', so one more completes the "::";
            // a run at the start has to write both.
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
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (!ascii) {
        // IDNA: Qt maps and checks the labels (UTS #46, non-transitional).
        const QByteArray ace = QUrl::toAce(domain, QUrl::IgnoreIDNWhitelist);
        // toAce signals a name it cannot encode with an empty array.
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

// Decodes escapes first, so an escaped host and its plain spelling end up the same. The check for
// forbidden characters runs on the ASCII form because those are the bytes that get stored.
Result<QByteArray> parseHost(const std::u32string &input)
{
    // A lone "[" fails the test of the last character, so the substr below has both brackets to
    // cut off.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']')
            return Result<QByteArray>::failure(QStringLiteral("The address has an unclosed IPv6 host."));
        return parseIpv6(input.substr(1, input.size() - 2));
    }
    QByteArray utf8;
    for (char32_t c : input)
        appendUtf8(utf8, c);
    const QString domain = QString::fromUtf8(percentDecode(utf8));
    Result<QByteArray> ascii = domainToAscii(domain);
    if (!ascii)
        return ascii;
    for (char c : *ascii) {
        if (isForbiddenDomainCodePoint(char32_t(static_cast<unsigned char>(c))))
            return Result<QByteArray>::failure(
                QStringLiteral("The host \"%1\" holds a character no host may hold.").arg(domain));
    }
    if (ascii->isEmpty())
        return Result<QByteArray>::failure(QStringLiteral("The address has an empty host."));
    // Tested on the normalised name, so a digit written as an escape counts too: %31 has become 1
    // by now.
    if (endsInANumber(*ascii))
        return parseIpv4(*ascii);
    return ascii;
}

// Joins surrogate pairs so that the state machine sees one element per character. No surrogate is
// left in the result, which appendUtf8 depends on.
std::u32string toCodePoints(QStringView input)
{
    std::u32string out;
    out.reserve(std::size_t(input.size()));
    for (qsizetype i = 0; i < input.size(); ++i) {
        const QChar c = input[i];
        if (c.isHighSurrogate() && i + 1 < input.size() && input[i + 1].isLowSurrogate()) {
            out += QChar::surrogateToUcs4(c, input[i + 1]);
            ++i;
        } else if (c.isSurrogate()) {
            out += char32_t(0xFFFD); // a lone surrogate cannot be UTF-8 encoded
        } else {
            out += char32_t(c.unicode());
        }
    }
    return out;
}

} // namespace

struct UrlParser
{
    // A state says which part of the address the next code point is expected to belong to. The
    // parts are read from left to right, except that Authority sends p back for Host.
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        PathStart,
        Path,
        Query,
        Fragment,
    };

    // base may be null, in which case a relative address fails. encoding affects the query alone;
    // the other parts are escaped as UTF-8.
    static Result<Url> run(QStringView rawInput, const Url *base, const QByteArray &encoding)
    {
        // Spaces and controls are dropped at both ends, but inside the text only tabs and line
        // breaks are, so an address wrapped over several lines still reads as one. An inner space
        // stays for the states to deal with.
        std::u32string input;
        {
            const std::u32string all = toCodePoints(rawInput);
            std::size_t begin = 0;
            std::size_t end = all.size();
            while (begin < end && all[begin] <= 0x20)
                ++begin;
            while (end > begin && all[end - 1] <= 0x20)
                --end;
            input.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r')
                    input += all[i];
            }
        }
        // A null Url has no parts to lend, so it counts as no base at all.
        if (base && base->isNull())
            base = nullptr;

        const auto notWeb = [&] {
            return Result<Url>::failure(QStringLiteral("\"%1\" is not a web address; only http and https pages load.")
                                            .arg(rawInput.toString()));
        };
        const auto invalid = [&](const QString &why) {
            return Result<Url>::failure(
                QStringLiteral("\"%1\" is not a valid address: %2").arg(rawInput.toString(), why));
        };

        Url url;
        State state = State::SchemeStart;
        // Text of the part being read. A state empties it before handing over, because the next
        // one starts adding to it at once.
        std::u32string buffer;
        bool atSignSeen = false;
        bool insideBrackets = false;
        bool passwordTokenSeen = false;
        const auto n = std::ptrdiff_t(input.size());
        // An index outside the input gives kEof, so looking ahead needs no check of its own.
        const auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? input[std::size_t(i)] : kEof; };
        const auto remainingStartsWith = [&](std::ptrdiff_t i, char32_t c) { return at(i + 1) == c; };

        // Runs up to and including n so that the current state sees kEof and can close its part. A
        // state that does --p passes the character on: the loop's ++p brings the same one to the
        // next state.
        for (std::ptrdiff_t p = 0; p <= n; ++p) {
            const char32_t c = at(p);
            switch (state) {
            case State::SchemeStart:
                if (isAsciiAlpha(c)) {
                    buffer += asciiLower(c);
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += asciiLower(c);
                } else if (c == ':') {
                    QByteArray scheme;
                    for (char32_t s : buffer)
                        scheme += char(s);
                    // Whatever stands before the first ':' is judged as a scheme, so
                    // "localhost:8080" is refused here for having the scheme "localhost".
                    if (scheme != "http" && scheme != "https")
                        return notWeb();
                    url.m_scheme = scheme;
                    buffer.clear();
                    // With the base's own scheme, "http:a" is relative to the base; with another
                    // scheme, the same text names the host a.
                    if (base && base->m_scheme == url.m_scheme)
                        state = State::SpecialRelativeOrAuthority;
                    else
                        state = State::SpecialAuthoritySlashes;
                } else {
                    // No ':' came, so this was not a scheme after all. Setting p to -1 makes the
                    // loop start again at the first character.
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;
                }
                break;
            case State::NoScheme:
                if (!base)
                    return invalid(QStringLiteral("a relative address needs a page to be relative to."));
                state = State::Relative;
                --p;
                break;
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remainingStartsWith(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::Relative:
                // base cannot be null here or in RelativeSlash, since each way into Relative has
                // tested it first.
                url.m_scheme = base->m_scheme;
                if (c == '/' || c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    // Everything but the fragment is taken over, and the branches below replace
                    // what the reference gives itself. An empty reference therefore yields the
                    // base without its fragment.
                    url.m_username = base->m_username;
                    url.m_password = base->m_password;
                    url.m_host = base->m_host;
                    url.m_port = base->m_port;
                    url.m_path = base->m_path;
                    url.m_query = base->m_query;
                    if (c == '?') {
                        // Set but empty, which differs from no query: href then still writes the
                        // '?'.
                        url.m_query = QByteArray("");
                        state = State::Query;
                    } else if (c == '#') {
                        url.m_fragment = QByteArray("");
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // With a base path of /x/y the reference "z" drops the query and the y and
                        // so becomes /x/z.
                        url.m_query.reset();
                        if (!url.m_path.isEmpty())
                            url.m_path.removeLast();
                        state = State::Path;
                        --p;
                    }
                }
                break;
            case State::RelativeSlash:
                // A second slash means that the reference names its own host, so only the scheme
                // is kept from the base.
                if (c == '/' || c == '\\') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else {
                    // A single slash starts again at the root of the same host, so the base's path
                    // and query are left behind.
                    url.m_username = base->m_username;
                    url.m_password = base->m_password;
                    url.m_host = base->m_host;
                    url.m_port = base->m_port;
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remainingStartsWith(p, '/'))
                    ++p;
                else
                    --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // Another '@' shows that the one before it belonged to the credentials, so it
                    // is put back as %40. "a@b@h" gives the user a%40b and the host h.
                    if (atSignSeen)
                        buffer.insert(0, U"%40");
                    atSignSeen = true;
                    for (char32_t b : buffer) {
                        // The first ':' separates user and password and is not stored. Later ones
                        // belong to the password and are escaped there.
                        if (b == ':' && !passwordTokenSeen) {
                            passwordTokenSeen = true;
                            continue;
                        }
                        appendPercentEncoded(passwordTokenSeen ? url.m_password : url.m_username, b,
                                             EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    if (atSignSeen && buffer.empty())
                        return invalid(QStringLiteral("it has credentials but no host."));
                    // Goes back over the buffered text so that Host reads it again; the extra 1
                    // makes up for the loop's ++p. This works only while the buffer holds exactly
                    // one element for each character read since the last '@'.
                    p -= std::ptrdiff_t(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;
            case State::Host:
                // Between brackets a ':' is part of an IPv6 address and does not start the port.
                if (c == ':' && !insideBrackets) {
                    if (buffer.empty())
                        return invalid(QStringLiteral("it has no host."));
                    Result<QByteArray> host = parseHost(buffer);
                    if (!host)
                        return invalid(host.message());
                    url.m_host = *host;
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    --p;
                    if (buffer.empty())
                        return invalid(QStringLiteral("it has no host."));
                    Result<QByteArray> host = parseHost(buffer);
                    if (!host)
                        return invalid(host.message());
                    url.m_host = *host;
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[')
                        insideBrackets = true;
                    if (c == ']')
                        insideBrackets = false;
                    buffer += c;
                }
                break;
            case State::Port:
                if (isAsciiDigit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    // A ':' with no digits after it is accepted and leaves the port as it was.
                    if (!buffer.empty()) {
                        quint32 port = 0;
                        for (char32_t d : buffer) {
                            // The range is checked after each digit, so a long run of digits
                            // cannot overflow port.
                            port = port * 10 + quint32(d - '0');
                            if (port > 65535)
                                return invalid(QStringLiteral("its port is out of range."));
                        }
                        // The scheme's own port is stored as -1, so an address that spells it out
                        // and one that omits it get the same href and origin.
                        url.m_port = int(port) == defaultPort(url.m_scheme) ? -1 : int(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return invalid(QStringLiteral("its port is not a number."));
                }
                break;
            case State::PathStart:
                state = State::Path;
                if (c != '/' && c != '\\')
                    --p;
                break;
            case State::Path:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    QByteArray segment;
                    for (char32_t s : buffer)
                        segment += char(s);
                    const bool slash = c == '/' || c == '\\';
                    // ".." removes the segment before it and stops at the root. Where the path
                    // ends in dots, an empty segment is added to keep the closing slash: /a/b/..
                    // gives /a/ and not /a.
                    if (isDoubleDot(segment)) {
                        if (!url.m_path.isEmpty())
                            url.m_path.removeLast();
                        if (!slash)
                            url.m_path.append(QByteArray(""));
                    } else if (isSingleDot(segment)) {
                        if (!slash)
                            url.m_path.append(QByteArray(""));
                    } else {
                        // An empty segment is kept too, so the double slash in /a//b survives.
                        url.m_path.append(segment);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.m_query = QByteArray("");
                        state = State::Query;
                    } else if (c == '#') {
                        url.m_fragment = QByteArray("");
                        state = State::Fragment;
                    }
                } else if (!inSet(c, EncodeSet::Path)) {
                    buffer += c;
                } else {
                    // The buffer holds the segment already encoded; it is ASCII from here on.
                    QByteArray encoded;
                    appendPercentEncoded(encoded, c, EncodeSet::Path);
                    for (char e : encoded)
                        buffer += char32_t(static_cast<unsigned char>(e));
                }
                break;
            case State::Query:
                // The query is held back until its end because appendQuery has to encode it in one
                // piece.
                if (c == '#' || c == kEof) {
                    QByteArray encoded = url.m_query.value_or(QByteArray(""));
                    appendQuery(encoded, buffer, encoding, EncodeSet::SpecialQuery);
                    url.m_query = encoded;
                    buffer.clear();
                    if (c == '#') {
                        url.m_fragment = QByteArray("");
                        state = State::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::Fragment:
                // Each state that leads here has set m_fragment first, so it can be dereferenced.
                if (c != kEof)
                    appendPercentEncoded(*url.m_fragment, c, EncodeSet::Fragment);
                break;
            }
        }
        return url;
    }
};

// The result holds its own copies of what it borrows, so base need not outlive the call.
Result<Url> Url::parse(QStringView input, const Url *base, const QByteArray &queryEncoding)
{
    return UrlParser::run(input, base, charset::outputEncoding(queryEncoding));
}

// toEncoded gives plain ASCII, so nothing is lost in fromLatin1. The text is parsed afresh without
// a base, so a relative QUrl or one with another scheme fails.
Result<Url> Url::fromQUrl(const QUrl &url)
{
    return parse(QString::fromLatin1(url.toEncoded()));
}

int Url::portOrDefault() const
{
    return m_port >= 0 ? m_port : defaultPort(m_scheme);
}

// Each segment brings its own leading slash, so an empty last segment shows as a closing one: "a"
// and "" give "/a/".
QByteArray Url::path() const
{
    QByteArray out;
    for (const QByteArray &segment : m_path)
        out += '/' + segment;
    return out;
}

// Leaves out the credentials and a default port, so origins can be compared as plain bytes.
QByteArray Url::origin() const
{
    QByteArray out = m_scheme + "://" + m_host;
    if (m_port >= 0)
        out += ':' + QByteArray::number(m_port);
    return out;
}

void Url::clearCredentials()
{
    m_username.clear();
    m_password.clear();
}

QByteArray Url::href() const
{
    // Without this a null Url would come out as a bare "://".
    if (isNull())
        return {};
    QByteArray out = m_scheme + "://";
    // A password may stand without a user name, so either of the two is enough to need the '@'.
    if (!m_username.isEmpty() || !m_password.isEmpty()) {
        out += m_username;
        if (!m_password.isEmpty())
            out += ':' + m_password;
        out += '@';
    }
    out += m_host;
    if (m_port >= 0)
        out += ':' + QByteArray::number(m_port);
    out += path();
    if (m_query)
        out += '?' + *m_query;
    if (m_fragment)
        out += '#' + *m_fragment;
    return out;
}

QUrl Url::toQUrl() const
{
    const QByteArray bytes = href();
    // Strict mode goes first because tolerant mode may rewrite what it takes for mistakes; that is
    // accepted only for bytes that strict mode turns down.
    QUrl url = QUrl::fromEncoded(bytes, QUrl::StrictMode);
    if (!url.isValid())
        url = QUrl::fromEncoded(bytes, QUrl::TolerantMode);
    return url;
}

} // namespace koratel
