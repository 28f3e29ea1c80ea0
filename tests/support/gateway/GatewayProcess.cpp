/*
 * Runs the gateway binary either once to its end, with run(), or as a child that lives from
 * start() to stop(). start() puts the command line together, launches the child and reads its
 * standard output until the line with the port appears; url() builds addresses from that port. The
 * outbox is read by a second, short run of the binary on the path that start() worked out, so
 * outboxMessages() and waitForOutbox() need a start() before them. The log and the default outbox
 * lie in a temporary directory owned by the object.
 */
#include "support/gateway/GatewayProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtCore/qtestsupport_core.h>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>

namespace koratel::test {

GatewayProcess::GatewayProcess()
{
    m_logPath = m_dir.filePath(QStringLiteral("gateway.log"));
}

// Stops the child in the destructor body, while the members still exist. The temporary directory
// is removed after that, when the gateway no longer writes to it.
GatewayProcess::~GatewayProcess()
{
    stop();
}

namespace {

// The package check points these tests at an installed gateway and its packaged configuration.
QString installedGateway()
{
    return qEnvironmentVariable("KORATEL_TEST_GATEWAY_BINARY");
}

QString installedConfig()
{
    return qEnvironmentVariable("KORATEL_TEST_GATEWAY_CONFIG");
}

} // namespace

// An unset or empty variable falls back to the path compiled in.
QString GatewayProcess::binary()
{
    const QString installed = installedGateway();
    return installed.isEmpty() ? QStringLiteral(KORATEL_GATEWAY_BINARY) : installed;
}

// exitCode stays -1 when the process does not start, does not finish in time or crashes, so a test
// for 0 covers all three. timeoutMs applies to each wait separately, so a run that hangs can take
// longer than timeoutMs in total.
GatewayRun GatewayProcess::run(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(binary(), arguments);
    GatewayRun result;
    if (!process.waitForStarted(timeoutMs)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed process before the QProcess goes out of scope, which would otherwise
        // complain that it is still running.
        process.waitForFinished(timeoutMs);
        result.err = "did not finish in time";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool GatewayProcess::start(const QStringList &arguments, int timeoutMs)
{
    m_error.clear();
    m_adminPort = 0;
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    // The configuration file is read first; what follows on the command line overrides it.
    QStringList all;
    if (const QString config = installedConfig(); !config.isEmpty())
        all << QStringLiteral("--config") << config;
    // Port 0 lets the kernel pick a free port, so parallel tests do not collide; the number is
    // read back from the "listening on" line.
    all << QStringLiteral("--address") << QStringLiteral("127.0.0.1") << QStringLiteral("--port")
        << QStringLiteral("0");
    m_outboxPath = m_dir.filePath(QStringLiteral("outbox.sqlite"));
    bool ownOutbox = false;
    // Accepts both "--outbox PATH" and "--outbox=PATH"; the prefix of the second form has 9
    // characters, hence mid(9). The loop runs on after a match, so the last path given is the one
    // remembered for outboxMessages().
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == u"--outbox" && i + 1 < arguments.size()) {
            m_outboxPath = arguments.at(i + 1);
            ownOutbox = true;
        } else if (arguments.at(i).startsWith(QStringLiteral("--outbox="))) {
            m_outboxPath = arguments.at(i).mid(9);
            ownOutbox = true;
        }
    }
    if (!ownOutbox)
        all << QStringLiteral("--outbox") << m_outboxPath;
    // A packaged configuration names the service's own secret; the test's stays beside its outbox.
    const bool ownSecret = std::any_of(arguments.begin(), arguments.end(), [](const QString &argument) {
        // The prefix test covers "--secret-file PATH" as well as "--secret-file=PATH".
        return argument.startsWith(QStringLiteral("--secret-file"));
    });
    // A database has no folder of its own: the secret goes to the temporary one, not to $HOME.
    const bool database = m_outboxPath.startsWith(QStringLiteral("postgres"));
    if (database && !ownSecret)
        all << QStringLiteral("--secret-file") << m_dir.filePath(QStringLiteral("gateway-secret"));
    else if (!installedConfig().isEmpty() && !ownSecret)
        all << QStringLiteral("--secret-file") << QFileInfo(m_outboxPath).dir().filePath(QStringLiteral("gateway-secret"));
    all << arguments;

    m_process.setProcessEnvironment(m_environment);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // A file, not a pipe: a test that runs no event loop for a while must not stall the gateway.
    m_process.setStandardErrorFile(m_logPath, QIODevice::Append);
    // A test that crashes takes its servers with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(binary(), all);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(binary(), m_process.errorString());
        return false;
    }
    // The clock starts only now, after the wait for the launch, so start() can take up to about
    // twice timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    static const QRegularExpression listening(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    static const QRegularExpression adminListening(QStringLiteral("^admin listening on [^ ]+:(\\d+)$"));
    QByteArray out;
    while (!deadline.hasExpired()) {
        // Lines already buffered are used up before waiting for more. The wait is at least 1 ms,
        // as the remaining time can reach 0 after the check above.
        if (m_process.canReadLine() || m_process.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)))) {
            // The data that arrived may be only part of a line; it stays buffered until the rest
            // is there.
            if (!m_process.canReadLine())
                continue;
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (const auto admin = adminListening.match(line); admin.hasMatch()) {
                // Reading ends at the main "listening on" line, so the admin port is taken only
                // from a line printed before that one.
                m_adminPort = admin.captured(1).toUShort();
                continue;
            }
            const auto match = listening.match(line);
            if (match.hasMatch()) {
                m_port = match.captured(1).toUShort();
                return true;
            }
            // Any other output is kept for the error message below.
            out += line.toUtf8() + '\n';
        } else if (m_process.state() != QProcess::Running) {
            // Nothing came and the child is gone: without this exit the loop would spin until the
            // deadline.
            break;
        }
    }
    m_error = QStringLiteral("the gateway did not come up: %1 %2").arg(QString::fromUtf8(out), QString::fromUtf8(log()));
    // A failed start must leave no child behind. The message above is built first, from the output
    // and log collected so far.
    kill();
    return false;
}

