#include "Outbox.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
                               " text TEXT NOT NULL,"
                               " form_key TEXT);"
                               "CREATE TABLE IF NOT EXISTS kannel_sends ("
                               " form_key TEXT PRIMARY KEY,"
                               " reference TEXT NOT NULL,"
                               " receiver TEXT NOT NULL,"
                               " state TEXT NOT NULL,"
                               " created INTEGER NOT NULL)";
// Older files lack the key; their rows keep NULL, which the unique index lets be.
constexpr const char *KeyIndex = "CREATE UNIQUE INDEX IF NOT EXISTS outbox_form_key ON outbox (form_key)";
// Records of Kannel sends outlive any form that could still name them.
constexpr long long KannelRecordSeconds = 3 * 24 * 3600;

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


// One prepared statement, finalized on every path.
class Statement final
{
public:
    Statement(sqlite3 *db, const char *sql)
        : m_db(db)
    {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(std::string_view text)
    {
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_text(m_statement, ++m_bound, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(long long value)
    {
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_int64(m_statement, ++m_bound, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step()
    {
        if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW)
            return m_rc;
        m_rc = sqlite3_step(m_statement);
        return m_rc;
    }
    std::string text(int column) const { return columnText(m_statement, column); }
    std::string error() const { return sqlite3_errmsg(m_db); }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
    int m_rc = SQLITE_OK;
    int m_bound = 0;
};

const char *stateName(Outbox::SendState state)
{
    switch (state) {
    case Outbox::SendState::Pending: return "pending";
    case Outbox::SendState::Accepted: return "accepted";
    case Outbox::SendState::Queued: return "queued";
    case Outbox::SendState::Unconfirmed: return "unconfirmed";
    }
    return "pending";
}

Outbox::SendState stateOf(const std::string &name)
{
    if (name == "accepted")
        return Outbox::SendState::Accepted;
    if (name == "queued")
        return Outbox::SendState::Queued;
    if (name == "unconfirmed")
        return Outbox::SendState::Unconfirmed;
    return Outbox::SendState::Pending;
}

bool hasColumn(sqlite3 *db, const char *table, std::string_view column)
{
    Statement info(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (info.step() == SQLITE_ROW) {
        if (info.text(1) == column)
            return true;
    }
    return false;
}

DeliveryResult notStored(const std::string &note)
{
    DeliveryResult result;
    result.status = 503;
    result.reasonHtml = "The gateway could not store the message. Please try again later.";
    result.logNote = note;
    return result;
}

} // namespace

Outbox::Outbox(sqlite3 *db, std::string path, dev_t device, ino_t inode)
    : m_db(db)
    , m_path(std::move(path))
    , m_device(device)
    , m_inode(inode)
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
        || !execute(db, Schema, error)
        || (!hasColumn(db, "outbox", "form_key") && !execute(db, "ALTER TABLE outbox ADD COLUMN form_key TEXT", error))
        || !execute(db, KeyIndex, error)) {
        sqlite3_close(db);
        return nullptr;
    }
    struct stat file
    {
    };
    if (::stat(path.c_str(), &file) != 0) {
        error = std::string("cannot stat the file: ") + std::strerror(errno);
        sqlite3_close(db);
        return nullptr;
    }
    // SQLite syncs its own files, not the directory entry of a database file it has just created.
    const auto directory = std::filesystem::absolute(path).parent_path();
    if (const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return std::unique_ptr<Outbox>(new Outbox(db, path, file.st_dev, file.st_ino));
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
    int step = SQLITE_ROW;
    {
        Statement select(db, "SELECT id, received, reference, sender, receiver, text FROM outbox ORDER BY id");
        while ((step = select.step()) == SQLITE_ROW) {
            StoredMessage stored;
            stored.id = std::stoll(select.text(0));
            stored.received = select.text(1);
            stored.reference = select.text(2);
            stored.message.sender = select.text(3);
            stored.message.receiver = select.text(4);
            stored.message.text = select.text(5);
            messages.push_back(std::move(stored));
        }
        if (step != SQLITE_DONE)
            error = select.error();
    }
    sqlite3_close(db);
    if (step != SQLITE_DONE)
        return std::nullopt;
    return messages;
}

bool Outbox::gone(std::string &error) const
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

std::optional<DeliveryResult> Outbox::earlier(const std::string &formKey)
{
    const std::lock_guard lock(m_mutex);
    Statement select(m_db, "SELECT id, reference, receiver FROM outbox WHERE form_key = ?");
    select.bind(formKey);
    if (select.step() != SQLITE_ROW)
        return std::nullopt;
    DeliveryResult result;
    result.sent = true;
    result.replay = true;
    result.reference = select.text(1);
    result.receiver = select.text(2);
    result.logNote = "replay of id=" + select.text(0);
    return result;
}

DeliveryResult Outbox::deliver(const Submission &submission)
{
    std::string error;
    int rc = SQLITE_OK;
    {
        const std::lock_guard lock(m_mutex);
        if (gone(error))
            return notStored("outbox error: " + error);
        const Message &message = submission.message;
        Statement insert(m_db,
                         "INSERT INTO outbox (received, reference, sender, receiver, text, form_key)"
                         " VALUES (?, ?, ?, ?, ?, ?)");
        insert.bind(utcNow())
            .bind(submission.reference)
            .bind(message.sender)
            .bind(message.receiver)
            .bind(message.text)
            .bind(submission.formKey);
        rc = insert.step();
        if (rc == SQLITE_DONE) {
            DeliveryResult result;
            result.sent = true;
            result.reference = submission.reference;
            result.receiver = message.receiver;
            result.logNote = "stored id=" + std::to_string(sqlite3_last_insert_rowid(m_db));
            return result;
        }
        error = insert.error();
    }
    // Another request (or another gateway) stored this form first.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
        if (auto first = earlier(submission.formKey))
            return *first;
    }
    return notStored("outbox error: " + error);
}

bool Outbox::claimSend(const Submission &submission, std::optional<Send> &existing, std::string &error)
{
    existing.reset();
    const auto now = static_cast<long long>(std::time(nullptr));
    {
        const std::lock_guard lock(m_mutex);
        if (gone(error))
            return false;
        Statement prune(m_db, "DELETE FROM kannel_sends WHERE created < ?");
        prune.bind(now - KannelRecordSeconds).step();
        Statement insert(m_db,
                         "INSERT INTO kannel_sends (form_key, reference, receiver, state, created) VALUES (?, ?, ?, ?, ?)");
        insert.bind(submission.formKey)
            .bind(submission.reference)
            .bind(submission.message.receiver)
            .bind(std::string_view(stateName(SendState::Pending)))
            .bind(now);
        const int rc = insert.step();
        if (rc == SQLITE_DONE)
            return true;
        error = insert.error();
        if ((rc & 0xFF) != SQLITE_CONSTRAINT)
            return false;
    }
    existing = send(submission.formKey, error);
    return false;
}

std::optional<Outbox::Send> Outbox::send(const std::string &formKey, std::string &error)
{
    const std::lock_guard lock(m_mutex);
    Statement select(m_db, "SELECT state, reference, receiver FROM kannel_sends WHERE form_key = ?");
    select.bind(formKey);
    const int rc = select.step();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            error = select.error();
        return std::nullopt;
    }
    return Send{stateOf(select.text(0)), select.text(1), select.text(2)};
}

bool Outbox::settleSend(const std::string &formKey, SendState state, std::string &error)
{
    const std::lock_guard lock(m_mutex);
    Statement update(m_db, "UPDATE kannel_sends SET state = ? WHERE form_key = ?");
    update.bind(std::string_view(stateName(state))).bind(formKey);
    if (update.step() == SQLITE_DONE)
        return true;
    error = update.error();
    return false;
}

bool Outbox::forgetSend(const std::string &formKey, std::string &error)
{
    const std::lock_guard lock(m_mutex);
    Statement remove(m_db, "DELETE FROM kannel_sends WHERE form_key = ?");
    remove.bind(formKey);
    if (remove.step() == SQLITE_DONE)
        return true;
    error = remove.error();
    return false;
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
