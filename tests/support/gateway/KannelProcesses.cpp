/*
 * Runs bearerbox and smsbox on loopback ports, with fakesmsc as the SMS centre, so that tests can
 * send messages and read what arrived. start() reserves ports, fills in the configuration
 * template, then starts bearerbox, fakesmsc and smsbox in that order, polling for readiness
 * against one deadline. Nothing reports a message as it comes in: receivedMessages() parses the
 * log of fakesmsc afresh at each call, and waitForMessages() polls it. Ports, admin password and
 * temporary directory outlive stop(), so a second start() comes back at the same addresses.
 */
#include "support/gateway/KannelProcesses.h"

#include "support/gateway/FixturePorts.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include <utility>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace koratel::test {

namespace {

const QString Bearerbox = QStringLiteral("/usr/sbin/bearerbox");
const QString Smsbox = QStringLiteral("/usr/sbin/smsbox");
const QString FakeSmsc = QStringLiteral("/usr/lib/kannel/test/fakesmsc");

// Tries the full path first, then looks for the bare file name in PATH; /usr/sbin is often not in
// the PATH of an ordinary user. An empty result means the program was not found.
QString findProgram(const QString &path)
{
    if (QFileInfo(path).isExecutable())
        return path;
    return QStandardPaths::findExecutable(QFileInfo(path).fileName());
}

// Local addresses of the TCP sockets that `ss` lists; read, never connected to, because a
// connection to the SMS centre port would count as an SMS centre.
QStringList socketAddresses(const QStringList &ssArguments)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"), QStringList{QStringLiteral("-Htn")} + ssArguments);
    // If ss fails to start or takes too long the list is empty, which the polling callers read as
    // "not there yet" and ask again.
    if (!ss.waitForFinished(5000))
        return {};
    QStringList addresses;
    const auto lines = QString::fromUtf8(ss.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const auto columns = line.simplified().split(u' ');
        // State Recv-Q Send-Q Local Peer, or without State when filtered by state.
        for (const QString &column : columns) {
            if (column.contains(u':')) {
                addresses.append(column);
                break;
            }
        }
    }
    return addresses;
}

bool listening(quint16 port)
{
    return socketAddresses({QStringLiteral("-l")}).contains(QStringLiteral("127.0.0.1:%1").arg(port));
}

bool connectedTo(quint16 port)
{
    return socketAddresses({QStringLiteral("state"), QStringLiteral("established")})
        .contains(QStringLiteral("127.0.0.1:%1").arg(port));
}

QByteArray urlDecoded(QByteArray bytes)
{
    // "+" has to be replaced before the percent escapes are resolved, or an escaped plus would
    // turn into a space as well: "a+b%2Bc" gives "a b+c".
    return QByteArray::fromPercentEncoding(bytes.replace('+', ' '));
}

QString decodeBody(const QString &type, const QByteArray &body)
{
    const QByteArray bytes = urlDecoded(body);
    if (type.compare(QLatin1String("ucs-2"), Qt::CaseInsensitive) == 0) {
        QString text;
        // Two bytes make one UTF-16 unit, high byte first: 04 1F becomes U+041F. A single byte
        // left at the end is ignored.
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            text.append(QChar(char16_t((uchar(bytes[i]) << 8) | uchar(bytes[i + 1]))));
        return text;
    }
    return QString::fromUtf8(bytes);
}

QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

KannelProcesses::KannelProcesses() = default;

// The held port is a bare file descriptor that no member closes by itself; it is still open here
// when no start() came after holdSendsmsPort().
KannelProcesses::~KannelProcesses()
{
    stop();
    if (m_heldPort >= 0)
        ::close(m_heldPort);
}

// Lists what is absent, separated by commas; an empty string means that everything is in place,
// and start() goes on only then.
QString KannelProcesses::missing()
{
    QStringList absent;
    for (const QString &program : {Bearerbox, Smsbox, FakeSmsc}) {
        if (findProgram(program).isEmpty())
            absent.append(program);
    }
    if (QStandardPaths::findExecutable(QStringLiteral("ss")).isEmpty())
        absent.append(QStringLiteral("ss (iproute2)"));
    if (!QFileInfo::exists(QStringLiteral(KORATEL_KANNEL_TEMPLATE)))
        absent.append(QStringLiteral(KORATEL_KANNEL_TEMPLATE));
    return absent.join(QStringLiteral(", "));
}

