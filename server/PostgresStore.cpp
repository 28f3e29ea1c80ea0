/*
 * Keeps messages in the outbox table and moves them through their states with single SQL
 * statements, so that several gateways can work on one table. open checks the URI, readies the
 * schema, prepares the statements and, for a gateway that creates, takes its presence lock. store
 * inserts a message under its form key, claimNext marks the oldest waiting one as handing over
 * under m_owner, and settle records the outcome. abandonedHandOvers finds claims whose owner's
 * lock is free, and resend or a delivery report brings a doubtful message out of that state.
 * Results come back through messageOf, which relies on the column order of Fields.
 */
#include "PostgresStore.h"

#include "PostgresConnection.h"
#include "PostgresPool.h"
#include "PostgresSchema.h"
#include "Random.h"

#include <libpq-fe.h>

#include <mutex>
#include <utility>

namespace koratel::server {

using postgres::execute;
using postgres::executePrepared;
using postgres::Result;

namespace {

// The columns that messageOf reads by position, used after both SELECT and RETURNING. A column
// added, dropped or moved here has to be matched there. The time is written in UTC whatever the
// session's time zone.
constexpr const char *Fields = "id, to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), reference,"
                               " sender, receiver, text, forward, state, note, report";
constexpr const char *AbandonedNote = "the gateway stopped during its hand-over to Kannel";

// bytea in its hex output form: \x then two digits a byte.
std::string fromHex(const std::string &text)
{
    // Takes a valid hex digit for granted: what is neither 0-9 nor a-f is reckoned as an
    // upper-case letter.
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string bytes;
    // Starts behind the \x prefix. For \x4869 the pairs 48 and 69 give the two bytes of "Hi"; an
    // empty value is \x alone and gives an empty string.
    for (std::size_t i = 2; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>((digit(text[i]) << 4) | digit(text[i + 1]));
    return bytes;
}

// A row selected with Fields.
StoredMessage messageOf(const Result &rows, int row)
{
    StoredMessage stored;
    stored.id = std::stoll(rows.text(row, 0));
    stored.received = rows.text(row, 1);
    stored.reference = rows.text(row, 2);
    stored.message.sender = rows.text(row, 3);
    stored.message.receiver = rows.text(row, 4);
    stored.message.text = fromHex(rows.text(row, 5));
    stored.forward = rows.text(row, 6) == "t";
    stored.state = stateOf(rows.text(row, 7));
    // note and report are the nullable columns here. A NULL note reads as an empty string and a
    // NULL report as DeliveryReport::None.
    stored.note = rows.isNull(row, 8) ? std::string() : rows.text(row, 8);
    stored.report = rows.isNull(row, 9) ? DeliveryReport::None : reportOf(rows.text(row, 9));
    return stored;
}

// The rest is pasted into the SQL as it stands, so pass only fixed text and leave values to
// parameters such as $1.
std::string select(const char *rest)
{
    return std::string("SELECT ") + Fields + " FROM outbox " + rest;
}

constexpr const char *FindStatement = "koratel_find";
constexpr const char *StoreStatement = "koratel_store";

} // namespace

// Needs the finished schema, because PostgreSQL looks up the tables and koratel_take_rate while it
// prepares. The names have to be those that find, store and take execute. The insert returns a row
// only when it stored one: on a form key already taken, DO NOTHING gives no row and no error,
// which is how store notices a replay.
bool PostgresStore::prepareStatements(PGconn *connection, std::string &error)
{
    return postgres::prepare(connection, FindStatement, select("WHERE form_key = $1").c_str(), error)
        && postgres::prepare(connection,
                             StoreStatement,
                             ("INSERT INTO outbox (reference, sender, receiver, text, form_key, forward)"
                              " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (form_key) DO NOTHING RETURNING "
                              + std::string(Fields))
                                 .c_str(),
                             error)
        && postgres::prepare(connection,
                             TakeRateStatement,
                             "SELECT koratel_take_rate($1::text[], $2::integer, make_interval(secs => $3))",
                             error);
}

// The owner name is made anew for each store. A restarted gateway therefore does not pass for the
// one before it, whose unfinished hand-overs stay under a name that nobody locks any more.
PostgresStore::PostgresStore(std::unique_ptr<Pool> pool)
    : m_pool(std::move(pool))
    , m_owner("gateway " + randomHex(16))
{
}

// Closing the session makes the server free the advisory lock, after which other gateways can
// treat claims still under this name as abandoned. PQfinish accepts a null pointer.
PostgresStore::~PostgresStore()
{
    PQfinish(m_presence);
}

bool PostgresStore::checkUri(const std::string &uri, std::string &error)
{
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), &message);
    if (!options) {
        error = "bad database URI: " + std::string(message ? message : "out of memory");
        // libpq ends its messages with a newline, which would break up the line this text is put
        // in.
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        // Both the message and the options are allocated by libpq and have to go back through its
        // own free functions. The message is copied into error before that.
        PQfreemem(message);
        return false;
    }
    bool withPassword = false;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        // An empty password counts as none. The parse fills in only what the URI itself says, so a
        // password from the environment or a password file is not seen here.
        if (std::string_view(option->keyword) == "password" && option->val && *option->val)
            withPassword = true;
    }
    PQconninfoFree(options);
    if (withPassword) {
        error = "the database password is not taken in the URI: put it in a password file (PGPASSFILE or "
                "--outbox-password-file)";
        return false;
    }
    return true;
}

