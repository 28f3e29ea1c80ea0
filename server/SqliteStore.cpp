#include "SqliteStore.h"

#include "AccessLog.h"

#include <sqlite3.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace koratel::server {

namespace {

constexpr const char *Schema = "CREATE TABLE IF NOT EXISTS outbox ("
                               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " received TEXT NOT NULL,"
                               " reference TEXT NOT NULL,"
                               " sender TEXT NOT NULL,"
                               " receiver TEXT NOT NULL,"
                               " text TEXT NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS gateway_secret (fingerprint TEXT NOT NULL)";
// Columns that older files lack, added in place; their rows keep the defaults (a NULL form key,
// which the unique index lets be; kept in the outbox, not forwarded).
constexpr const char *Columns[][2] = {{"form_key", "TEXT"},
                                      {"state", "TEXT NOT NULL DEFAULT 'stored'"},
                                      {"forward", "INTEGER NOT NULL DEFAULT 0"},
                                      {"note", "TEXT"},
                                      {"owner", "TEXT"},
                                      {"report", "TEXT"}};
constexpr const char *Indexes = "CREATE UNIQUE INDEX IF NOT EXISTS outbox_form_key ON outbox (form_key);"
                                "CREATE INDEX IF NOT EXISTS outbox_waiting ON outbox (state, forward, id)";
constexpr const char *Fields = "id, received, reference, sender, receiver, text, forward, state, note, report";

// The statements of every post, kept prepared.
const std::string &selectByFormKey()
{
    static const std::string sql = std::string("SELECT ") + Fields + " FROM outbox WHERE form_key = ?";
    return sql;
}

const std::string &insertMessage()
{
    static const std::string sql = "INSERT INTO outbox (received, reference, sender, receiver, text, form_key, state, forward)"
                                   " VALUES (?, ?, ?, ?, ?, ?, 'stored', ?) ON CONFLICT (form_key) DO NOTHING";
    return sql;
}

// A row selected with Fields, from column `first` on.
StoredMessage messageOf(const Statement &row, int first = 0)
{
    StoredMessage stored;
    stored.id = row.integer(first);
    stored.received = row.text(first + 1);
    stored.reference = row.text(first + 2);
    stored.message.sender = row.text(first + 3);
    stored.message.receiver = row.text(first + 4);
    stored.message.text = row.text(first + 5);
    stored.forward = row.integer(first + 6) != 0;
    stored.state = stateOf(row.text(first + 7));
    stored.note = row.text(first + 8);
    stored.report = reportOf(row.text(first + 9));
    return stored;
}

// The start time of a process in clock ticks since boot, from /proc: with the process id it names
// one process for the life of the machine, whatever ids are reused.
std::string processStart(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return {};
    // Past the command name, which may hold spaces and parentheses: field 22 is the start time.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22)
            return field;
    }
    return {};
}

std::string thisProcess()
{
    const long pid = ::getpid();
    return std::to_string(pid) + " " + processStart(pid);
}

bool isRunning(const std::string &owner)
{
    std::istringstream parts(owner);
    long pid = 0;
    std::string start;
    if (!(parts >> pid >> start) || pid <= 0)
        return false;
    return processStart(pid) == start;
}

bool failed(const Statement &statement, int rc, std::string &error)
{
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return false;
    error = statement.error();
    return true;
}