// Standard output opens the log truncated, so a box that is started again begins a new log; for
// fakesmsc this means that receivedMessages() forgets the messages of the earlier run. The death
// signal set below is tied to the thread that starts the process, so that thread has to live as
// long as the boxes are needed.
bool KannelProcesses::startBox(QProcess &process, const QString &program, const QStringList &arguments, const QString &log)
{
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(m_dir.filePath(log));
    process.setStandardErrorFile(m_dir.filePath(log), QIODevice::Append);
    // A test that crashes takes its servers with it.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start(findProgram(program), arguments);
    if (process.waitForStarted(5000))
        return true;
    m_error = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
    return false;
}

bool KannelProcesses::waitUntil(const std::function<bool()> &ready, const QDeadlineTimer &deadline, const QString &what)
{
    // The condition is asked before the clock, so one that already holds succeeds even when the
    // deadline has passed.
    while (!ready()) {
        for (const QProcess *process : {&m_bearerbox, &m_smsc, &m_smsbox}) {
            if (process->processId() != 0 && process->state() == QProcess::NotRunning) {
                m_error = QStringLiteral("%1 ended while waiting for %2\n%3").arg(process->program(), what, logs());
                return false;
            }
        }
        if (deadline.hasExpired()) {
            // The ends of the logs go into the error text, so that a failed test shows what the
            // boxes last said.
            m_error = QStringLiteral("timed out waiting for %1\n%2").arg(what, logs());
            return false;
        }
        QThread::msleep(20); // polling interval of a bounded wait
    }
    return true;
}

