/*
 * Wraps an SQLite database file and its statements. SqliteFile::open() configures the connection,
 * runs the caller's setup and remembers which file on disk it opened, so that gone() can later
 * notice a removed or replaced one. A Statement either owns its prepared statement or borrows one
 * that the SqliteFile keeps for reuse. It is used in the order bind, step, read columns, and a
 * failure sticks in its result code, so callers can chain the binds and look at step() alone.
 */
#include "SqliteFile.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

namespace koratel::server {

namespace {

constexpr int BusyTimeoutMs = 5000;

bool run(sqlite3 *db, const char *sql, std::string &error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // The message from sqlite3_exec() is SQLite's own memory, so it is copied before it is freed.
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

} // namespace

// Fixed width with the largest unit first, so comparing two such texts as strings also orders them
// by time. The 20 characters fit the buffer.
std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

SqliteFile::SqliteFile(sqlite3 *db, std::string path, dev_t device, ino_t inode)
    : m_db(db)
    , m_path(std::move(path))
    , m_device(device)
    , m_inode(inode)
{
}

SqliteFile::~SqliteFile()
{
    // Kept statements go first: sqlite3_close() refuses to close a connection that still has
    // unfinalized ones.
    for (const auto &[sql, statement] : m_kept)
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

// Prepares each SQL text once and returns the same statement from then on. The map owns it, so
// callers must not finalize it. A failed prepare is not stored, and the next call tries again.
sqlite3_stmt *SqliteFile::kept(const std::string &sql, int &rc)
{
    if (const auto found = m_kept.find(sql); found != m_kept.end()) {
        rc = SQLITE_OK;
        return found->second;
    }
    sqlite3_stmt *statement = nullptr;
    rc = sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_kept.emplace(sql, statement);
    return statement;
}

std::shared_ptr<SqliteFile> SqliteFile::open(const std::string &path, const char *setup, bool create, std::string &error)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        // SQLite usually hands out a connection even when opening fails, and it must be closed
        // too; closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    // Switching a fresh file to WAL while another process creates it fails at once with "database
    // is locked": SQLite does not call the busy handler where waiting could deadlock. Wait here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs);
    for (;;) {
        // WAL with synchronous=FULL syncs the log on every commit: a commit survives a crash.
        if (run(db, "PRAGMA journal_mode=WAL", error) && run(db, "PRAGMA synchronous=FULL", error)
            && run(db, setup, error))
            break;
        // The low byte is the primary code: the extended code 517 (SQLITE_BUSY_SNAPSHOT) becomes
        // 5, SQLITE_BUSY. Other errors end the loop at once.
        const int code = sqlite3_errcode(db) & 0xFF;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > until) {
            sqlite3_close(db);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct stat file
    {
    };
    // Taken after setup, when the file surely exists; device and inode identify it for gone().
    if (::stat(path.c_str(), &file) != 0) {
        error = std::string("cannot stat the file: ") + std::strerror(errno);
        sqlite3_close(db);
        return nullptr;
    }
    // SQLite syncs its own files, not the directory entry of a database file it has just created.
    const auto directory = std::filesystem::absolute(path).parent_path();
    // A directory that cannot be opened is passed over, and opening the database still succeeds.
    if (const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return std::shared_ptr<SqliteFile>(new SqliteFile(db, path, file.st_dev, file.st_ino));
}

int SqliteFile::errorCode() const
{
    return sqlite3_errcode(m_db);
}

bool SqliteFile::execute(const char *sql, std::string &error)
{
    return run(m_db, sql, error);
}

bool SqliteFile::hasColumn(const char *table, std::string_view column)
{
    // The table name goes into the SQL text as it stands, so it must come from the program itself.
    // Column 1 of each row is a column's name, compared with exact case.
    Statement info(m_db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (info.step() == SQLITE_ROW) {
        if (info.text(1) == column)
            return true;
    }
    return false;
}

// An open connection keeps working on its old file after the path is deleted or points elsewhere,
// so SQLite itself may report no error. Comparing device and inode also catches a new file under
// the same name.
bool SqliteFile::gone(std::string &error) const
{
    struct stat file
    {
    };
    if (::stat(m_path.c_str(), &file) != 0) {
        error = "the outbox file is gone";
        return true;
    }
    if (file.st_dev != m_device || file.st_ino != m_inode) {
        error = "the outbox file was replaced";
        return true;
    }
    return false;
}

Statement::Statement(sqlite3 *db, const char *sql)
    : m_db(db)
{
    // A failed prepare is not reported here; the code makes every bind do nothing and comes back
    // from step().
    m_rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
}

// Two live Statements of the same SQL on one file would share one cursor and its bindings, so the
// first must end before the second begins.
Statement::Statement(SqliteFile &file, const std::string &sql)
    : m_db(file.db())
    , m_kept(true)
{
    m_statement = file.kept(sql, m_rc);
}

Statement::~Statement()
{
    if (!m_kept) {
        sqlite3_finalize(m_statement);
    } else if (m_statement) {
        // Ends its read, so that it holds back no checkpoint.
        sqlite3_reset(m_statement);
        // Drops the bound values, so the next user of the kept statement does not inherit them.
        sqlite3_clear_bindings(m_statement);
    }
}

// Fills the parameters in call order, so calls must follow their order in the SQL.
// SQLITE_TRANSIENT makes SQLite copy the text, which may therefore vanish after the call.
Statement &Statement::bind(std::string_view text)
{
    if (m_rc == SQLITE_OK)
        m_rc = sqlite3_bind_text(m_statement, ++m_bound, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind(long long value)
{
    if (m_rc == SQLITE_OK)
        m_rc = sqlite3_bind_int64(m_statement, ++m_bound, value);
    return *this;
}

Statement &Statement::bindNull()
{
    if (m_rc == SQLITE_OK)
        m_rc = sqlite3_bind_null(m_statement, ++m_bound);
    return *this;
}

int Statement::step()
{
    // After SQLITE_DONE or an error the same code is returned again; another sqlite3_step() after
    // the end could run the statement a second time.
    if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW)
        return m_rc;
    m_rc = sqlite3_step(m_statement);
    return m_rc;
}

std::string Statement::text(int column) const
{
    // The text is fetched before its length, because the conversion to text can change the byte
    // count. NULL reads as an empty string; isNull() tells them apart.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column))) : std::string();
}

long long Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::string Statement::error() const
{
    // The message belongs to the connection, not to this statement, so read it before another call
    // on the same database replaces it.
    return sqlite3_errmsg(m_db);
}

} // namespace koratel::server
