#pragma once

#include "gateway/browser/Result.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace koratel {

// An http or https address as browsers read and write it (the WHATWG URL standard's parser and
// serializer). Every part is kept already percent-encoded, so href() is the exact text that goes on
// the wire. Addresses of any other scheme are refused when parsed.
class Url final
{
public:
    Url() = default;

    // Parses input (from a page or a header) against base, if any. The query is percent-encoded in
    // queryEncoding (a page's encoding for its own addresses; UTF-8 for headers and typed text).
    static Result<Url>
    parse(QStringView input, const Url *base = nullptr, const QByteArray &queryEncoding = QByteArrayLiteral("UTF-8"));
    // A QUrl made by this program or typed by a person, read as a browser would read its text.
    static Result<Url> fromQUrl(const QUrl &url);

    bool isNull() const { return m_scheme.isEmpty(); }
    QByteArray href() const;
    QByteArray scheme() const { return m_scheme; }
    QByteArray host() const { return m_host; } // a domain in ASCII, a dotted IPv4 or "[v6]"
    int port() const { return m_port; }        // -1 for the scheme's default
    QByteArray path() const;                   // starts with "/"
    std::optional<QByteArray> query() const { return m_query; }
    std::optional<QByteArray> fragment() const { return m_fragment; }
    // "scheme://host[:port]", as Origin and Referer headers name it.
    QByteArray origin() const;

    // The query exactly as given (already encoded), as a GET form's submission sets it.
    void setQuery(const QByteArray &encodedQuery) { m_query = encodedQuery; }
    void clearFragment() { m_fragment.reset(); }
    void clearCredentials();

    // The address for the parts that speak QUrl (cookies, signals, messages). Qt may turn an
    // escaped unreserved character back into itself (%7E to ~); the request line never goes this way.
    QUrl toQUrl() const;

    friend bool operator==(const Url &a, const Url &b) { return a.href() == b.href(); }

private:
    friend struct UrlParser;
    QByteArray m_scheme;
    QByteArray m_username;
    QByteArray m_password;
    QByteArray m_host;
    int m_port = -1;
    QByteArrayList m_path;
    std::optional<QByteArray> m_query;
    std::optional<QByteArray> m_fragment;
};

} // namespace koratel