bool KannelProcesses::start(const Options &options, int timeoutMs)
{
    // Kept because gatewayArguments() needs the user name after this call has returned.
    m_options = options;
    m_error.clear();
    if (const QString absent = missing(); !absent.isEmpty()) {
        m_error = QStringLiteral("Kannel is not installed here (missing %1)").arg(absent);
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    // The ports are chosen once per object; 0 means that this has not happened yet. A restart
    // keeps them, so a gateway pointed at sendsmsUrl() still finds smsbox.
    if (m_sendsmsPort == 0 && !reservePorts()) {
        m_error = QStringLiteral("no free loopback ports");
        return false;
    }

    QByteArray config = fileContents(QStringLiteral(KORATEL_KANNEL_TEMPLATE));
    config.replace("@ADMIN_PORT@", QByteArray::number(m_adminPort))
        .replace("@ADMIN_PASSWORD@", m_adminPassword.toUtf8())
        .replace("@SMSBOX_PORT@", QByteArray::number(m_smsboxPort))
        .replace("@SMSC_PORT@", QByteArray::number(m_smscPort))
        .replace("@SENDSMS_PORT@", QByteArray::number(m_sendsmsPort))
        .replace("@USERNAME@", options.username.toUtf8())
        .replace("@PASSWORD@", options.password.toUtf8());
    const QString configPath = m_dir.filePath(QStringLiteral("kannel.conf"));
    QFile configFile(configPath);
    if (!configFile.open(QIODevice::WriteOnly) || configFile.write(config) != config.size()) {
        m_error = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    // QFile buffers what is written; closing it puts the whole configuration on disk before
    // bearerbox and smsbox read it by path.
    configFile.close();
    if (!writePasswordFile(options.password)) {
        m_error = QStringLiteral("cannot write the password file");
        return false;
    }

    // smsbox has to bind this port itself, so the descriptor that occupies it is given up first.
    // The -1 lets holdSendsmsPort() take the port again later.
    if (m_heldPort >= 0) {
        ::close(m_heldPort);
        m_heldPort = -1;
    }
    // One deadline serves both waits below: if bearerbox needs 3 s of 20, smsbox and the SMS
    // centre have 17 left.
    const QDeadlineTimer deadline(timeoutMs);
    // bearerbox first; the others panic when its ports are not there yet.
    if (!startBox(m_bearerbox, Bearerbox, {configPath}, QStringLiteral("bearerbox.log"))
        || !waitUntil([this] { return listening(m_adminPort) && listening(m_smsboxPort) && listening(m_smscPort); },
                      deadline, QStringLiteral("bearerbox's ports"))) {
        stop();
        return false;
    }
    // Without an SMS centre fakesmsc is not launched, and the readiness check below asks only for
    // smsbox.
    if (options.withSmsCentre
        && !startBox(m_smsc,
                     FakeSmsc,
                     {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-r"),
                      QString::number(m_smscPort), QStringLiteral("-m"), QStringLiteral("0"),
                      QStringLiteral("0 0 text unused")},
                     QStringLiteral("fakesmsc.log"))) {
        stop();
        return false;
    }
    if (!startBox(m_smsbox, Smsbox, {configPath}, QStringLiteral("smsbox.log"))) {
        stop();
        return false;
    }
    const bool ready = waitUntil(
        [this, &options] {
            // The socket checks come first and spare the status request while smsbox is still
            // starting. They show that smsbox serves HTTP and that a connection to bearerbox's
            // smsbox port is established.
            if (!listening(m_sendsmsPort) || !connectedTo(m_smsboxPort))
                return false;
            if (!options.withSmsCentre)
                return true;
            const QByteArray status = adminStatus();
            // Open ports do not show that the SMS centre has been accepted, so the status text of
            // bearerbox must also contain both of these marks.
            return status.contains("smsbox:") && status.contains("(online");
        },
        deadline,
        QStringLiteral("smsbox and the SMS centre"));
    // Like the failures above, this takes down whatever was started; stop() leaves m_error alone,
    // so the reason survives.
    if (!ready) {
        stop();
        return false;
    }
    return true;
}

// Assigns nothing unless all four ports were found, so m_sendsmsPort stays 0 after a failure and
// the next start() tries again.
bool KannelProcesses::reservePorts()
{
    const auto ports = fixturePorts(4);
    if (ports.size() != 4)
        return false;
    m_adminPort = ports[0];
    m_smsboxPort = ports[1];
    m_smscPort = ports[2];
    m_sendsmsPort = ports[3];
    // Id128 gives 32 hexadecimal digits without braces or hyphens, so adminStatus() can put the
    // password into its request line unescaped.
    m_adminPassword = QUuid::createUuid().toString(QUuid::Id128);
    return true;
}

bool KannelProcesses::holdSendsmsPort()
{
    // A port that is already held is left as it is; taking it again would lose the first
    // descriptor.
    if (m_heldPort < 0)
        m_heldPort = holdPort(m_sendsmsPort);
    return m_heldPort >= 0;
}

// Writes the file that gatewayArguments() names. The configuration that smsbox reads is not
// touched, so a password written here later has no effect on what Kannel expects. Testing for >= 0
// lets an empty password count as written.
bool KannelProcesses::writePasswordFile(const QString &password)
{
    QFile passwordFile(m_dir.filePath(QStringLiteral("sendsms-password")));
    return passwordFile.open(QIODevice::WriteOnly) && passwordFile.write(password.toUtf8()) >= 0;
}

QByteArray KannelProcesses::adminStatus() const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_adminPort);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("GET /status.txt?password=" + m_adminPassword.toUtf8() + " HTTP/1.0\r\n\r\n");
    QByteArray answer;
    // An HTTP/1.0 server closes the connection after its answer, which makes the wait fail and
    // ends the loop; 2 s of silence end it too. The result includes the HTTP headers, which does
    // not matter to the caller's text search.
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer;
}

QUrl KannelProcesses::sendsmsUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_sendsmsPort);
    url.setPath(QStringLiteral("/cgi-bin/sendsms"));
    return url;
}

