#pragma once

#include "gateway/browser/Url.h"

#include <QByteArray>
#include <QStringView>

#include <chrono>
#include <optional>

namespace koratel {

// A page's request to load another page (or itself again) after a delay, from a
// <meta http-equiv="refresh"> element or a Refresh header.
struct Refresh
{
    std::chrono::milliseconds delay{0};
    Url url;
};

// Reads "N", "N; url=...", "N, URL='...'" as browsers do; relative addresses resolve against base,
// a query in encoding (the page's). Nothing for text that is not a refresh, or whose address is not
// one we load.
std::optional<Refresh> parseRefresh(QStringView content,
                                    const Url &base,
                                    const QByteArray &encoding = QByteArrayLiteral("UTF-8"));

} // namespace koratel
