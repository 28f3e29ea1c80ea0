#include "gateway/browser/Url.h"

#include "gateway/browser/internal/Ascii.h"
#include "gateway/browser/internal/Charset.h"
#include "gateway/browser/internal/UrlParsing.h"

#include <QString>

#include <string>

namespace koratel {

using urlparsing::appendPercentEncoded;
using urlparsing::appendQuery;
using urlparsing::EncodeSet;
using urlparsing::inSet;
using urlparsing::kEof;
using urlparsing::parseHost;

namespace {

int defaultPort(const QByteArray &scheme)
{
    return scheme == "https" ? 443 : 80;
}

bool isSingleDot(const QByteArray &segment)
{
    return segment == "." || segment.compare("%2e", Qt::CaseInsensitive) == 0;
}

bool isDoubleDot(const QByteArray &segment)
{
    if (segment == "..")
        return true;
    const QByteArray lower = segment.toLower();
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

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

    static Result<Url> run(QStringView rawInput, const Url *base, const QByteArray &encoding)
    {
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
        std::u32string buffer;
        bool atSignSeen = false;
        bool insideBrackets = false;
        bool passwordTokenSeen = false;
        const auto n = std::ptrdiff_t(input.size());
        const auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? input[std::size_t(i)] : kEof; };
        const auto remainingStartsWith = [&](std::ptrdiff_t i, char32_t c) { return at(i + 1) == c; };

        for (std::ptrdiff_t p = 0; p <= n; ++p) {
            const char32_t c = at(p);
            switch (state) {
            case State::SchemeStart:
                if (ascii::isAlpha(c)) {
                    buffer += ascii::toLower(c);
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (ascii::isAlpha(c) || ascii::isDigit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii::toLower(c);
                } else if (c == ':') {
                    QByteArray scheme;
                    for (char32_t s : buffer)
                        scheme += char(s);
                    if (scheme != "http" && scheme != "https")
                        return notWeb();
                    url.m_scheme = scheme;
                    buffer.clear();
                    if (base && base->m_scheme == url.m_scheme)
                        state = State::SpecialRelativeOrAuthority;
                    else
                        state = State::SpecialAuthoritySlashes;
                } else {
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
                url.m_scheme = base->m_scheme;
                if (c == '/' || c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    url.m_username = base->m_username;
                    url.m_password = base->m_password;
                    url.m_host = base->m_host;
                    url.m_port = base->m_port;
                    url.m_path = base->m_path;
                    url.m_query = base->m_query;
                    if (c == '?') {
                        url.m_query = QByteArray("");
                        state = State::Query;
                    } else if (c == '#') {
                        url.m_fragment = QByteArray("");
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.m_query.reset();
                        if (!url.m_path.isEmpty())
                            url.m_path.removeLast();
                        state = State::Path;
                        --p;
                    }
                }
                break;
            case State::RelativeSlash:
                if (c == '/' || c == '\\') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else {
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
                    if (atSignSeen)
                        buffer.insert(0, U"%40");
                    atSignSeen = true;
                    for (char32_t b : buffer) {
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
                    p -= std::ptrdiff_t(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;
            case State::Host:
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
                if (ascii::isDigit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    if (!buffer.empty()) {
                        quint32 port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + quint32(d - '0');
                            if (port > 65535)
                                return invalid(QStringLiteral("its port is out of range."));
                        }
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
                    if (isDoubleDot(segment)) {
                        if (!url.m_path.isEmpty())
                            url.m_path.removeLast();
                        if (!slash)
                            url.m_path.append(QByteArray(""));
                    } else if (isSingleDot(segment)) {
                        if (!slash)
                            url.m_path.append(QByteArray(""));
                    } else {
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
                if (c != kEof)
                    appendPercentEncoded(*url.m_fragment, c, EncodeSet::Fragment);
                break;
            }
        }
        return url;
    }
};

Result<Url> Url::parse(QStringView input, const Url *base, const QByteArray &queryEncoding)
{
    return UrlParser::run(input, base, charset::outputEncoding(queryEncoding));
}

Result<Url> Url::fromQUrl(const QUrl &url)
{
    return parse(QString::fromLatin1(url.toEncoded()));
}

QByteArray Url::path() const
{
    QByteArray out;
    for (const QByteArray &segment : m_path)
        out += '/' + segment;
    return out;
}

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
    if (isNull())
        return {};
    QByteArray out = m_scheme + "://";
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
    QUrl url = QUrl::fromEncoded(bytes, QUrl::StrictMode);
    if (!url.isValid())
        url = QUrl::fromEncoded(bytes, QUrl::TolerantMode);
    return url;
}

} // namespace koratel
