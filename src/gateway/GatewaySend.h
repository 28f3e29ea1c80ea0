#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace koratel {

class WebBrowser;

// The fields of the gateway's send form, in the order they are written.
enum class GatewayField {
    Uri,
    Sender,
    Smsto,
    Smstext
};

// One send at a time through the gateway's web form, on a browser that the caller owns: loads the
// send page, fills in its first form and submits it, then reads the answer. It ends in delivered()
// or failed(); a send given up (abandoned) ends in neither.
class GatewaySend final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GatewaySend)

public:
    // Asked for each field's value just before its write.
    using ValueOf = std::function<QString(GatewayField)>;
    // Asked before every pass of the wait; true gives the send up (its window went away).
    using Abandoned = std::function<bool()>;

    explicit GatewaySend(WebBrowser &browser, QObject *parent = nullptr);

    // Navigates to url and waits for the page, one pass of the event loop (sleeping until an event
    // comes) for each poll of the browser's ready state; then writes the fields and submits the
    // form. Returns once the form is submitted, once the send failed (failed() has been emitted),
    // or once abandoned() said so. Other handlers, and the end of this send, may run inside it.
    void start(const QString &url, const ValueOf &valueOf, const Abandoned &abandoned);

    // Whether a send is loading its page or waiting for its answer.
    bool isUnderWay() const { return m_phase != Phase::Idle; }

    // The gateway's answer page bears this title once the message has gone out. Exact and
    // case-sensitive: no trimming.
    static bool isDeliveredTitle(const QString &title);

    // The prompt of the notice for a send that ended without the confirming title. Once the
    // submission has left, the gateway may have acted on it, and "not sent" would invite a second
    // message.
    static QString undeliveredPrompt(bool mayHaveBeenSent, const QString &why);

signals:
    // The browser's page bears the confirming title: sent for every such report, whether a send is
    // under way or not; the receiver decides whether it was confirmed already.
    void delivered();
    // The send ended without that title; reason is for a person to read. mayHaveBeenSent: the form's
    // data had left, so the gateway may have the message all the same.
    void failed(const QString &reason, bool mayHaveBeenSent);

private:
    void onTitleChange(const QString &title);
    void onNavigateError(const QString &reason);
    void onDocumentComplete();
    // The send is over, and so is whatever its page still meant to load.
    void end();
    void fail(const QString &reason, bool mayHaveBeenSent = false);

    // Where the send stands, so that the browser's events are read against the right page.
    enum class Phase {
        Idle,
        LoadingForm,
        AwaitingAnswer
    };
    WebBrowser &m_browser;
    Phase m_phase = Phase::Idle;
    QString m_loadError;
};

} // namespace koratel
