#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>

namespace koratel::test {

// One message of the gateway's outbox.
struct OutboxMessage
{
    qint64 id = 0;
    QString received;
    QString reference;
    QString sender;
    QString receiver;
    QString text;
    QString state;  // "stored", "handing over", "handed over", "failed", "in doubt"
    QString note;   // why, when there is something to say
    QString report; // Kannel's delivery report: "delivered", "failed", or empty
};

// Those of `messages` in one of `states`, a line each (at most `most`), for a failure message.
QString describeMessages(const QList<OutboxMessage> &messages, const QStringList &states, int most = 10);

// What a run of the gateway binary to its end gave.
struct GatewayRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The real koratel-gateway as a child process: on 127.0.0.1, a free port, an outbox in a temporary
// directory of its own (unless the arguments name one). Stopped when destroyed. The environment
// variables KORATEL_TEST_GATEWAY_BINARY and KORATEL_TEST_GATEWAY_CONFIG swap in another binary
// and a configuration file that it reads before the test's own arguments.
class GatewayProcess final
{
public:
    GatewayProcess();
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess &) = delete;
    GatewayProcess &operator=(const GatewayProcess &) = delete;

    static QString binary();
    // Runs the binary with `arguments` to its end (at most timeoutMs).
    static GatewayRun run(const QStringList &arguments,
                          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                          int timeoutMs = 15000);

    void setEnvironment(const QProcessEnvironment &environment) { m_environment = environment; }

    // Starts it with `arguments` added to the defaults, and waits until it listens (at most
    // timeoutMs). False, with errorString() telling why, when it did not come up.
    bool start(const QStringList &arguments = {}, int timeoutMs = 15000);
    QString errorString() const { return m_error; }

    bool isRunning() const;
    qint64 pid() const;
    quint16 port() const { return m_port; }
    // The port of --admin-listen, when it was given.
    quint16 adminPort() const { return m_adminPort; }
    // http://127.0.0.1:PORT + path
    QUrl url(const QString &path = QStringLiteral("/send-free-sms")) const;
    QString outboxPath() const { return m_outboxPath; }
    // A file in the gateway's temporary directory.
    QString tempFile(const QString &name) const;

    // The outbox as the binary's --print-outbox prints it; error set when that failed.
    QList<OutboxMessage> outboxMessages(QString *error = nullptr) const;
    // Reads the outbox until `done` holds for it, for at most timeoutMs by the clock, running the
    // test's events in between. Each read runs the binary, which takes a good part of a second
    // under the sanitizers and load: QTRY, which counts its polls as if they took no time, would
    // wait many times longer than it says. The last read is left in `last`; one that failed is
    // not given to `done`.
    bool waitForOutbox(const std::function<bool(const QList<OutboxMessage> &)> &done,
                       int timeoutMs,
                       QList<OutboxMessage> *last = nullptr) const;

    // Its standard error so far: one line per request.
    QByteArray log() const;

    // A "kB" field of its /proc/PID/status (VmRSS, VmHWM), or -1.
    qint64 statusKilobytes(const QByteArray &field) const;
    // How many descriptors it holds open (its listener, its files, its connections), or -1.
    int openDescriptors() const;

    // SIGTERM, then SIGKILL after timeoutMs. True when it stopped by itself with exit code 0.
    bool stop(int timeoutMs = 10000);
    // SIGKILL at once.
    void kill();

    // For signals of a test's own choosing and for waiting on the exit.
    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QString m_outboxPath;
    QString m_logPath;
    QString m_error;
    quint16 m_port = 0;
    quint16 m_adminPort = 0;
};

} // namespace koratel::test