// Describes the Kannel of the last start(). The password is handed over as a file path, not on the
// command line.
QStringList KannelProcesses::gatewayArguments() const
{
    return {QStringLiteral("--backend"),
            QStringLiteral("kannel"),
            QStringLiteral("--kannel-url"),
            sendsmsUrl().toString(),
            QStringLiteral("--kannel-username"),
            m_options.username,
            QStringLiteral("--kannel-password-file"),
            m_dir.filePath(QStringLiteral("sendsms-password"))};
}

QList<SmsCentreMessage> KannelProcesses::receivedMessages() const
{
    // "Got message N: <FROM TO TYPE BODY>", or for a part with a user data header
    // "Got message N: <FROM TO udh HEADER data BODY>"; HEADER and BODY URL-encoded.
    static const QRegularExpression got(QStringLiteral("Got message \\d+: <(\\S*) (\\S*) (\\S*) ?(.*)>\\s*$"));
    // Collects the parts of one long message. The map is keyed by sequence number, so parts that
    // arrive out of order are still joined in the right order, and a part repeated before the
    // message is complete replaces itself instead of counting twice.
    struct Pending
    {
        SmsCentreMessage message;
        QMap<int, QString> parts;
        int total = 0;
    };
    QList<SmsCentreMessage> messages;
    QMap<QString, Pending> pending;
    const QByteArray log = fileContents(m_dir.filePath(QStringLiteral("fakesmsc.log")));
    for (const QByteArray &line : log.split('\n')) {
        // Latin-1 maps each byte to one character, so toLatin1() below gets back the very bytes of
        // the log.
        const auto match = got.match(QString::fromLatin1(line));
        if (!match.hasMatch())
            continue;
        SmsCentreMessage message;
        message.from = match.captured(1);
        message.to = match.captured(2);
        message.type = match.captured(3);
        QByteArray body = match.captured(4).toLatin1();
        if (message.type != QLatin1String("udh")) {
            message.text = decodeBody(message.type, body);
            messages.append(message);
            continue;
        }
        const auto data = body.indexOf(" data ");
        const QByteArray header = urlDecoded(body.left(data));
        // " data " has 6 characters, hence data + 6. Spaces within the header are URL-encoded, so
        // the first match is the separator.
        body = data < 0 ? QByteArray() : body.mid(data + 6);
        // A reference of -1 means that no concatenation element was found. For the header 05 00 03
        // 2A 02 01 the loop starts behind the length byte, reads id 0 with length 3, and gets
        // reference 42, total 2, sequence 1; it then moves from 1 to 6, the end of the header.
        int reference = -1;
        int total = 1;
        int sequence = 1;
        // Information elements after the length byte: 0x00 (8-bit reference) or 0x08 (16-bit).
        for (qsizetype i = 1; i + 1 < header.size();) {
            const int id = uchar(header[i]);
            const int length = uchar(header[i + 1]);
            const QByteArray element = header.mid(i + 2, length);
            if (id == 0x00 && element.size() == 3) {
                reference = uchar(element[0]);
                total = uchar(element[1]);
                sequence = uchar(element[2]);
            } else if (id == 0x08 && element.size() == 4) {
                // The 16-bit reference has its high byte first: 01 2C is 300.
                reference = (uchar(element[0]) << 8) | uchar(element[1]);
                total = uchar(element[2]);
                sequence = uchar(element[3]);
            }
            // Moves on by at least 2, so the loop ends even on an element of length 0. If a length
            // runs past the header, mid() returns fewer bytes and the size checks above reject the
            // element.
            i += 2 + length;
        }
        // In these lines "udh" stands where the type would be, so there is no coding to read; the
        // body is taken as UCS-2.
        const QString text = decodeBody(QStringLiteral("ucs-2"), body);
        // A header without concatenation, or with a total of one part, makes a complete message by
        // itself.
        if (reference < 0 || total <= 1) {
            message.text = text;
            messages.append(message);
            continue;
        }
        // The reference alone is not unique. With both numbers and the total in the key, parts
        // from different senders or to different receivers do not mix.
        const QString key = QStringLiteral("%1 %2 %3 %4").arg(message.from, message.to).arg(reference).arg(total);
        Pending &entry = pending[key];
        if (entry.parts.isEmpty())
            entry.message = message;
        entry.total = total;
        entry.parts.insert(sequence, text);
        // A message appears in the result only when its last missing part is in, at the place of
        // that part. Removing the entry lets a later message use the same reference again.
        if (entry.parts.size() == entry.total) {
            SmsCentreMessage joined = entry.message;
            joined.parts = entry.total;
            for (const QString &part : std::as_const(entry.parts))
                joined.text += part;
            messages.append(joined);
            pending.remove(key);
        }
    }
    return messages;
}

