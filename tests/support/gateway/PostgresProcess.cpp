/*
 * Creates and runs a throwaway PostgreSQL cluster in a temporary directory. start() runs initdb,
 * picks a port, leaves the launch to startAgain(), then creates the role and database through psql
 * and writes the password file. initdb, pg_ctl and psql all go through runAsServer(), which
 * changes user when the test is root and leaves the reason of a failure in m_error. After stop(),
 * m_heldPort keeps the port bound until startAgain() gives it up for the server or the destructor
 * closes it.
 */
#include "support/gateway/PostgresProcess.h"

#include "support/gateway/FixturePorts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <unistd.h>

namespace koratel::test {

namespace {

const QString Role = QStringLiteral("koratel");
const QString Superuser = QStringLiteral("postgres");
// The server refuses to run as root; this user has no rights of its own to lose.
const QString ServerUser = QStringLiteral("nobody");

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// The newest installed server's programs, or those on the PATH.
QString program(const QString &name)
{
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    const auto installed = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    // A version directory without this program is passed over, so a partial installation does not
    // hide a complete one. The result is empty when the PATH has no such program either, which is
    // what missing() tests.
    for (const QString &version : installed) {
        const QString path = versions.filePath(version + QStringLiteral("/bin/") + name);
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return QStandardPaths::findExecutable(name);
}

quint16 freePort()
{
    const QList<quint16> ports = fixturePorts(1);
    return ports.isEmpty() ? 0 : ports.first();
}

// Quotes text for SQL by doubling each single quote: o'k becomes 'o''k'.
QString sqlLiteral(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

// The server's socket lies in this directory too, and Unix socket paths are limited to about a
// hundred bytes, so the name has to stay short.
PostgresProcess::PostgresProcess()
    : m_dir(QDir::tempPath() + QStringLiteral("/koratel-pg-XXXXXX"))
{
}

PostgresProcess::~PostgresProcess()
{
    // stop() may itself bind the port and set m_heldPort, so the descriptor can only be closed
    // after it.
    stop();
    if (m_heldPort >= 0)
        ::close(m_heldPort);
}

QString PostgresProcess::missing()
{
    QStringList absent;
    for (const QString &name : {QStringLiteral("initdb"), QStringLiteral("pg_ctl"), QStringLiteral("psql")}) {
        if (program(name).isEmpty())
            absent.append(name);
    }
    if (runningAsRoot() && QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
        absent.append(QStringLiteral("runuser"));
    return absent.join(QStringLiteral(", "));
}

// A subdirectory, so that initdb finds a place of its own while the log, the socket and the
// password file lie beside it.
QString PostgresProcess::dataDirectory() const
{
    return m_dir.filePath(QStringLiteral("data"));
}

bool PostgresProcess::runAsServer(const QString &name, const QStringList &arguments, int timeoutMs, QByteArray *out)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // The server's user may have no access to the directory the test was started in; it does have
    // access to this one.
    process.setWorkingDirectory(m_dir.path());
    if (runningAsRoot())
        process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), ServerUser, QStringLiteral("--"), program(name)} + arguments);
    else
        process.start(program(name), arguments);
    if (!process.waitForStarted(timeoutMs) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        m_error = QStringLiteral("%1 did not finish: %2").arg(name, process.errorString());
        return false;
    }
    // Output is handed over before the exit code is looked at, so a caller's `out` is filled for a
    // failed program as well.
    const QByteArray output = process.readAllStandardOutput();
    if (out)
        *out = output;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("%1 failed: %2 %3").arg(name, QString::fromUtf8(output), QString::fromUtf8(process.readAllStandardError()));
        return false;
    }
    return true;
}

