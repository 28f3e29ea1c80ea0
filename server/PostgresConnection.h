/*
 * Wraps libpq so that statements take their parameters apart from the SQL and results free
 * themselves. connect() gives a raw connection that the caller must end with PQfinish(), or null
 * with the error set; the execute functions return a Result to be tested with ok() before its rows
 * are read.
 */
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace koratel::server::postgres {

// One result, cleared on every path.
class Result final
{
public:
    explicit Result(PGresult *result)
        : m_result(result)
    {
    }
    ~Result() { PQclear(m_result); }
    // A copy would clear the same PGresult twice.
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    bool ok() const
    {
        const auto status = PQresultStatus(m_result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(m_result); }
    // A NULL reads as an empty string; isNull() tells the two apart.
    std::string text(int row, int column) const
    {
        return {PQgetvalue(m_result, row, column), static_cast<std::size_t>(PQgetlength(m_result, row, column))};
    }
    bool isNull(int row, int column) const { return PQgetisnull(m_result, row, column) != 0; }
    // Rows a command changed.
    long long changed() const { return std::atoll(PQcmdTuples(m_result)); }
    std::string error(PGconn *connection) const
    {
        // libpq returns a null result when it could not make one, and then only the connection has
        // the message.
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
    // Sent as text, the value ends at its first zero byte; libpq uses the length only for binary
    // parameters.
    std::string value;
    bool binary = false;
};

Result execute(PGconn *connection, const char *sql, const std::vector<Parameter> &parameters = {});
// A statement parsed once on this connection, and run by its name, planned from then on without
// parsing it again.
bool prepare(PGconn *connection, const char *name, const char *sql, std::string &error);
// The name must have been prepared on this same connection.
Result executePrepared(PGconn *connection, const char *name, const std::vector<Parameter> &parameters);
std::string connectionError(PGconn *connection);
std::optional<std::string> readPassword(const std::string &path, std::string &error);
PGconn *connect(const std::string &uri, const std::string &password, std::string &error);

} // namespace koratel::server::postgres
