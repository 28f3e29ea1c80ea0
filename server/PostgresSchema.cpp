/*
 * Brings a database to the schema that this gateway works with, or checks that it is already
 * there. migrate does everything in one transaction: it takes an advisory lock, reads the version
 * in koratel_schema, runs the missing entries of Migrations in order, writes the new version and
 * commits. A failure on the way rolls the whole of it back, so no half-migrated schema stays
 * behind. schemaPresent only reads the version and changes nothing.
 */
#include "PostgresSchema.h"

#include "PostgresConnection.h"

namespace koratel::server::postgres {

namespace {

// Held while the schema is created or migrated, so that gateways starting together take turns.
constexpr long long SchemaLock = 0x6b6f726174656cLL;
// Also the length of Migrations, where entry n leads from version n to n + 1. Raise it together
// with a new entry at the end: a database that is already at version 1 never runs entry 0 again,
// so an edit to that entry reaches new databases only.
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

} // namespace

bool migrate(PGconn *connection, std::string &error)
{
    // Leaves the failed statement's message in error. The ROLLBACK calls below go through execute
    // directly and drop their result, so they do not overwrite that message.
    const auto run = [&](const char *sql, const std::vector<Parameter> &parameters = {}) {
        // Without parameters the simple protocol, which takes several statements at once.
        const Result result = parameters.empty() ? Result(PQexec(connection, sql)) : execute(connection, sql, parameters);
        if (!result.ok())
            error = result.error(connection);
        return result.ok();
    };
    // The lock belongs to the transaction, so COMMIT or ROLLBACK frees it. It has to come before
    // the version is read: a gateway that waited here then sees the version its predecessor
    // committed and has nothing left to migrate.
    if (!run("BEGIN") || !run("SELECT pg_advisory_xact_lock($1)", {{std::to_string(SchemaLock)}})
        || !run("CREATE TABLE IF NOT EXISTS koratel_schema (version integer NOT NULL)")) {
        execute(connection, "ROLLBACK");
        return false;
    }
    // A table just created has no row; max gives NULL and coalesce turns it into version 0.
    const Result current = execute(connection, "SELECT coalesce(max(version), 0) FROM koratel_schema");
    if (!current.ok() || current.rows() != 1) {
        error = current.error(connection);
        execute(connection, "ROLLBACK");
        return false;
    }
    const int version = std::stoi(current.text(0, 0));
    // A newer gateway has migrated this database. There are no steps downwards, so it is left as
    // it is.
    if (version > SchemaVersion) {
        error = "the database holds schema version " + std::to_string(version) + ", newer than this gateway's "
            + std::to_string(SchemaVersion);
        execute(connection, "ROLLBACK");
        return false;
    }
    // An empty database starts at 0 and runs Migrations[0], which makes version 1; one at version
    // 1 skips the loop.
    for (int next = version; next < SchemaVersion; ++next) {
        if (!run(Migrations[next])) {
            error = "cannot migrate the schema to version " + std::to_string(next + 1) + ": " + error;
            execute(connection, "ROLLBACK");
            return false;
        }
    }
    // Deleting first keeps a single row in the table. Being in the same transaction, the recorded
    // version and the tables change together or not at all.
    if (version < SchemaVersion
        && (!run("DELETE FROM koratel_schema")
            || !run("INSERT INTO koratel_schema (version) VALUES ($1)", {{std::to_string(SchemaVersion)}}))) {
        execute(connection, "ROLLBACK");
        return false;
    }
    return run("COMMIT");
}

bool schemaPresent(PGconn *connection, std::string &error)
{
    const Result version(PQexec(connection,
                                "SELECT coalesce(max(version), 0) FROM koratel_schema"
                                " WHERE to_regclass('koratel_schema') IS NOT NULL"));
    if (!version.ok()) {
        error = "no outbox in this database: " + version.error(connection);
        return false;
    }
    // Any other version is refused, older as well as newer, since nothing is migrated here.
    if (version.rows() != 1 || std::stoi(version.text(0, 0)) != SchemaVersion) {
        error = "no outbox of this gateway's version in this database";
        return false;
    }
    return true;
}

} // namespace koratel::server::postgres
