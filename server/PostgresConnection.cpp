#include "PostgresConnection.h"

#include "PasswordFile.h"


namespace koratel::server::postgres {

namespace {

// A statement's parameters as libpq takes them: pointers into `parameters`, which must outlive it.
struct Values
{
    explicit Values(const std::vector<Parameter> &parameters)
    {
        for (const auto &parameter : parameters) {
            values.push_back(parameter.value.c_str());
            lengths.push_back(static_cast<int>(parameter.value.size()));
            formats.push_back(parameter.binary ? 1 : 0);
        }
    }
    int count() const { return static_cast<int>(values.size()); }

    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

} // namespace

Result execute(PGconn *connection, const char *sql, const std::vector<Parameter> &parameters)
{
    const Values given(parameters);
    return Result(PQexecParams(connection,
                               sql,
                               given.count(),
                               nullptr,
                               given.values.data(),
                               given.lengths.data(),
                               given.formats.data(),
                               0));
}

bool prepare(PGconn *connection, const char *name, const char *sql, std::string &error)
{
    const Result prepared(PQprepare(connection, name, sql, 0, nullptr));
    if (!prepared.ok())
        error = "cannot prepare a statement: " + prepared.error(connection);
    return prepared.ok();
}

Result executePrepared(PGconn *connection, const char *name, const std::vector<Parameter> &parameters)
{
    const Values given(parameters);
    return Result(PQexecPrepared(connection,
                                 name,
                                 given.count(),
                                 given.values.data(),
                                 given.lengths.data(),
                                 given.formats.data(),
                                 0));
}

std::string connectionError(PGconn *connection)
{
    std::string message = connection ? PQerrorMessage(connection) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

std::optional<std::string> readPassword(const std::string &path, std::string &error)
{
    if (path.empty())
        return std::string();
    return readPasswordFile(path, "database password file", error);
}

PGconn *connect(const std::string &uri, const std::string &password, std::string &error)
{
    // Later keywords override what the URI says: the defaults go before it, the password after.
    // Keepalives and the user timeout bound a wait for a server that went away without a word
    // (a cut cable, a host gone) to about half a minute, as the statement timeout bounds a slow one.
    const char *keywords[] = {"application_name", "connect_timeout", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", "dbname", "password",
                              nullptr};
    const char *values[] = {"koratel-gateway", "10", "10", "5", "3", "30000", uri.c_str(),
                            password.empty() ? nullptr : password.c_str(), nullptr};
    PGconn *connection = PQconnectdbParams(keywords, values, 1);
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        error = "cannot connect to the database: " + connectionError(connection);
        PQfinish(connection);
        return nullptr;
    }
    // A server configured with synchronous_commit off would answer before the message is on disk.
    // The server's side of the keepalives lets go of the locks of a gateway cut off from it (its
    // presence among them, so that the others leave its hand-overs in doubt) in as much time; and
    // no transaction of a gateway stuck between two statements holds the schema's lock for long.
    const Result setup(PQexec(connection,
                              "SET bytea_output = 'hex'; SET statement_timeout = '15s'; SET client_min_messages = warning;"
                              " SET idle_in_transaction_session_timeout = '30s'; SET tcp_keepalives_idle = 10;"
                              " SET tcp_keepalives_interval = 5; SET tcp_keepalives_count = 3; SET tcp_user_timeout = 30000;"
                              " SELECT set_config('synchronous_commit', 'on', false)"
                              " WHERE current_setting('synchronous_commit') = 'off'"));
    if (!setup.ok()) {
        error = "cannot set up the database connection: " + setup.error(connection);
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

} // namespace koratel::server::postgres