std::shared_ptr<SqliteFile> openFile(const std::string &path, bool create, std::string &error)
{
    auto file = SqliteFile::open(path, Schema, create, error);
    if (!file)
        return nullptr;
    const auto upToDate = [&file] {
        for (const auto &column : Columns) {
            if (!file->hasColumn("outbox", column[0]))
                return false;
        }
        Statement index(file->db(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'outbox_waiting'");
        return index.step() == SQLITE_ROW && index.integer(0) == 1;
    };
    // A file that needs nothing is not written to, so that a reader without write access reads it.
    if (upToDate())
        return file;
    // Inside one write transaction, so that two gateways upgrading one file do not both add a column.
    if (!file->execute("BEGIN IMMEDIATE", error))
        return nullptr;
    for (const auto &[name, type] : Columns) {
        if (!file->hasColumn("outbox", name)
            && !file->execute((std::string("ALTER TABLE outbox ADD COLUMN ") + name + " " + type).c_str(), error)) {
            file->execute("ROLLBACK", error);
            return nullptr;
        }
    }
    if (!file->execute(Indexes, error) || !file->execute("COMMIT", error)) {
        std::string ignored;
        file->execute("ROLLBACK", ignored);
        return nullptr;
    }
    return file;
}

} // namespace

SqliteStore::SqliteStore(std::shared_ptr<SqliteFile> writer,
                         std::shared_ptr<SqliteFile> reader,
                         std::shared_ptr<SqliteFile> checkpointer)
    : m_writer(std::move(writer))
    , m_reader(std::move(reader))
    , m_checkpointer(std::move(checkpointer))
    , m_owner(thisProcess())
    , m_thread([this] { writeBatches(); })
    , m_checkpointThread([this] { checkpoint(); })
{
}

SqliteStore::~SqliteStore()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_checkpointWake.notify_all();
    m_thread.join();
    m_checkpointThread.join();
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string &path, bool create, std::string &error)
{
    auto writer = openFile(path, create, error);
    if (!writer)
        return nullptr;
    // The writer leaves copying the log into the database (and its sync) to a thread of its own.
    if (!writer->execute("PRAGMA wal_autocheckpoint=0", error))
        return nullptr;
    auto reader = SqliteFile::open(path, Schema, false, error);
    auto checkpointer = reader ? SqliteFile::open(path, Schema, false, error) : nullptr;
    if (!checkpointer)
        return nullptr;
    return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(writer), std::move(reader), std::move(checkpointer)));
}

std::optional<StoredMessage> SqliteStore::find(const std::string &formKey, std::string &error)
{
    const std::lock_guard lock(m_reader->mutex());
    Statement select(*m_reader, selectByFormKey());
    select.bind(formKey);
    const int rc = select.step();
    if (rc == SQLITE_ROW)
        return messageOf(select);
    failed(select, rc, error);
    return std::nullopt;
}

void SqliteStore::store(const Submission &submission, bool forward, std::function<void(const StoreResult &)> done)
{
    auto result = std::make_shared<StoreResult>();
    commit(
        [this, submission, forward, result](sqlite3 *db, std::string &error) {
            Statement insert(*m_writer, insertMessage());
            insert.bind(utcNow())
                .bind(submission.reference)
                .bind(submission.message.sender)
                .bind(submission.message.receiver)
                .bind(submission.message.text)
                .bind(submission.formKey)
                .bind(forward ? 1LL : 0LL);
            if (failed(insert, insert.step(), error))
                return false;
            if (sqlite3_changes(db) == 1) {
                result->message.id = sqlite3_last_insert_rowid(db);
                result->message.reference = submission.reference;
                result->message.message = submission.message;
                result->message.forward = forward;
                return true;
            }
            // Another request (or another gateway) stored this form first.
            Statement select(*m_writer, selectByFormKey());
            select.bind(submission.formKey);
            const int rc = select.step();
            if (failed(select, rc, error))
                return false;
            result->replay = true;
            result->message = messageOf(select);
            return true;
        },
        [result, done = std::move(done)](bool ok, const std::string &error) {
            result->ok = ok;
            result->error = error;
            done(*result);
        });
}

std::optional<StoredMessage> SqliteStore::claimNext(std::string &error)
{
    static const std::string sql = std::string("UPDATE outbox SET state = 'handing over', owner = ?, note = NULL WHERE id = "
                                               "(SELECT id FROM outbox WHERE state = 'stored' AND forward = 1 ORDER BY id "
                                               "LIMIT 1) RETURNING ")
        + Fields;
    std::optional<StoredMessage> claimed;
    // Synced before it is returned, so before Kannel hears of the message; the claims of several
    // delivery threads, and the posts meanwhile, share that sync.
    const bool ok = commitAndWait(
        [this, &claimed](sqlite3 *, std::string &why) {
            Statement update(*m_writer, sql);
            update.bind(m_owner);
            const int rc = update.step();
            if (rc == SQLITE_ROW) {
                claimed = messageOf(update);
                // Stepped to its end, so that the change is made before the commit.
                return !failed(update, update.step(), why);
            }
            return !failed(update, rc, why);
        },
        error, Pace::Soon);
    if (!ok)
        return std::nullopt;
    return claimed;
}

bool SqliteStore::settle(long long id, MessageState state, const std::string &note, std::string &error)
{
    // A delivery report that came first proves the hand-over that went unanswered.
    static const std::string sql = "UPDATE outbox SET state = CASE WHEN ?1 = 'in doubt' AND report IS NOT NULL THEN "
                                   "'handed over' ELSE ?1 END, note = ?, owner = NULL WHERE id = ?";
    // Kannel's answer (handed over, or none: in doubt) is not synced on its own: lost to a crash of
    // the machine (the gateway's own crash loses no write), it leaves the message handing over,
    // which the next start marks in doubt, never sends again. A retry or a refusal is synced, so
    // that a crash leaves it as it is.
    const bool sync = state == MessageState::Stored || state == MessageState::Failed;
    return commitAndWait(
        [this, id, state, note](sqlite3 *, std::string &why) {
            Statement update(*m_writer, sql);
            update.bind(std::string_view(stateName(state))).bind(note).bind(id);
            return !failed(update, update.step(), why);
        },
        error, Pace::Soon, sync);
}

