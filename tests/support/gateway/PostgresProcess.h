#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace koratel::test {

// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary directory,
// listening on 127.0.0.1 at a free port, with a role and database for the gateway whose password
// lies only in a password file. Run as an unprivileged user when the test runs as root, since the
// server refuses to run as root. Stopped by stop() or the destructor, whatever happened.
class PostgresProcess final
{
public:
    PostgresProcess();
    ~PostgresProcess();
    PostgresProcess(const PostgresProcess &) = delete;
    PostgresProcess &operator=(const PostgresProcess &) = delete;

    // What of PostgreSQL is not installed here; empty when everything is.
    static QString missing();

    // initdb, start, and the gateway's role and database (at most timeoutMs). False, with
    // errorString(), when that failed; what started is stopped.
    bool start(int timeoutMs = 60000);
    QString errorString() const { return m_error; }
    // Starts the cluster again after stop(), on the same port and data.
    bool startAgain(int timeoutMs = 60000);

    quint16 port() const { return m_port; }
    // The server's process id (its backends are its children); 0 when it is not running.
    qint64 serverPid() const;
    // postgresql://ROLE@127.0.0.1:PORT/DATABASE: no password in it.
    QString uri(const QString &database = QStringLiteral("koratel")) const;
    // The libpq password file that holds the role's password (any database).
    QString passwordFile() const;
    QString password() const { return m_password; }
    // `base` with PGPASSFILE naming passwordFile().
    QProcessEnvironment environment(const QProcessEnvironment &base = QProcessEnvironment::systemEnvironment()) const;

    // Another empty database owned by the gateway's role.
    bool createDatabase(const QString &name);
    // Runs SQL as the superuser; its unaligned output (fields split by '|'), or nothing with
    // errorString() set.
    std::optional<QByteArray> query(const QString &sql, const QString &database = QStringLiteral("koratel"));

    // The server's log, for a failure message.
    QByteArray log() const;

    void stop();

private:
    // Runs a PostgreSQL program to its end as the server's user.
    bool runAsServer(const QString &program, const QStringList &arguments, int timeoutMs, QByteArray *out = nullptr);
    QString dataDirectory() const;

    QTemporaryDir m_dir;
    QString m_password;
    QString m_error;
    quint16 m_port = 0;
    int m_heldPort = -1; // while stopped
};

} // namespace koratel::test