bool PostgresProcess::start(int timeoutMs)
{
    m_error.clear();
    if (const QString absent = missing(); !absent.isEmpty()) {
        m_error = QStringLiteral("PostgreSQL is not installed here (missing %1)").arg(absent);
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    // QTemporaryDir makes the directory accessible to its owner alone, so the server's user must
    // own it before initdb can write there. The colon after the name also passes the group to that
    // user's login group.
    if (runningAsRoot()) {
        QProcess chown;
        chown.start(QStringLiteral("chown"), {ServerUser + QStringLiteral(":"), m_dir.path()});
        if (!chown.waitForFinished(10000) || chown.exitCode() != 0) {
            m_error = QStringLiteral("cannot give %1 to %2").arg(m_dir.path(), ServerUser);
            return false;
        }
    }
    // Id128 gives 32 hexadecimal digits without braces or hyphens, so the password holds no colon
    // or backslash, which would need escaping in the password file.
    m_password = QUuid::createUuid().toString(QUuid::Id128);
    // Local connections (the fixture's own psql, on the socket in the temporary directory) are
    // trusted; TCP ones, the gateway's, need the password.
    if (!runAsServer(QStringLiteral("initdb"),
                     {QStringLiteral("-D"), dataDirectory(), QStringLiteral("-U"), Superuser, QStringLiteral("--auth-local=trust"),
                      QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("--no-instructions"), QStringLiteral("-E"),
                      QStringLiteral("UTF8"), QStringLiteral("--locale=C")},
                     timeoutMs))
        return false;
    // The free port is let go before the server binds it, and a program started meanwhile (another
    // test's server) may take it: then another port.
    for (int attempt = 0;; ++attempt) {
        // Attempts 0, 1 and 2 give three ports at most; a failure other than the port clash ends
        // the loop at once. Clearing m_error keeps the message of a lost port from outliving a
        // later success.
        m_port = freePort();
        m_error.clear();
        if (startAgain(timeoutMs))
            break;
        if (attempt == 2 || !m_error.contains(QStringLiteral("could not create any TCP/IP sockets")))
            return false;
        // pg_ctl appends to an existing log. Left in place, the old bind failure would be read
        // again by the next attempt and pass for another port clash.
        QFile::remove(m_dir.filePath(QStringLiteral("server.log")));
    }
    // Both statements connect to the "postgres" database, which initdb creates, since the
    // gateway's own does not exist yet. The role comes first because the database is created with
    // it as owner.
    if (!query(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2").arg(Role, sqlLiteral(m_password)), QStringLiteral("postgres"))
        || !createDatabase(QStringLiteral("koratel"))) {
        stop();
        return false;
    }
    QFile passwords(passwordFile());
    // libpq ignores a password file that others may read.
    if (!passwords.open(QIODevice::WriteOnly)
        || passwords.write(QStringLiteral("127.0.0.1:%1:*:%2:%3\n").arg(m_port).arg(Role, m_password).toUtf8()) < 0
        || !passwords.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        m_error = QStringLiteral("cannot write the password file");
        stop();
        return false;
    }
    return true;
}

bool PostgresProcess::startAgain(int timeoutMs)
{
    // The option -k puts the Unix socket into the temporary directory, where query() looks for it.
    const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c max_connections=300 "
                                           "-c shared_buffers=32MB -c log_min_messages=warning")
                                .arg(m_port)
                                .arg(m_dir.path());
    // The server cannot bind the port while this process still holds it.
    if (m_heldPort >= 0) {
        ::close(m_heldPort);
        m_heldPort = -1;
    }
    // With -w, pg_ctl returns only once the server is ready or the wait is over. Its -t takes
    // seconds: 60000 ms becomes 60.
    if (!runAsServer(QStringLiteral("pg_ctl"),
                     {QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"), QString::number(timeoutMs / 1000),
                      QStringLiteral("-D"), dataDirectory(), QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")),
                      QStringLiteral("-o"), options},
                     timeoutMs)) {
        // start() searches this text for the bind failure, which the server writes to its log, so
        // the log has to be part of the error.
        m_error += QString::fromUtf8(log());
        stop();
        return false;
    }
    return true;
}

QString PostgresProcess::uri(const QString &database) const
{
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(Role).arg(m_port).arg(database);
}

// The first line of postmaster.pid is the process id. A missing file gives 0.
qint64 PostgresProcess::serverPid() const
{
    QFile file(dataDirectory() + QStringLiteral("/postmaster.pid"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toLongLong() : 0;
}

QString PostgresProcess::passwordFile() const
{
    return m_dir.filePath(QStringLiteral("pgpass"));
}

QProcessEnvironment PostgresProcess::environment(const QProcessEnvironment &base) const
{
    QProcessEnvironment environment = base;
    environment.insert(QStringLiteral("PGPASSFILE"), passwordFile());
    return environment;
}

// The name goes into the statement unquoted, so PostgreSQL folds it to lower case: "Other" creates
// "other". Pass lower-case names, or uri() will name a database that does not exist.
bool PostgresProcess::createDatabase(const QString &name)
{
    return query(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name, Role), QStringLiteral("postgres")).has_value();
}

// Giving -h a directory makes psql use the socket there, which needs no password. A statement
// without rows returns an empty array, not nullopt, so has_value() alone tells success.
std::optional<QByteArray> PostgresProcess::query(const QString &sql, const QString &database)
{
    QByteArray out;
    if (!runAsServer(QStringLiteral("psql"),
                     {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                      QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), m_dir.path(),
                      QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"), Superuser, QStringLiteral("-d"),
                      database, QStringLiteral("-c"), sql},
                     30000, &out))
        return std::nullopt;
    return out;
}

QByteArray PostgresProcess::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The pid file decides whether there is anything to stop, so calling this before start() or twice
// does nothing more. A pg_ctl that succeeds leaves m_error alone, and the message start() set
// before calling this survives.
void PostgresProcess::stop()
{
    if (!QFileInfo::exists(dataDirectory() + QStringLiteral("/postmaster.pid")))
        return;
    // Immediate: nothing of a test's cluster needs a clean shutdown.
    runAsServer(QStringLiteral("pg_ctl"),
                {QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("immediate"),
                 QStringLiteral("-D"), dataDirectory()},
                30000);
    // Until it starts again, the port stays ours.
    if (m_heldPort < 0)
        m_heldPort = holdPort(m_port);
}

} // namespace koratel::test
