#include "Outbox.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace koratel::server {

namespace {

constexpr const char *Schema = "CREATE TABLE IF NOT EXISTS outbox ("
                               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " received TEXT NOT NULL,"
                               " reference TEXT NOT NULL,"
                               " sender TEXT NOT NULL,"
                               " receiver TEXT NOT NULL,"
                               " text TEXT NOT NULL)";

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::string columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

bool execute(sqlite3 *db, const char *sql, std::string &error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

void appendJsonString(std::string &json, const std::string &text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    json += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': json += "\\\""; break;
        case '\\': json += "\\\\"; break;
        case '\r': json += "\\r"; break;
        case '\n': json += "\\n"; break;
        case '\t': json += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                json += "\\u00";
                json += Hex[byte >> 4];
                json += Hex[byte & 0x0F];
            } else {
                json += c;
            }
        }
    }
    json += '"';
}

} // namespace

Outbox::Outbox(sqlite3 *db)
    : m_db(db)
{
}

Outbox::~Outbox()
{
    sqlite3_close(m_db);
}

std::unique_ptr<Outbox> Outbox::open(const std::string &path, std::string &error)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // WAL with synchronous=FULL syncs the log on every commit: a committed message survives a crash.
    if (!execute(db, "PRAGMA journal_mode=WAL", error) || !execute(db, "PRAGMA synchronous=FULL", error)
        || !execute(db, Schema, error)) {
        sqlite3_close(db);
        return nullptr;
    }
    // SQLite syncs its own files, not the directory entry of a database file it has just created.
    const auto directory = std::filesystem::absolute(path).parent_path();
    if (const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return std::unique_ptr<Outbox>(new Outbox(db));
}

std::optional<std::vector<StoredMessage>> Outbox::read(const std::string &path, std::string &error)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 5000);
    std::vector<StoredMessage> messages;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, received, reference, sender, receiver, text FROM outbox ORDER BY id",
                           -1,
                           &statement,
                           nullptr)
        != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return std::nullopt;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        StoredMessage stored;
        stored.id = sqlite3_column_int64(statement, 0);
        stored.received = columnText(statement, 1);
        stored.reference = columnText(statement, 2);
        stored.message.sender = columnText(statement, 3);
        stored.message.receiver = columnText(statement, 4);
        stored.message.text = columnText(statement, 5);
        messages.push_back(std::move(stored));
    }
    if (step != SQLITE_DONE)
        error = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (step != SQLITE_DONE)
        return std::nullopt;
    return messages;
}

DeliveryResult Outbox::deliver(const Message &message, const std::string &reference)
{
    const std::lock_guard lock(m_mutex);
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "INSERT INTO outbox (received, reference, sender, receiver, text) VALUES (?, ?, ?, ?, ?)",
                                -1,
                                &statement,
                                nullptr);
    if (rc == SQLITE_OK) {
        const std::string received = utcNow();
        sqlite3_bind_text(statement, 1, received.data(), static_cast<int>(received.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, reference.data(), static_cast<int>(reference.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, message.sender.data(), static_cast<int>(message.sender.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(
            statement, 4, message.receiver.data(), static_cast<int>(message.receiver.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 5, message.text.data(), static_cast<int>(message.text.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(statement);
    }
    DeliveryResult result;
    if (rc == SQLITE_DONE) {
        result.sent = true;
        result.logNote = "stored id=" + std::to_string(sqlite3_last_insert_rowid(m_db));
    } else {
        result.status = 503;
        result.reasonHtml = "The gateway could not store the message. Please try again later.";
        result.logNote = std::string("outbox error: ") + sqlite3_errmsg(m_db);
    }
    sqlite3_finalize(statement);
    return result;
}

std::string outboxJsonLine(const StoredMessage &stored)
{
    std::string json = "{\"id\":" + std::to_string(stored.id) + ",\"received\":";
    appendJsonString(json, stored.received);
    json += ",\"reference\":";
    appendJsonString(json, stored.reference);
    json += ",\"sender\":";
    appendJsonString(json, stored.message.sender);
    json += ",\"receiver\":";
    appendJsonString(json, stored.message.receiver);
    json += ",\"text\":";
    appendJsonString(json, stored.message.text);
    json += '}';
    return json;
}

} // namespace koratel::server
