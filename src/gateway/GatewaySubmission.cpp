/*
 * Drives the send form of a loaded page and waits for pages to load. The wait runs the event loop
 * until the browser reports completion; the filling looks up each field by name in the first form,
 * writes it, and then submits. A failed lookup or write returns its status before the submit is
 * reached.
 */
#include "gateway/GatewaySubmission.h"

#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/WebBrowser.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace koratel {

QString fieldName(GatewayField field)
{
    switch (field) {
    case GatewayField::Uri:
        return QStringLiteral("uri");
    case GatewayField::Sender:
        return QStringLiteral("sender");
    case GatewayField::Smsto:
        return QStringLiteral("smsto");
    case GatewayField::Smstext:
        return QStringLiteral("smstext");
    }
    Q_UNREACHABLE();
}

Status fillAndSubmit(HtmlDocument &document, const std::function<QString(GatewayField)> &valueOf)
{
    auto form = document.Forms(0);
    if (!form)
        return form.status();
    for (GatewayField field : {GatewayField::Uri, GatewayField::Sender, GatewayField::Smsto, GatewayField::Smstext}) {
        auto element = form->All(fieldName(field));
        if (!element)
            return element.status();
        if (Status written = element->setValue(valueOf(field)); !written)
            return written;
    }
    return form->submit();
}

WaitOutcome waitForPage(const WebBrowser &browser, const std::function<bool()> &abandoned)
{
    while (browser.ReadyState() != WebBrowser::Complete) {
        if (abandoned())
            return WaitOutcome::Abandoned;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Asked once more, since the events of the last pass may have both completed the page and
    // closed its window.
    return abandoned() ? WaitOutcome::Abandoned : WaitOutcome::Complete;
}

} // namespace koratel