bool GatewayProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

qint64 GatewayProcess::pid() const
{
    return m_process.processId();
}

QUrl GatewayProcess::url(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    // setPath() would escape a "?" into the path, so the two parts are set apart: "/a?b=1" becomes
    // path "/a" and query "b=1".
    const auto query = path.indexOf(u'?');
    url.setPath(query < 0 ? path : path.left(query));
    if (query >= 0)
        url.setQuery(path.mid(query + 1));
    return url;
}

QString GatewayProcess::tempFile(const QString &name) const
{
    return m_dir.filePath(name);
}

// Expects one JSON object per line. On success `error` is cleared, which waitForOutbox() uses to
// tell a really empty outbox from a failed read. A single unreadable line discards the whole list,
// so callers do not act on part of an outbox.
QList<OutboxMessage> GatewayProcess::outboxMessages(QString *error) const
{
    QList<OutboxMessage> messages;
    const GatewayRun printed = run({QStringLiteral("--print-outbox"), m_outboxPath}, m_environment);
    if (printed.exitCode != 0) {
        if (error)
            *error = QStringLiteral("--print-outbox ended with %1: %2").arg(printed.exitCode).arg(QString::fromUtf8(printed.err));
        return messages;
    }
    for (const QByteArray &line : printed.out.split('\n')) {
        // The newline at the end of the output leaves an empty last piece after the split.
        if (line.isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonObject object = QJsonDocument::fromJson(line, &parseError).object();
        if (parseError.error != QJsonParseError::NoError) {
            if (error)
                *error = QStringLiteral("unreadable outbox line: ") + QString::fromUtf8(line);
            return {};
        }
        OutboxMessage message;
        message.id = object.value(QStringLiteral("id")).toInteger();
        message.received = object.value(QStringLiteral("received")).toString();
        message.reference = object.value(QStringLiteral("reference")).toString();
        message.sender = object.value(QStringLiteral("sender")).toString();
        message.receiver = object.value(QStringLiteral("receiver")).toString();
        message.text = object.value(QStringLiteral("text")).toString();
        message.state = object.value(QStringLiteral("state")).toString();
        message.note = object.value(QStringLiteral("note")).toString();
        message.report = object.value(QStringLiteral("report")).toString();
        messages.append(message);
    }
    if (error)
        error->clear();
    return messages;
}

bool GatewayProcess::waitForOutbox(const std::function<bool(const QList<OutboxMessage> &)> &done,
                                   int timeoutMs,
                                   QList<OutboxMessage> *last) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // A read that failed is no empty outbox: `done` sees only what was read.
        QString error;
        const QList<OutboxMessage> messages = outboxMessages(&error);
        if (last)
            *last = messages;
        if (error.isEmpty() && done(messages))
            return true;
        // Checked after the read, so the outbox is read at least once even with a timeout of 0.
        if (deadline.hasExpired()) {
            if (!error.isEmpty())
                qWarning("the outbox could not be read: %s", qPrintable(error));
            return false;
        }
        // Polls every 100 ms, or sooner near the end: with 30 ms left it waits 30, then reads a
        // last time.
        QTest::qWait(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
    }
}

QString describeMessages(const QList<OutboxMessage> &messages, const QStringList &states, int most)
{
    QString lines;
    int shown = 0;
    int left = 0;
    for (const OutboxMessage &message : messages) {
        if (!states.contains(message.state))
            continue;
        // The last three values go in through one arg() call, so a "%3" inside a message text is
        // not taken for a placeholder. With 12 matching messages and `most` 10, ten are listed and
        // the line below says "and 2 more".
        if (shown++ < most)
            lines += QStringLiteral("\n  id %1 \"%2\" %3: %4").arg(message.id).arg(message.text, message.state, message.note);
        else
            ++left;
    }
    if (left > 0)
        lines += QStringLiteral("\n  and %1 more").arg(left);
    return lines;
}

// start() opens this file for appending, so after a restart it holds the lines of both runs. A
// file that cannot be opened reads as empty.
QByteArray GatewayProcess::log() const
{
    QFile file(m_logPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The line "VmRSS:  5120 kB" gives 5120. The colon is part of the comparison, so a field name that
// is only the beginning of another does not match.
qint64 GatewayProcess::statusKilobytes(const QByteArray &field) const
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int GatewayProcess::openDescriptors() const
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid()));
    // The entries are symbolic links, and those for sockets and pipes point to no real path; QDir
    // lists such links only with the System filter.
    return fds.exists() ? int(fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()) : -1;
}

bool GatewayProcess::stop(int timeoutMs)
{
    // Already ended: the answer is about that earlier exit, so a gateway that crashed before
    // stop() still gives false.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    if (m_process.waitForFinished(timeoutMs))
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    kill();
    return false;
}

void GatewayProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Waits for the exit, so on return the port and the outbox are normally free for the next
    // start().
    m_process.waitForFinished(10000);
}

} // namespace koratel::test
