#pragma once

#include <QByteArray>
#include <QUrl>

namespace koratel {

// One request the browser makes for a page: a plain navigation or a form's submission.
struct PageRequest
{
    QUrl url;
    QByteArray method = QByteArrayLiteral("GET"); // "GET" or "POST"
    QByteArray body;                              // POST only
    QByteArray contentType;                       // of the body; POST only
    QUrl referrer;                                // the page that asked for this one; may be empty
};

} // namespace koratel