// Counts whole messages: one of three parts counts once, when it is complete. More than `count` is
// also a success. The sleep runs no event loop, so work of the calling thread that depends on
// events stands still meanwhile.
bool KannelProcesses::waitForMessages(int count, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    while (receivedMessages().size() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20); // polling interval of a bounded wait
    }
    return true;
}

QString KannelProcesses::logs() const
{
    QString all;
    for (const char *name : {"bearerbox.log", "fakesmsc.log", "smsbox.log"}) {
        const QByteArray log = fileContents(m_dir.filePath(QString::fromLatin1(name)));
        // Only the last 4000 bytes of a log are shown, which keeps the error text readable; a log
        // that is empty or absent is left out.
        if (!log.isEmpty())
            all += QStringLiteral("--- %1\n%2").arg(QString::fromLatin1(name), QString::fromUtf8(log.right(4000)));
    }
    return all;
}

// Gives a paragraph for each box that has ended, and an empty string when none has. Boxes ended by
// stop() are listed too, so it tells most when asked before stopping.
QString KannelProcesses::ended()
{
    QString ended;
    const std::pair<QProcess *, QString> boxes[] = {{&m_bearerbox, QStringLiteral("bearerbox.log")},
                                                    {&m_smsc, QStringLiteral("fakesmsc.log")},
                                                    {&m_smsbox, QStringLiteral("smsbox.log")}};
    for (const auto &[process, log] : boxes) {
        // Never started, or still running: waitForFinished(0) takes in an exit not yet noticed.
        if (process->program().isEmpty() || (process->state() != QProcess::NotRunning && !process->waitForFinished(0)))
            continue;
        QStringList last;
        for (const QByteArray &line : fileContents(m_dir.filePath(log)).split('\n')) {
            if (line.contains("PANIC:") || line.contains("ERROR:"))
                last.append(QString::fromUtf8(line));
        }
        // After a crash the value of exitCode() is printed as the signal number, hence the two
        // wordings.
        const QString how = process->exitStatus() == QProcess::CrashExit ? QStringLiteral("killed by signal %1")
                                                                         : QStringLiteral("exit code %1");
        // At most the last 6 PANIC or ERROR lines are added: with 9 found, mid(3) keeps six; with
        // 4, qMax() holds the start at 0 and all four stay.
        ended += QStringLiteral("%1 ended (%2)%3\n")
                     .arg(QFileInfo(process->program()).fileName(), how.arg(process->exitCode()),
                          last.isEmpty() ? QString() : u'\n' + last.mid(qMax(0, last.size() - 6)).join(u'\n'));
    }
    return ended;
}

void KannelProcesses::stop()
{
    // SIGTERM to bearerbox takes the other two down with it; whatever is left after that is killed.
    if (m_bearerbox.state() != QProcess::NotRunning) {
        m_bearerbox.terminate();
        m_bearerbox.waitForFinished(8000);
    }
    // These two are waited for without a signal of their own, to give them time to follow
    // bearerbox; each has up to 3 s.
    for (QProcess *process : {&m_smsbox, &m_smsc}) {
        if (process->state() != QProcess::NotRunning)
            process->waitForFinished(3000);
    }
    // Boxes that have ended are skipped at each step, so stopping twice, as when the destructor
    // follows an explicit stop(), costs nothing.
    for (QProcess *process : {&m_bearerbox, &m_smsbox, &m_smsc}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

} // namespace koratel::test
