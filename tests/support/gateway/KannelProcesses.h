#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <QDeadlineTimer>

#include <functional>

namespace koratel::test {

// One message as Kannel's fake SMS centre received it, its parts joined when Kannel split it into a
// concatenated SMS.
struct SmsCentreMessage
{
    QString from;
    QString to;
    QString type; // of its first part as fakesmsc names it: "text", "ucs-2", or "udh" for a part
    int parts = 1;
    QString text; // decoded: UCS-2 as UTF-16 big-endian; parts with a header are taken as UCS-2,
                  // which is what the gateway always asks for
};

// Kannel on loopback with the test configuration: bearerbox, the fake SMS centre (fakesmsc) and
// smsbox, on free ports, logs in a temporary directory. Everything started is stopped by stop() or
// the destructor, whatever happened.
class KannelProcesses final
{
public:
    struct Options
    {
        QString username = QStringLiteral("koratel");
        QString password = QStringLiteral("k0ratel-test-secret");
        // Without it Kannel queues what it is given.
        bool withSmsCentre = true;
    };

    KannelProcesses();
    ~KannelProcesses();
    KannelProcesses(const KannelProcesses &) = delete;
    KannelProcesses &operator=(const KannelProcesses &) = delete;

    // What of Kannel is not installed here; empty when everything is.
    static QString missing();

    // Starts the three in their order and waits until Kannel is ready to take a message (at most
    // timeoutMs). False, with errorString(), when it did not come up; what started is stopped.
    bool start(const Options &options, int timeoutMs = 20000);
    bool start() { return start(Options()); }
    QString errorString() const { return m_error; }

    // Picks the ports (start() does when this was not called), so that a gateway can be pointed at
    // this Kannel before it runs.
    bool reservePorts();
    // While Kannel is not started yet, keeps its sendsms port bound but not listening: a gateway's
    // connection to it is refused, and no other program on this machine can take the port in the
    // meantime. start() lets it go.
    bool holdSendsmsPort();
    QUrl sendsmsUrl() const;
    const Options &options() const { return m_options; }
    // Options for koratel-gateway that deliver to this Kannel (the password through a file).
    QStringList gatewayArguments() const;
    // Writes the password file that gatewayArguments() names.
    bool writePasswordFile(const QString &password);

    QList<SmsCentreMessage> receivedMessages() const;
    // True once the SMS centre holds at least `count` messages.
    bool waitForMessages(int count, int timeoutMs = 10000) const;

    // The logs of all three, for a failure message.
    QString logs() const;
    // Which of the three ended since start(), each with the last PANIC or ERROR lines of its log;
    // empty while all of them run. Without smsbox nothing more is handed over, so a test that
    // waits for hand-overs asks this rather than waiting for its bound.
    QString ended();

    void stop();


private:
    bool startBox(QProcess &process, const QString &program, const QStringList &arguments, const QString &log);
    bool waitUntil(const std::function<bool()> &ready, const QDeadlineTimer &deadline, const QString &what);
    QByteArray adminStatus() const;

    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_bearerbox;
    QProcess m_smsc;
    QProcess m_smsbox;
    quint16 m_adminPort = 0;
    quint16 m_smsboxPort = 0;
    quint16 m_smscPort = 0;
    quint16 m_sendsmsPort = 0;
    int m_heldPort = -1; // see holdSendsmsPort()
    QString m_adminPassword;
    QString m_error;
};

} // namespace koratel::test
