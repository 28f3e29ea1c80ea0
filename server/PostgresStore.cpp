#include "PostgresStore.h"

#include "Random.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

namespace koratel::server {

namespace {

// Held while the schema is created or migrated, so that gateways starting together take turns.
constexpr long long SchemaLock = 0x6b6f726174656cLL;
constexpr int SchemaVersion = 1;

// Each entry takes the schema from the version before it to its own.
constexpr const char *Migrations[SchemaVersion] = {
    // The text is kept as the bytes that arrived: PostgreSQL's text type cannot hold U+0000.
    "CREATE TABLE outbox ("
    " id bigserial PRIMARY KEY,"
    " received timestamptz NOT NULL DEFAULT now(),"
    " reference text NOT NULL,"
    " sender text NOT NULL,"
    " receiver text NOT NULL,"
    " text bytea NOT NULL,"
    " form_key text UNIQUE,"
    " state text NOT NULL DEFAULT 'stored',"
    " forward boolean NOT NULL DEFAULT false,"
    " note text,"
    " owner text,"
    " report text);"
    "CREATE INDEX outbox_waiting ON outbox (id) WHERE state = 'stored' AND forward;"
    "CREATE INDEX outbox_handing_over ON outbox (owner) WHERE state = 'handing over';"
    // Counts lost in a crash of the database only let a few more messages through.
    "CREATE UNLOGGED TABLE rate_hits (key text NOT NULL, at timestamptz NOT NULL);"
    "CREATE INDEX rate_hits_key ON rate_hits (key, at);"
    "CREATE TABLE gateway_secret (id integer PRIMARY KEY CHECK (id = 1), fingerprint text NOT NULL);"
    // One round trip a message. The keys are locked in one order, so two takes never deadlock.
    "CREATE FUNCTION koratel_take_rate(keys text[], lim integer, span interval) RETURNS integer"
    " LANGUAGE plpgsql AS $$"
    " DECLARE"
    "  moment timestamptz := clock_timestamp();"
    "  longest integer := 0;"
    "  hits bigint;"
    "  oldest timestamptz;"
    "  one text;"
    " BEGIN"
    "  PERFORM set_config('synchronous_commit', 'off', true);"
    "  PERFORM pg_advisory_xact_lock(h) FROM"
    "   (SELECT DISTINCT hashtextextended(k, 0) AS h FROM unnest(keys) AS k ORDER BY 1) AS ordered;"
    "  DELETE FROM rate_hits WHERE key = ANY (keys) AND at <= moment - span;"
    "  FOREACH one IN ARRAY keys LOOP"
    "   SELECT count(*), min(at) INTO hits, oldest FROM rate_hits WHERE key = one;"
    "   IF hits >= lim THEN"
    "    longest := greatest(longest, 1, ceil(extract(epoch FROM oldest + span - moment))::integer);"
    "   END IF;"
    "  END LOOP;"
    "  IF longest = 0 THEN"
    "   INSERT INTO rate_hits (key, at) SELECT k, moment FROM unnest(keys) AS k;"
    "  END IF;"
    "  IF random() < 0.001 THEN"
    "   DELETE FROM rate_hits WHERE at <= moment - span;"
    "  END IF;"
    "  RETURN longest;"
    " END $$"};

constexpr const char *Fields = "id, to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), reference,"
                               " sender, receiver, text, forward, state, note, report";
constexpr const char *AbandonedNote = "the gateway stopped during its hand-over to Kannel";

// One result, cleared on every path.
class Result final
{
public:
    explicit Result(PGresult *result)
        : m_result(result)
    {
    }
    ~Result() { PQclear(m_result); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    bool ok() const
    {
        const auto status = PQresultStatus(m_result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(m_result); }
    std::string text(int row, int column) const
    {
        return {PQgetvalue(m_result, row, column), static_cast<std::size_t>(PQgetlength(m_result, row, column))};
    }
    bool isNull(int row, int column) const { return PQgetisnull(m_result, row, column) != 0; }
    // Rows a command changed.
    long long changed() const { return std::atoll(PQcmdTuples(m_result)); }
    std::string error(PGconn *connection) const
    {
        std::string message = m_result ? PQresultErrorMessage(m_result) : PQerrorMessage(connection);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        return message.empty() ? "no answer from the database" : message;
    }

private:
    PGresult *m_result;
};

struct Parameter
{
    std::string value;
    bool binary = false;
};

Result execute(PGconn *connection, const char *sql, const std::vector<Parameter> &parameters = {})
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto &parameter : parameters) {
        values.push_back(parameter.value.c_str());
        lengths.push_back(static_cast<int>(parameter.value.size()));
        formats.push_back(parameter.binary ? 1 : 0);
    }
    return Result(PQexecParams(connection,
                               sql,
                               static_cast<int>(parameters.size()),
                               nullptr,
                               values.data(),
                               lengths.data(),
                               formats.data(),
                               0));
}

std::string connectionError(PGconn *connection)
{
    std::string message = connection ? PQerrorMessage(connection) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// bytea in its hex output form: \x then two digits a byte.
std::string fromHex(const std::string &text)
{
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string bytes;
    for (std::size_t i = 2; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>((digit(text[i]) << 4) | digit(text[i + 1]));
    return bytes;
}

// A text[] literal: every element quoted, quotes and backslashes escaped.
std::string arrayLiteral(const std::vector<std::string> &items)
{
    std::string literal = "{";
    for (const auto &item : items) {
        if (literal.size() > 1)
            literal += ',';
        literal += '"';
        for (const char c : item) {
            if (c == '"' || c == '\\')
                literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + '}';
}

std::optional<std::string> readPassword(const std::string &path, std::string &error)
{
    if (path.empty())
        return std::string();
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the database password file " + path;
        return std::nullopt;
    }
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

PGconn *connect(const std::string &uri, const std::string &password, std::string &error)
{
    // Later keywords override what the URI says: the defaults go before it, the password after.
    const char *keywords[] = {"application_name", "connect_timeout", "dbname", "password", nullptr};
    const char *values[] = {"koratel-gateway", "10", uri.c_str(), password.empty() ? nullptr : password.c_str(), nullptr};
    PGconn *connection = PQconnectdbParams(keywords, values, 1);
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        error = "cannot connect to the database: " + connectionError(connection);
        PQfinish(connection);
        return nullptr;
    }
    // A server configured with synchronous_commit off would answer before the message is on disk.
    const Result setup(PQexec(connection,
                              "SET bytea_output = 'hex'; SET statement_timeout = '15s'; SET client_min_messages = warning;"
                              " SELECT set_config('synchronous_commit', 'on', false)"
                              " WHERE current_setting('synchronous_commit') = 'off'"));
    if (!setup.ok()) {
        error = "cannot set up the database connection: " + setup.error(connection);
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

bool migrate(PGconn *connection, std::string &error)
{
    const auto run = [&](const char *sql, const std::vector<Parameter> &parameters = {}) {
        // Without parameters the simple protocol, which takes several statements at once.
        const Result result = parameters.empty() ? Result(PQexec(connection, sql)) : execute(connection, sql, parameters);
        if (!result.ok())
            error = result.error(connection);
        return result.ok();
    };
    if (!run("BEGIN") || !run("SELECT pg_advisory_xact_lock($1)", {{std::to_string(SchemaLock)}})
        || !run("CREATE TABLE IF NOT EXISTS koratel_schema (version integer NOT NULL)")) {
        execute(connection, "ROLLBACK");
        return false;
    }
    const Result current = execute(connection, "SELECT coalesce(max(version), 0) FROM koratel_schema");
    if (!current.ok() || current.rows() != 1) {
        error = current.error(connection);
        execute(connection, "ROLLBACK");
        return false;
    }
    const int version = std::stoi(current.text(0, 0));
    if (version > SchemaVersion) {
        error = "the database holds schema version " + std::to_string(version) + ", newer than this gateway's "
            + std::to_string(SchemaVersion);
        execute(connection, "ROLLBACK");
        return false;
    }
    for (int next = version; next < SchemaVersion; ++next) {
        if (!run(Migrations[next])) {
            error = "cannot migrate the schema to version " + std::to_string(next + 1) + ": " + error;
            execute(connection, "ROLLBACK");
            return false;
        }
    }
    if (version < SchemaVersion
        && (!run("DELETE FROM koratel_schema")
            || !run("INSERT INTO koratel_schema (version) VALUES ($1)", {{std::to_string(SchemaVersion)}}))) {
        execute(connection, "ROLLBACK");
        return false;
    }
    return run("COMMIT");
}


MessageState stateOf(const std::string &name)
{
    for (const auto state : {MessageState::Stored, MessageState::HandingOver, MessageState::HandedOver,
                             MessageState::Failed, MessageState::InDoubt}) {
        if (name == stateName(state))
            return state;
    }
    return MessageState::Stored;
}

DeliveryReport reportOf(const std::string &name)
{
    if (name == reportName(DeliveryReport::Delivered))
        return DeliveryReport::Delivered;
    if (name == reportName(DeliveryReport::Failed))
        return DeliveryReport::Failed;
    return DeliveryReport::None;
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
    stored.note = rows.isNull(row, 8) ? std::string() : rows.text(row, 8);
    stored.report = rows.isNull(row, 9) ? DeliveryReport::None : reportOf(rows.text(row, 9));
    return stored;
}

std::string select(const char *rest)
{
    return std::string("SELECT ") + Fields + " FROM outbox " + rest;
}

// The version of the schema that a gateway before us made; 0 when there is none.
bool schemaPresent(PGconn *connection, std::string &error)
{
    const Result version(PQexec(connection,
                                "SELECT coalesce(max(version), 0) FROM koratel_schema"
                                " WHERE to_regclass('koratel_schema') IS NOT NULL"));
    if (!version.ok()) {
        error = "no outbox in this database: " + version.error(connection);
        return false;
    }
    if (version.rows() != 1 || std::stoi(version.text(0, 0)) != SchemaVersion) {
        error = "no outbox of this gateway's version in this database";
        return false;
    }
    return true;
}

} // namespace

class PostgresStore::Pool final
{
public:
    Pool(std::string uri, std::string password, unsigned size)
        : m_uri(std::move(uri))
        , m_password(std::move(password))
        , m_size(std::max(size, 1U))
    {
    }
    ~Pool()
    {
        for (PGconn *connection : m_idle)
            PQfinish(connection);
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    PGconn *acquire(std::chrono::milliseconds wait, std::string &error)
    {
        {
            std::unique_lock lock(m_mutex);
            if (!m_ready.wait_for(lock, wait, [this] { return !m_idle.empty() || m_open < m_size; })) {
                error = "no database connection free";
                return nullptr;
            }
            if (!m_idle.empty()) {
                PGconn *connection = m_idle.back();
                m_idle.pop_back();
                return connection;
            }
            ++m_open;
        }
        PGconn *connection = connect(m_uri, m_password, error);
        if (!connection)
            release(nullptr);
        return connection;
    }

    // A broken connection is closed, and the next acquire() opens a new one.
    void release(PGconn *connection)
    {
        if (connection && PQstatus(connection) != CONNECTION_OK) {
            PQfinish(connection);
            connection = nullptr;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (connection)
                m_idle.push_back(connection);
            else
                --m_open;
        }
        m_ready.notify_one();
    }

    // Runs `work` on a pooled connection, again on another when the connection broke under it, so
    // that `work` must be safe to repeat. After a restart of the database every idle connection is
    // broken and found out only when used: as many tries as there may be of them, and a new one.
    template <typename Work>
    bool run(Work &&work, std::string &error, std::chrono::milliseconds wait = std::chrono::seconds(15))
    {
        for (unsigned attempt = 0; attempt <= m_size; ++attempt) {
            PGconn *connection = acquire(wait, error);
            if (!connection)
                return false;
            const bool done = work(connection, error);
            const bool broken = PQstatus(connection) != CONNECTION_OK;
            release(connection);
            if (done || !broken)
                return done;
        }
        return false;
    }

    // As run(), never repeated.
    template <typename Work>
    bool runOnce(Work &&work, std::string &error)
    {
        PGconn *connection = acquire(std::chrono::seconds(15), error);
        if (!connection)
            return false;
        const bool done = work(connection, error);
        release(connection);
        return done;
    }

    // A connection of the caller's own, outside the pool.
    PGconn *connectOwn(std::string &error) const { return connect(m_uri, m_password, error); }

private:
    std::string m_uri;
    std::string m_password;
    unsigned m_size;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<PGconn *> m_idle;
    unsigned m_open = 0;
};


PostgresStore::PostgresStore(std::unique_ptr<Pool> pool)
    : m_pool(std::move(pool))
    , m_owner("gateway " + randomHex(16))
{
}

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
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        PQfreemem(message);
        return false;
    }
    bool withPassword = false;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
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
    const auto password = readPassword(settings.passwordFile, error);
    if (!password)
        return nullptr;
    // Beside the delivery threads: the forwarder's, the health check and the rate limit.
    auto pool = std::make_unique<Pool>(settings.uri, *password, settings.connections + 4);
    const bool ready = pool->run(
        [create](PGconn *connection, std::string &failure) {
            return create ? migrate(connection, failure) : schemaPresent(connection, failure);
        },
        error);
    if (!ready)
        return nullptr;
    auto store = std::unique_ptr<PostgresStore>(new PostgresStore(std::move(pool)));
    if (create && !store->keepPresence(error))
        return nullptr;
    return store;
}

bool PostgresStore::keepPresence(std::string &error)
{
    const std::lock_guard lock(m_presenceMutex);
    if (m_presence && PQstatus(m_presence) == CONNECTION_OK)
        return true;
    PQfinish(m_presence);
    m_presence = m_pool->connectOwn(error);
    if (!m_presence)
        return false;
    const Result locked = execute(m_presence, "SELECT pg_advisory_lock(hashtextextended($1, 0))", {{m_owner}});
    if (!locked.ok()) {
        error = locked.error(m_presence);
        PQfinish(m_presence);
        m_presence = nullptr;
        return false;
    }
    return true;
}

std::optional<StoredMessage> PostgresStore::find(const std::string &formKey, std::string &error)
{
    std::optional<StoredMessage> found;
    m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Result rows = execute(connection, select("WHERE form_key = $1").c_str(), {{formKey}});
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

void PostgresStore::store(const Submission &submission, bool forward, std::function<void(const StoreResult &)> done)
{
    StoreResult result;
    // Safe to repeat: a first attempt that committed before its connection broke makes the
    // second one find the key taken, with the same message.
    result.ok = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Message &message = submission.message;
            const Result insert = execute(connection,
                                          ("INSERT INTO outbox (reference, sender, receiver, text, form_key, forward)"
                                           " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (form_key) DO NOTHING RETURNING "
                                           + std::string(Fields))
                                              .c_str(),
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
            if (insert.rows() == 1) {
                result.replay = false;
                result.message = messageOf(insert, 0);
                return true;
            }
            // Another request, here or at another gateway, stored this form first.
            const Result first = execute(connection, select("WHERE form_key = $1").c_str(), {{submission.formKey}});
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

std::optional<StoredMessage> PostgresStore::claimNext(std::string &error)
{
    if (!keepPresence(error))
        return std::nullopt;
    std::optional<StoredMessage> claimed;
    // Not repeated on a broken connection: a claim that committed unseen stays handing over under
    // this gateway's name, and is left in doubt once the gateway is gone, never handed over twice.
    m_pool->runOnce(
        [&](PGconn *connection, std::string &failure) {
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
            abandoned.clear();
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

void PostgresStore::recordReport(long long id, DeliveryReport report, std::function<void(bool ok)> done)
{
    std::string error;
    const bool ok = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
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

bool PostgresStore::resend(long long id, std::string &error)
{
    long long changed = 0;
    const bool ok = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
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
    if (ok && changed != 1)
        error = "no message " + std::to_string(id) + " for Kannel is in doubt or failed";
    return ok && changed == 1;
}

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
            const Result select(PQexec(connection, "SELECT 1 FROM koratel_schema"));
            if (!select.ok())
                failure = select.error(connection);
            return select.ok();
        },
        error,
        std::chrono::seconds(2));
}

bool PostgresStore::backlog(long long &waiting, long long &inDoubt, std::string &error)
{
    return m_pool->run(
        [&](PGconn *connection, std::string &failure) {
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

bool PostgresStore::adoptSecret(const std::string &fingerprint, std::string &error)
{
    std::string stored;
    const bool read = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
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
    if (stored != fingerprint) {
        error = "its secret is not the one that the gateways on this database sign with";
        return false;
    }
    return true;
}


SharedRateLimits::Answer PostgresStore::take(const std::vector<std::string> &keys,
                                             std::size_t limit,
                                             std::chrono::seconds window)
{
    Answer answer;
    int wait = 0;
    // Repeated when the connection broke under it: a count taken twice only refuses a message a
    // little early.
    answer.answered = m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Result select = execute(connection,
                                          "SELECT koratel_take_rate($1::text[], $2::integer, make_interval(secs => $3))",
                                          {{arrayLiteral(keys)}, {std::to_string(limit)}, {std::to_string(window.count())}});
            if (!select.ok() || select.rows() != 1) {
                failure = select.error(connection);
                return false;
            }
            wait = std::stoi(select.text(0, 0));
            return true;
        },
        answer.error);
    if (answer.answered && wait > 0)
        answer.wait = std::chrono::seconds(wait);
    return answer;
}

void PostgresStore::giveBack(const std::vector<std::string> &keys)
{
    std::string error;
    m_pool->run(
        [&](PGconn *connection, std::string &failure) {
            const Result removed = execute(connection,
                                           "DELETE FROM rate_hits WHERE ctid IN (SELECT DISTINCT ON (key) ctid FROM rate_hits"
                                           " WHERE key = ANY ($1::text[]) ORDER BY key, at DESC)",
                                           {{arrayLiteral(keys)}});
            if (!removed.ok())
                failure = removed.error(connection);
            return removed.ok();
        },
        error);
}

} // namespace koratel::server
