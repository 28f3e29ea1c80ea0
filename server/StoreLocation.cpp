/*
 * Picks the backend of a store from its location text alone: one of the two PostgreSQL schemes
 * goes to PostgresStore, anything else, even an empty string, is taken as a SQLite file name.
 */
#include "StoreLocation.h"

#include "PostgresStore.h"
#include "SqliteStore.h"

namespace koratel::server {

bool isPostgresUri(const std::string &location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<MessageStore> openMessageStore(const StoreLocation &where, bool create, std::string &error)
{
    if (isPostgresUri(where.location))
        return PostgresStore::open({where.location, where.passwordFile, where.connections}, create, error);
    return SqliteStore::open(where.location, create, error);
}

std::string describeStore(const std::string &location)
{
    return isPostgresUri(location) ? PostgresStore::describe(location) : location;
}

} // namespace koratel::server