std::string PostgresStore::describe(const std::string &uri)
{
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), nullptr);
    if (!options)
        return "a PostgreSQL database";
    std::string user;
    std::string host;
    std::string port;
    std::string database;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        const std::string_view keyword = option->keyword;
        // Options that the URI does not set have a null value.
        const std::string value = option->val ? option->val : "";
        if (keyword == "user")
            user = value;
        else if (keyword == "host")
            host = value;
        else if (keyword == "port")
            port = value;
        else if (keyword == "dbname")
            database = value;
    }
    PQconninfoFree(options);
    return "postgresql://" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port) + "/" + database;
}

std::unique_ptr<PostgresStore> PostgresStore::open(const Settings &settings, bool create, std::string &error)
{
    if (!checkUri(settings.uri, error))
        return nullptr;
    const auto password = postgres::readPassword(settings.passwordFile, error);
    if (!password)
        return nullptr;
    // Beside the delivery threads: the forwarder's, the health check and the rate limit.
    auto pool = std::make_unique<Pool>(settings.uri, *password, settings.connections + 4);
    // The schema comes before setUpEach, whose statements refer to it. Without create the database
    // is only checked, and a missing or different schema makes open fail.
    const bool ready = pool->run(
        [create](PGconn *connection, std::string &failure) {
            return create ? postgres::migrate(connection, failure) : postgres::schemaPresent(connection, failure);
        },
        error);
    if (!ready || !pool->setUpEach(prepareStatements, error))
        return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    auto store = std::unique_ptr<PostgresStore>(new PostgresStore(std::move(pool)));
    // Only a gateway that hands messages over needs the lock at once. A store opened without
    // create takes it when claimNext is first called.
    if (create && !store->keepPresence(error))
        return nullptr;
    return store;
}

// Makes sure that the session holding the lock on m_owner is alive, and opens a new one if not.
// The mutex keeps two delivery threads from replacing m_presence at the same time. The connection
// is not one of the pool's shared ones, because a session lock lasts exactly as long as its
// session.
bool PostgresStore::keepPresence(std::string &error)
{
    const std::lock_guard lock(m_presenceMutex);
    // Never used after the lock is taken, so libpq learns that the server dropped the connection
    // (restarted, say, taking the lock with it) only by reading what it said last; this read does
    // not wait.
    if (m_presence && PQconsumeInput(m_presence) == 1 && PQstatus(m_presence) == CONNECTION_OK)
        return true;
    PQfinish(m_presence);
    m_presence = m_pool->connectOwn(error);
    if (!m_presence)
        return false;
    // The key has to be computed just as in abandonedHandOvers, with the same hash and seed;
    // otherwise living owners would look gone there.
    const Result locked = execute(m_presence, "SELECT pg_advisory_lock(hashtextextended($1, 0))", {{m_owner}});
    if (!locked.ok()) {
        error = locked.error(m_presence);
        // A connection without the lock must not stay in m_presence: the check above looks only at
        // the connection and would take the lock for held.
        PQfinish(m_presence);
        m_presence = nullptr;
        return false;
    }
    return true;
}

// Gives nullopt both when no message has this form key and when the query failed; only a failure
// sets a message in the lambda.
std::optional<StoredMessage> PostgresStore::find(const std::string &formKey, std::string &error)
{
    std::optional<StoredMessage> found;
    m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Result rows = executePrepared(connection, FindStatement, {{formKey}});
            if (!rows.ok()) {
                failure = rows.error(connection);
                return false;
            }
            if (rows.rows() == 1)
                found = messageOf(rows, 0);
            return true;
        },
        error);
    return found;
}

