#pragma once

#include <QStringView>
#include <QUrl>

#include <chrono>
#include <optional>

namespace koratel {

// A page's request to load another page (or itself again) after a delay, from a
// <meta http-equiv="refresh"> element or a Refresh header.
struct Refresh
{
    std::chrono::milliseconds delay{0};
    QUrl url;
};

// Reads "N", "N; url=...", "N, URL='...'" as browsers do; relative addresses resolve against base.
// Nothing for text that is not a refresh.
std::optional<Refresh> parseRefresh(QStringView content, const QUrl &base);

} // namespace koratel
