/*
 * Puts size and count limits around QNetworkCookieJar and converts between its cookies and raw
 * header bytes. Set-Cookie values are parsed and go through setCookiesFromUrl(), which drops
 * oversized cookies, lets the base class apply its own rules, then trims hosts that hold too many;
 * cookieHeader() reads back what applies to a URL.
 */
#include "gateway/browser/internal/CookieJar.h"

#include <QHash>
#include <QNetworkCookie>

namespace koratel {

namespace {

// A leading dot marks a cookie that subdomains get too. Without it, and in lower case, both sorts
// count against the same host.
QString hostKey(const QNetworkCookie &cookie)
{
    QString domain = cookie.domain();
    if (domain.startsWith(u'.'))
        domain.remove(0, 1);
    return domain.toLower();
}

} // namespace

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookies, const QUrl &url)
{
    QList<QNetworkCookie> kept;
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name().size() + cookie.value().size() <= MaximumCookieSize)
            kept.append(cookie);
    }
    // More than a host keeps would only push each other out again.
    if (kept.size() > MaximumCookiesPerHost)
        kept = kept.mid(kept.size() - MaximumCookiesPerHost);
    if (kept.isEmpty() || !QNetworkCookieJar::setCookiesFromUrl(kept, url))
        return false;

    // An update moves a cookie to the end, so the list runs from the least recently set.
    QList<QNetworkCookie> all = allCookies();
    QHash<QString, int> perHost;
    for (const QNetworkCookie &cookie : std::as_const(all))
        ++perHost[hostKey(cookie)];
    bool trimmed = false;
    for (auto it = all.begin(); it != all.end();) {
        // The count is the host's full total at first, so erasing from the front removes its
        // oldest: of 52 cookies the first two go, and the count stops at 50.
        int &count = perHost[hostKey(*it)];
        if (count > MaximumCookiesPerHost) {
            --count;
            it = all.erase(it);
            trimmed = true;
        } else {
            ++it;
        }
    }
    if (trimmed)
        setAllCookies(all);
    return true;
}

void CookieJar::takeSetCookieHeaders(const QList<QByteArray> &values, const QUrl &url)
{
    QList<QNetworkCookie> cookies;
    for (const QByteArray &value : values)
        cookies += QNetworkCookie::parseCookies(value);
    if (!cookies.isEmpty())
        setCookiesFromUrl(cookies, url);
}

QByteArray CookieJar::cookieHeader(const QUrl &url) const
{
    QByteArray header;
    for (const QNetworkCookie &cookie : cookiesForUrl(url)) {
        if (!header.isEmpty())
            header += "; ";
        header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return header;
}

} // namespace koratel
