/*
 * Sends one message by loading the gateway's form page in the browser, filling its first form and
 * submitting it. m_phase decides what a browser event means: while the form loads, start waits in
 * a nested event loop and errors are stored; after the submission, the events carry the gateway's
 * answer and end the send. A confirming title gives delivered, a failed step or another answer
 * gives failed, and a send abandoned during the wait gives neither.
 */
#include "gateway/GatewaySend.h"

#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/WebBrowser.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace koratel {

namespace {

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

// Stops at the first step that fails; nothing is submitted then.
Status fillAndSubmit(WebBrowser &browser, const GatewaySend::ValueOf &valueOf)
{
    auto form = browser.Document()->Forms(0);
    if (!form)
        return form.status();
    for (GatewayField field : {GatewayField::Uri, GatewayField::Sender, GatewayField::Smsto, GatewayField::Smstext}) {
        auto element = form->All(fieldName(field));
        if (!element)
            return element.status();
        if (Status written = element->setValue(valueOf(field)); !written)
            return written;
    }
    return browser.submit(*form);
}

} // namespace

GatewaySend::GatewaySend(WebBrowser &browser, QObject *parent)
    : QObject(parent)
    , m_browser(browser)
{
    connect(&m_browser, &WebBrowser::TitleChange, this, &GatewaySend::onTitleChange);
    connect(&m_browser, &WebBrowser::NavigateError, this,
            [this](const QUrl &, const QString &reason) { onNavigateError(reason); });
    connect(&m_browser, &WebBrowser::DocumentComplete, this, &GatewaySend::onDocumentComplete);
}

void GatewaySend::start(const QString &url, const ValueOf &valueOf, const Abandoned &abandoned)
{
    m_phase = Phase::LoadingForm;
    // An error left from an earlier send would fail this one.
    m_loadError.clear();
    m_browser.Navigate2(url);
    while (m_browser.ReadyState() != WebBrowser::Complete) {
        if (abandoned()) {
            m_phase = Phase::Idle;
            return;
        }
        // Sleeps until events arrive, then handles them, so abandoned is asked again after each
        // batch.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // The last batch may have completed the page and closed the window together, and the loop then
    // ends without asking.
    if (abandoned()) {
        m_phase = Phase::Idle;
        return;
    }
    if (m_phase != Phase::LoadingForm)
        return; // the send ended while its page loaded
    if (!m_loadError.isEmpty()) {
        fail(m_loadError);
        return;
    }

    // From here on the browser's events belong to the answer.
    m_phase = Phase::AwaitingAnswer;
    // Getting past this step says nothing about delivery; that comes through the browser's
    // signals.
    if (const Status submitted = fillAndSubmit(m_browser, valueOf); !submitted)
        fail(submitted.message());
}

bool GatewaySend::isDeliveredTitle(const QString &title)
{
    return title == u"SMS Sent";
}

QString GatewaySend::undeliveredPrompt(bool mayHaveBeenSent, const QString &why)
{
    const QString heading = mayHaveBeenSent
        ? QStringLiteral("The gateway received the message but did not confirm it, so it may have been sent. "
                         "Check with the receiver before sending it again.")
        : QStringLiteral("The message was not sent.");
    return heading + QStringLiteral("\r\n\r\n") + why;
}

void GatewaySend::onTitleChange(const QString &title)
{
    if (!isDeliveredTitle(title))
        return;
    // A matching title is reported in any phase, so a listener needs its own guard against
    // repeats, as frmMain has in blnConfirmed.
    if (isUnderWay())
        end();
    emit delivered();
}

void GatewaySend::onNavigateError(const QString &reason)
{
    switch (m_phase) {
    case Phase::Idle:
        break;
    case Phase::LoadingForm:
        // The wait sees the failed page complete and reports it.
        m_loadError = reason;
        break;
    case Phase::AwaitingAnswer:
        fail(reason, m_browser.submissionSent());
        break;
    }
}

void GatewaySend::onDocumentComplete()
{
    // The form page's own completion falls here too and is left to start. So does an answer whose
    // confirming title has already ended the send.
    if (m_phase != Phase::AwaitingAnswer)
        return;
    // The answer is in and it is not the one that confirms; the gateway's page usually says why.
    // It answered the submission, so it has the message whatever the page says.
    const QString title = m_browser.Document()->title();
    fail(title.isEmpty() ? QStringLiteral("The gateway answered with a page that has no title.")
                         : QStringLiteral("The gateway answered with the page \"%1\".").arg(title),
         m_browser.submissionSent());
}

void GatewaySend::end()
{
    // Idle comes first, so that errors or completions raised by Stop are ignored.
    m_phase = Phase::Idle;
    m_browser.Stop();
}

void GatewaySend::fail(const QString &reason, bool mayHaveBeenSent)
{
    // Ends before emitting, so listeners find the send already over.
    end();
    emit failed(reason, mayHaveBeenSent);
}

} // namespace koratel
