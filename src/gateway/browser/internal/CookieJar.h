#pragma once

#include <QByteArray>
#include <QNetworkCookieJar>

namespace koratel {

// The browser's cookies, in memory only, within browsers' limits so that a page cannot make every
// later request grow without end: a cookie whose name and value take more than MaximumCookieSize
// bytes is refused, and a host keeps its MaximumCookiesPerHost most recently set cookies.
class CookieJar final : public QNetworkCookieJar
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CookieJar)

public:
    static constexpr qsizetype MaximumCookieSize = 4096;
    static constexpr int MaximumCookiesPerHost = 50;

    explicit CookieJar(QObject *parent = nullptr);

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookies, const QUrl &url) override;
    // Takes the value of each Set-Cookie header of a response from url.
    void takeSetCookieHeaders(const QList<QByteArray> &values, const QUrl &url);
    // The Cookie header for a request to url; empty when no cookie applies.
    QByteArray cookieHeader(const QUrl &url) const;
};

} // namespace koratel