// Stores the form once and calls done before it returns, on success as well as on failure.
// result.replay tells the caller whether the message was stored now or had been there before; in
// both cases result.message is the row in the database, not the submission.
void PostgresStore::store(const Submission &submission, bool forward, std::function<void(const StoreResult &)> done)
{
    StoreResult result;
    // Safe to repeat: a first attempt that committed before its connection broke makes the
    // second one find the key taken, with the same message.
    result.ok = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Message &message = submission.message;
            const Result insert = executePrepared(connection,
                                                  StoreStatement,
                                                  {{submission.reference},
                                                   {message.sender},
                                                   {message.receiver},
                                                   {message.text, true},
                                                   {submission.formKey},
                                                   {forward ? "true" : "false"}});
            if (!insert.ok()) {
                failure = insert.error(connection);
                return false;
            }
            // One row means that this insert stored the message; none means that the form key was
            // taken.
            if (insert.rows() == 1) {
                result.replay = false;
                result.message = messageOf(insert, 0);
                return true;
            }
            // Another request, here or at another gateway, stored this form first.
            const Result first = executePrepared(connection, FindStatement, {{submission.formKey}});
            if (!first.ok() || first.rows() != 1) {
                failure = first.ok() ? "the form's message is neither stored nor readable" : first.error(connection);
                return false;
            }
            result.replay = true;
            result.message = messageOf(first, 0);
            return true;
        },
        result.error);
    done(result);
}

// Takes the waiting message with the lowest id for this gateway. Gives nullopt when nothing waits
// and when the database failed.
std::optional<StoredMessage> PostgresStore::claimNext(std::string &error)
{
    // The lock has to be held before the owner's name appears in a row. The other way round,
    // another gateway could find the name unlocked and declare a hand-over in doubt that is still
    // going on.
    if (!keepPresence(error))
        return std::nullopt;
    std::optional<StoredMessage> claimed;
    // Not repeated on a broken connection: a claim that committed unseen stays handing over under
    // this gateway's name, and is left in doubt once the gateway is gone, never handed over twice.
    m_pool->runOnce(
        [&](PGconn *connection, std::string &failure) {
            // Choosing and marking are one statement. FOR UPDATE locks the chosen row and SKIP
            // LOCKED passes over rows that others are claiming: if one thread is taking message 7,
            // the next gets 8 without waiting.
            const Result rows = execute(connection,
                                        ("UPDATE outbox SET state = 'handing over', owner = $1, note = NULL WHERE id = "
                                         "(SELECT id FROM outbox WHERE state = 'stored' AND forward ORDER BY id LIMIT 1 "
                                         "FOR UPDATE SKIP LOCKED) RETURNING "
                                         + std::string(Fields))
                                            .c_str(),
                                        {{m_owner}});
            if (!rows.ok()) {
                failure = rows.error(connection);
                return false;
            }
            if (rows.rows() == 1)
                claimed = messageOf(rows, 0);
            return true;
        },
        error);
    return claimed;
}

// Ends a hand-over with the state given and clears the owner, so that abandonedHandOvers no longer
// looks at the row. The earlier state is not checked, and an id without a row still counts as
// success.
bool PostgresStore::settle(long long id, MessageState state, const std::string &note, std::string &error)
{
    return m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Result update = execute(connection,
                                          "UPDATE outbox SET state = $1, note = $2, owner = NULL WHERE id = $3",
                                          {{stateName(state)}, {note}, {std::to_string(id)}});
            if (!update.ok())
                failure = update.error(connection);
            return update.ok();
        },
        error);
}

std::vector<StoredMessage> PostgresStore::abandonedHandOvers(std::string &error)
{
    std::vector<StoredMessage> abandoned;
    // An owner whose lock is free is gone: its lock is taken for this transaction only, and a
    // gateway that looks at the same time as us finds it held and leaves the owner to us.
    m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            // The lambda can run again after a broken connection; without this, rows from the
            // first run would be listed twice.
            abandoned.clear();
            // The locks are tried once for each distinct owner. This gateway's own claims are
            // passed over as well: m_presence is a different session from the pooled one, so its
            // lock counts as held even here. The rows go to in doubt, not back to stored, because
            // nobody knows whether Kannel got the message before its owner stopped.
            const Result rows = execute(connection,
                                        ("WITH gone AS (SELECT owner FROM (SELECT DISTINCT owner FROM outbox"
                                         " WHERE state = 'handing over' AND owner IS NOT NULL) AS owners"
                                         " WHERE pg_try_advisory_xact_lock(hashtextextended(owner, 0)))"
                                         " UPDATE outbox SET state = 'in doubt', note = $1, owner = NULL"
                                         " WHERE state = 'handing over' AND owner IN (SELECT owner FROM gone) RETURNING "
                                         + std::string(Fields))
                                            .c_str(),
                                        {{AbandonedNote}});
            if (!rows.ok()) {
                failure = rows.error(connection);
                return false;
            }
            for (int row = 0; row < rows.rows(); ++row)
                abandoned.push_back(messageOf(rows, row));
            return true;
        },
        error);
    return abandoned;
}

