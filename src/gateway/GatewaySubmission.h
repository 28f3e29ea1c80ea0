#pragma once

#include "gateway/browser/Result.h"

#include <QString>
#include <QStringView>

#include <functional>

namespace koratel {

class HtmlDocument;
class WebBrowser;

// The fields of the gateway's send form, in the order they are written.
enum class GatewayField {
    Uri,
    Sender,
    Smsto,
    Smstext
};

QString fieldName(GatewayField field);

// Writes every field into the document's first form, asking valueOf for each value just before its
// write, then submits that form. Stops at the first step that fails; nothing is submitted then.
Status fillAndSubmit(HtmlDocument &document, const std::function<QString(GatewayField)> &valueOf);

// The gateway's answer page bears this title once the message has gone out. Exact and
// case-sensitive: no trimming.
inline constexpr QStringView DeliveredTitle = u"SMS Sent";
inline bool isDeliveredTitle(const QString &title) { return title == DeliveredTitle; }

enum class WaitOutcome {
    Complete,
    Abandoned
};

// Runs the event loop until the browser's page is complete, sleeping between events rather than
// polling. Checked before every pass: abandoned() ends the wait early (the window went away).
WaitOutcome waitForPage(const WebBrowser &browser, const std::function<bool()> &abandoned);

} // namespace koratel
