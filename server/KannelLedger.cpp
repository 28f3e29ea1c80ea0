/*
 * Keeps a row per form key in an SQLite table, so that a form sent twice, or through two gateways
 * sharing the file, is claimed by one request. claim() inserts a pending row and lets the primary
 * key decide who came first; settle() then writes the outcome, or forget() removes the row so that
 * the key is free again. Later requests read the row through find(). These methods lock the file's
 * mutex around their statements.
 */
#include "KannelLedger.h"

#include <sqlite3.h>

#include <ctime>

namespace koratel::server {

namespace {

constexpr const char *Schema = "CREATE TABLE IF NOT EXISTS kannel_sends ("
                               " form_key TEXT PRIMARY KEY,"
                               " reference TEXT NOT NULL,"
                               " receiver TEXT NOT NULL,"
                               " state TEXT NOT NULL,"
                               " created INTEGER NOT NULL)";
// Records of Kannel sends outlive any form that could still name them.
constexpr long long KannelRecordSeconds = 3 * 24 * 3600;

// These words are stored in the file: after renaming one, older rows would read back as pending.
const char *stateName(KannelLedger::SendState state)
{
    switch (state) {
    case KannelLedger::SendState::Pending: return "pending";
    case KannelLedger::SendState::Accepted: return "accepted";
    case KannelLedger::SendState::Queued: return "queued";
    case KannelLedger::SendState::Unconfirmed: return "unconfirmed";
    }
    return "pending";
}

// An unknown word counts as pending, which leads to waiting and not to a second send.
KannelLedger::SendState stateOf(const std::string &name)
{
    if (name == "accepted")
        return KannelLedger::SendState::Accepted;
    if (name == "queued")
        return KannelLedger::SendState::Queued;
    if (name == "unconfirmed")
        return KannelLedger::SendState::Unconfirmed;
    return KannelLedger::SendState::Pending;
}

} // namespace

KannelLedger::KannelLedger(std::shared_ptr<SqliteFile> file)
    : m_file(std::move(file))
{
}

std::unique_ptr<KannelLedger> KannelLedger::open(std::shared_ptr<SqliteFile> file, std::string &error)
{
    if (!file->execute(Schema, error))
        return nullptr;
    return std::unique_ptr<KannelLedger>(new KannelLedger(std::move(file)));
}

// True means that the caller now owns the key and must settle or forget it. False with `existing`
// set means an earlier claim; false without it means that the store failed or the row is already
// gone.
bool KannelLedger::claim(const Submission &submission, std::optional<Send> &existing, std::string &error)
{
    existing.reset();
    const auto now = static_cast<long long>(std::time(nullptr));
    {
        const std::lock_guard lock(m_file->mutex());
        if (m_file->gone(error))
            return false;
        Statement prune(m_file->db(), "DELETE FROM kannel_sends WHERE created < ?");
        // Three days are 259200 seconds; a key older than that can be claimed anew.
        prune.bind(now - KannelRecordSeconds).step();
        Statement insert(m_file->db(),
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
        // The low byte is the primary code: a primary key clash may come as 1555, and 1555 & 0xFF
        // is 19, SQLITE_CONSTRAINT. Other codes are real store errors.
        if ((rc & 0xFF) != SQLITE_CONSTRAINT)
            return false;
    }
    // Outside the block above, because find() locks the same mutex.
    existing = find(submission.formKey, error);
    return false;
}

// An unknown key gives nullopt and leaves `error` as it was; only a failed read sets it.
std::optional<KannelLedger::Send> KannelLedger::find(const std::string &formKey, std::string &error)
{
    const std::lock_guard lock(m_file->mutex());
    Statement select(m_file->db(), "SELECT state, reference, receiver FROM kannel_sends WHERE form_key = ?");
    select.bind(formKey);
    const int rc = select.step();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            error = select.error();
        return std::nullopt;
    }
    return Send{stateOf(select.text(0)), select.text(1), select.text(2)};
}

// An update that matches no row also ends in SQLITE_DONE, so true does not prove that the key was
// on record.
bool KannelLedger::settle(const std::string &formKey, SendState state, std::string &error)
{
    const std::lock_guard lock(m_file->mutex());
    Statement update(m_file->db(), "UPDATE kannel_sends SET state = ? WHERE form_key = ?");
    update.bind(std::string_view(stateName(state))).bind(formKey);
    if (update.step() == SQLITE_DONE)
        return true;
    error = update.error();
    return false;
}

// Deleting a key that is not there counts as success too.
bool KannelLedger::forget(const std::string &formKey, std::string &error)
{
    const std::lock_guard lock(m_file->mutex());
    Statement remove(m_file->db(), "DELETE FROM kannel_sends WHERE form_key = ?");
    remove.bind(formKey);
    if (remove.step() == SQLITE_DONE)
        return true;
    error = remove.error();
    return false;
}

} // namespace koratel::server
