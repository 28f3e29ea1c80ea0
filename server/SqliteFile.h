#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace koratel::server {

// The gateway's SQLite file, opened once and shared by what keeps its tables there. Calls that
// touch the connection hold mutex(). Several gateway processes may share one file.
class SqliteFile final
{
public:
    // Opens the file, or creates it when `create`, (WAL, synchronous=FULL) and runs `setup` (SQL) on it; nothing, with
    // `error` set, on failure. A file that another process is setting up at the same moment is
    // waited for (up to the busy timeout), not refused as locked.
    static std::shared_ptr<SqliteFile> open(const std::string &path, const char *setup, bool create, std::string &error);
    ~SqliteFile();
    SqliteFile(const SqliteFile &) = delete;
    SqliteFile &operator=(const SqliteFile &) = delete;

    sqlite3 *db() const { return m_db; }
    std::mutex &mutex() { return m_mutex; }
    const std::string &path() const { return m_path; }

    bool execute(const char *sql, std::string &error);
    // The result code of the last call that failed.
    int errorCode() const;
    bool hasColumn(const char *table, std::string_view column);
    // Set when the file was deleted or replaced since it was opened: writes would go nowhere.
    bool gone(std::string &error) const;

    // `sql` prepared once and kept until the file closes, for the statements of every request;
    // nothing, with `rc` set, when it does not prepare. Used by whoever holds the connection.
    sqlite3_stmt *kept(const std::string &sql, int &rc);

private:
    SqliteFile(sqlite3 *db, std::string path, dev_t device, ino_t inode);

    std::mutex m_mutex;
    sqlite3 *m_db;
    std::string m_path;
    dev_t m_device;
    ino_t m_inode;
    std::unordered_map<std::string, sqlite3_stmt *> m_kept;
};

// One prepared statement, finalized on every path.
class Statement final
{
public:
    Statement(sqlite3 *db, const char *sql);
    // One of the file's kept statements, reset (not finalized) at the end.
    Statement(SqliteFile &file, const std::string &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(std::string_view text);
    Statement &bind(long long value);
    Statement &bindNull();
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    std::string text(int column) const;
    long long integer(int column) const;
    bool isNull(int column) const;
    std::string error() const;

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
    int m_rc = 0;
    int m_bound = 0;
    bool m_kept = false;
};

// UTC, ISO 8601, to the second.
std::string utcNow();

} // namespace koratel::server