// Records the report and passes only success or failure to done; the error text is dropped. An id
// that matches no row still counts as success.
void PostgresStore::recordReport(long long id, DeliveryReport report, std::function<void(bool ok)> done)
{
    std::string error;
    const bool ok = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            // A report shows that the message did reach Kannel, so a row in doubt becomes handed
            // over; other states stay as they are. Messages that were not to be forwarded are left
            // alone.
            const Result update = execute(connection,
                                          "UPDATE outbox SET report = $1, state = CASE WHEN state = 'in doubt'"
                                          " THEN 'handed over' ELSE state END WHERE id = $2 AND forward",
                                          {{reportName(report)}, {std::to_string(id)}});
            if (!update.ok())
                failure = update.error(connection);
            return update.ok();
        },
        error);
    done(ok);
}

// Puts a message back in the queue for claimNext. It keeps its id, so it goes ahead of the newer
// ones that wait.
bool PostgresStore::resend(long long id, std::string &error)
{
    long long changed = 0;
    const bool ok = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            // The state condition keeps out messages that are waiting, being handed over or
            // already handed over, which a resend could send twice.
            const Result update = execute(connection,
                                          "UPDATE outbox SET state = 'stored', note = 'resent by the operator', owner = NULL"
                                          " WHERE id = $1 AND forward AND state IN ('in doubt', 'failed')",
                                          {{std::to_string(id)}});
            if (!update.ok()) {
                failure = update.error(connection);
                return false;
            }
            changed = update.changed();
            return true;
        },
        error);
    // Only when the query itself went well; otherwise the database's own error is kept.
    if (ok && changed != 1)
        error = "no message " + std::to_string(id) + " for Kannel is in doubt or failed";
    return ok && changed == 1;
}

// An empty outbox gives an empty vector, a failed query nullopt.
std::optional<std::vector<StoredMessage>> PostgresStore::all(std::string &error)
{
    std::optional<std::vector<StoredMessage>> messages;
    m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Result rows(PQexec(connection, select("ORDER BY id").c_str()));
            if (!rows.ok()) {
                failure = rows.error(connection);
                return false;
            }
            // Starts from a fresh vector each time the lambda runs, so a repeat does not add the
            // rows twice.
            messages.emplace();
            for (int row = 0; row < rows.rows(); ++row)
                messages->push_back(messageOf(rows, row));
            return true;
        },
        error);
    return messages;
}

bool PostgresStore::ready(std::string &error)
{
    return m_pool->run(
        [](PGconn *connection, std::string &failure) {
            // Reads a table of the schema rather than a bare constant, so it also fails when the
            // schema is gone or may not be read.
            const Result select(PQexec(connection, "SELECT 1 FROM koratel_schema"));
            if (!select.ok())
                failure = select.error(connection);
            return select.ok();
        },
        error,
        std::chrono::seconds(2));
}

// Both counts come from one statement and so from one moment. On failure waiting and inDoubt keep
// the values they had.
bool PostgresStore::backlog(long long &waiting, long long &inDoubt, std::string &error)
{
    return m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            // With 3 stored messages to forward, 1 being handed over, 2 stored but not for
            // forwarding and 1 in doubt, waiting is 4 and inDoubt 1. The outer WHERE leaves out
            // finished messages, which neither count needs.
            const Result counts(PQexec(connection,
                                       "SELECT count(*) FILTER (WHERE forward AND state IN ('stored', 'handing over')),"
                                       " count(*) FILTER (WHERE state = 'in doubt') FROM outbox"
                                       " WHERE state IN ('stored', 'handing over', 'in doubt')"));
            if (!counts.ok() || counts.rows() != 1) {
                failure = counts.error(connection);
                return false;
            }
            waiting = std::stoll(counts.text(0, 0));
            inDoubt = std::stoll(counts.text(0, 1));
            return true;
        },
        error,
        std::chrono::seconds(2));
}

// The first gateway on a database leaves its fingerprint there, and each later one has to match
// it. The stored value is never replaced here, so a gateway with another secret is refused.
bool PostgresStore::adoptSecret(const std::string &fingerprint, std::string &error)
{
    std::string stored;
    const bool read = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            // Inserting before reading settles a race: of two gateways starting together one
            // insert wins, and both then read the same row. The table's check on id allows no
            // second one.
            const Result insert = execute(connection,
                                          "INSERT INTO gateway_secret (id, fingerprint) VALUES (1, $1)"
                                          " ON CONFLICT (id) DO NOTHING",
                                          {{fingerprint}});
            const Result select(PQexec(connection, "SELECT fingerprint FROM gateway_secret WHERE id = 1"));
            if (!insert.ok() || !select.ok() || select.rows() != 1) {
                failure = insert.ok() ? select.error(connection) : insert.error(connection);
                return false;
            }
            stored = select.text(0, 0);
            return true;
        },
        error);
    if (!read)
        return false;
    // Compared outside the lambda, since a different secret is an answer and not a failure of the
    // database.
    if (stored != fingerprint) {
        error = "its secret is not the one that the gateways on this database sign with";
        return false;
    }
    return true;
}

} // namespace koratel::server