std::vector<StoredMessage> SqliteStore::abandonedHandOvers(std::string &error)
{
    std::vector<StoredMessage> abandoned;
    const bool ok = commitAndWait(
        [&abandoned](sqlite3 *db, std::string &why) {
            abandoned.clear();
            std::vector<long long> ids;
            {
                Statement select(db,
                                 (std::string("SELECT owner, ") + Fields + " FROM outbox WHERE state = 'handing over'")
                                     .c_str());
                int rc = SQLITE_ROW;
                while ((rc = select.step()) == SQLITE_ROW) {
                    if (!isRunning(select.text(0)))
                        abandoned.push_back(messageOf(select, 1));
                }
                if (failed(select, rc, why))
                    return false;
            }
            for (StoredMessage &message : abandoned) {
                message.state = MessageState::InDoubt;
                message.note = "the gateway stopped during its hand-over to Kannel";
                Statement update(db, "UPDATE outbox SET state = ?, note = ?, owner = NULL WHERE id = ?");
                update.bind(std::string_view(stateName(message.state))).bind(message.note).bind(message.id);
                if (failed(update, update.step(), why))
                    return false;
            }
            return true;
        },
        error);
    if (!ok)
        abandoned.clear();
    return abandoned;
}

void SqliteStore::recordReport(long long id, DeliveryReport report, std::function<void(bool ok)> done)
{
    static const std::string sql = "UPDATE outbox SET report = ?, state = CASE WHEN state = 'in doubt' THEN 'handed over' "
                                   "ELSE state END WHERE id = ? AND forward = 1";
    // Kannel waits for its answer, not a person: it rides in a post's commit.
    commit(
        [this, id, report](sqlite3 *, std::string &error) {
            Statement update(*m_writer, sql);
            update.bind(std::string_view(reportName(report))).bind(id);
            return !failed(update, update.step(), error);
        },
        [done = std::move(done)](bool ok, const std::string &) { done(ok); }, Pace::Soon);
}

bool SqliteStore::resend(long long id, std::string &error)
{
    bool found = false;
    const bool ok = commitAndWait(
        [id, &found](sqlite3 *db, std::string &why) {
            Statement update(db,
                             "UPDATE outbox SET state = 'stored', note = 'resent by the operator', owner = NULL "
                             "WHERE id = ? AND forward = 1 AND state IN ('in doubt', 'failed')");
            update.bind(id);
            if (failed(update, update.step(), why))
                return false;
            found = sqlite3_changes(db) == 1;
            return true;
        },
        error);
    if (ok && !found)
        error = "no message " + std::to_string(id) + " for Kannel is in doubt or failed";
    return ok && found;
}

std::optional<std::vector<StoredMessage>> SqliteStore::all(std::string &error)
{
    const std::lock_guard lock(m_reader->mutex());
    Statement select(m_reader->db(), (std::string("SELECT ") + Fields + " FROM outbox ORDER BY id").c_str());
    std::vector<StoredMessage> messages;
    int rc = SQLITE_ROW;
    while ((rc = select.step()) == SQLITE_ROW)
        messages.push_back(messageOf(select));
    if (failed(select, rc, error))
        return std::nullopt;
    return messages;
}

bool SqliteStore::adoptSecret(const std::string &fingerprint, std::string &error)
{
    std::string recorded;
    const bool ok = commitAndWait(
        [&](sqlite3 *db, std::string &why) {
            Statement select(db, "SELECT fingerprint FROM gateway_secret");
            const int rc = select.step();
            if (rc == SQLITE_ROW) {
                recorded = select.text(0);
                return true;
            }
            if (failed(select, rc, why))
                return false;
            recorded = fingerprint;
            Statement insert(db, "INSERT INTO gateway_secret (fingerprint) VALUES (?)");
            insert.bind(fingerprint);
            return !failed(insert, insert.step(), why);
        },
        error);
    if (ok && recorded != fingerprint)
        error = "its secret is not the one that the gateways on this outbox sign with";
    return ok && recorded == fingerprint;
}

} // namespace koratel::server
