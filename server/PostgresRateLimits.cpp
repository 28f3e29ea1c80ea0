/*
 * Counts hits per key for rate limits that several gateways share, with the counting done inside
 * the database. take hands all its keys to koratel_take_rate, which either records a hit for every
 * key or records none and answers with a wait in seconds; giveBack deletes recorded hits again.
 * Both borrow a pooled connection and pass the keys as one text[] parameter.
 */
#include "PostgresStore.h"

#include "PostgresPool.h"

namespace koratel::server {

using postgres::execute;
using postgres::executePrepared;
using postgres::Result;

namespace {

// A text[] literal: every element quoted, quotes and backslashes escaped.
std::string arrayLiteral(const std::vector<std::string> &items)
{
    std::string literal = "{";
    for (const auto &item : items) {
        // Anything beyond the opening brace means an element came before. No items at all give {},
        // a valid empty array.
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

} // namespace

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
            const Result select = executePrepared(connection,
                                                  TakeRateStatement,
                                                  {{arrayLiteral(keys)}, {std::to_string(limit)}, {std::to_string(window.count())}});
            if (!select.ok() || select.rows() != 1) {
                failure = select.error(connection);
                return false;
            }
            // 0 means the hits were recorded, otherwise it is the longest wait among the full
            // keys: with a limit of 3, a window of 60 seconds and the oldest of 3 hits 45 seconds
            // old, 15.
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
            // DISTINCT ON with at DESC picks the newest hit of each key; ctid names that single
            // row, as rate_hits has no primary key.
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
