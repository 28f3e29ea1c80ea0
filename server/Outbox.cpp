/*
 * Keeps accepted messages in an SQLite table and makes each form key store at most one row.
 * deliver() simply tries the insert and lets the unique index decide; when the key is taken, it
 * answers with the row that earlier() finds, so a repeated form gets its first reference again.
 * Both lock the mutex of the shared file around their use of the connection. read() stands apart:
 * it opens a connection of its own and lists the whole table.
 */
#include "Outbox.h"

#include <sqlite3.h>

namespace koratel::server {

namespace {

// AUTOINCREMENT keeps the id of a deleted row from being given out again. form_key may be NULL, as
// it must be in a column added later without a default.
constexpr const char *Schema = "CREATE TABLE IF NOT EXISTS outbox ("
                               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " received TEXT NOT NULL,"
                               " reference TEXT NOT NULL,"
                               " sender TEXT NOT NULL,"
                               " receiver TEXT NOT NULL,"
                               " text TEXT NOT NULL,"
                               " form_key TEXT)";
// Older files lack the key; their rows keep NULL, which the unique index lets be.
constexpr const char *KeyIndex = "CREATE UNIQUE INDEX IF NOT EXISTS outbox_form_key ON outbox (form_key)";

// Line breaks inside the text are escaped, which keeps each record on a single line of output.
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


// The sender sees only the general sentence; the cause goes into logNote.
DeliveryResult notStored(const std::string &note)
{
    DeliveryResult result;
    result.status = 503;
    result.reasonHtml = "The gateway could not store the message. Please try again later.";
    result.logNote = note;
    return result;
}

} // namespace

Outbox::Outbox(std::shared_ptr<SqliteFile> file)
    : m_file(std::move(file))
{
}

Outbox::~Outbox() = default;

std::unique_ptr<Outbox> Outbox::open(const std::string &path, std::string &error)
{
    auto file = SqliteFile::open(path, error);
    if (!file)
        return nullptr;
    // The order matters: the index needs the column, and the column needs the table. A table just
    // created has form_key already, so ALTER TABLE runs only for an older one.
    if (!file->execute(Schema, error)
        || (!file->hasColumn("outbox", "form_key") && !file->execute("ALTER TABLE outbox ADD COLUMN form_key TEXT", error))
        || !file->execute(KeyIndex, error))
        return nullptr;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<Outbox>(new Outbox(std::move(file)));
}

std::optional<std::vector<StoredMessage>> Outbox::read(const std::string &path, std::string &error)
{
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a mistyped path is an error instead of a new, empty file. A
    // failed open usually still yields a handle, which holds the message and has to be closed.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::nullopt;
    }
    // Waits up to five seconds for a lock held by another connection, such as a running gateway's.
    sqlite3_busy_timeout(db, 5000);
    std::vector<StoredMessage> messages;
    int step = SQLITE_ROW;
    {
        // The inner block ends the statement's life before sqlite3_close(), which refuses to close
        // a connection that has unfinalized statements. step is declared outside because it is
        // judged after the close.
        Statement select(db, "SELECT id, received, reference, sender, receiver, text FROM outbox ORDER BY id");
        while ((step = select.step()) == SQLITE_ROW) {
            StoredMessage stored;
            stored.id = select.integer(0);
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
    // Rows read before an error are dropped, so a caller never takes a partial list for the whole
    // outbox.
    if (step != SQLITE_DONE)
        return std::nullopt;
    return messages;
}

// Gives nothing both for an unknown key and for a query that fails. The reference and receiver
// come from the stored row, not from the repeated request.
std::optional<DeliveryResult> Outbox::earlier(const std::string &formKey)
{
    const std::lock_guard lock(m_file->mutex());
    Statement select(m_file->db(), "SELECT id, reference, receiver FROM outbox WHERE form_key = ?");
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
        // This block releases the mutex before the call to earlier() below, which locks it again.
        const std::lock_guard lock(m_file->mutex());
        if (m_file->gone(error))
            return notStored("outbox error: " + error);
        const Message &message = submission.message;
        Statement insert(m_file->db(),
                         "INSERT INTO outbox (received, reference, sender, receiver, text, form_key)"
                         " VALUES (?, ?, ?, ?, ?, ?)");
        // Values are bound by position, so this chain must keep the order of the column list.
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
            // The last row id belongs to the connection, so it is read while the lock still keeps
            // out inserts from other threads.
            result.logNote = "stored id=" + std::to_string(sqlite3_last_insert_rowid(m_file->db()));
            return result;
        }
        // Copied while the statement still exists; the final notStored() needs it after the block.
        error = insert.error();
    }
    // Another request (or another gateway) stored this form first.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
        // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is
        // 19, SQLITE_CONSTRAINT. Another broken constraint gets here too, but then no row is found
        // and the error is reported.
        if (auto first = earlier(submission.formKey))
            return *first;
    }
    return notStored("outbox error: " + error);
}

// Texts go through appendJsonString(); the id is written as a bare number.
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
