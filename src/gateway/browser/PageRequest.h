#pragma once

#include "gateway/browser/Url.h"

#include <QByteArray>

namespace koratel {

// One request the browser makes for a page: a plain navigation or a form's submission.
struct PageRequest
{
    Url url;                                      // sent as url.href() gives it, less any fragment
    QByteArray method = QByteArrayLiteral("GET"); // "GET" or "POST"
    QByteArray body;                              // POST only
    QByteArray contentType;                       // of the body; POST only
    Url referrer;                                 // the page that asked for this one; may be null
    bool formSubmission = false;                  // carries a form's data, in its body or its query
};

} // namespace koratel
