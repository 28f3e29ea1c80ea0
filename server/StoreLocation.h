#pragma once

#include "MessageStore.h"

#include <memory>
#include <string>

namespace koratel::server {

// Where the settings put the store: a SQLite file name or a PostgreSQL connection URI.
struct StoreLocation
{
    std::string location;
    std::string passwordFile; // PostgreSQL: the role's password, its first line; empty: libpq's own
    unsigned connections = 16;
};

// A PostgreSQL connection URI (postgresql://... or postgres://...) rather than a file name.
bool isPostgresUri(const std::string &location);

// Opens the store, with `create` making (or migrating) its schema. Nothing, with `error` set, on
// failure.
std::unique_ptr<MessageStore> openMessageStore(const StoreLocation &where, bool create, std::string &error);

// The store named for a log line: never a password, whatever the location held.
std::string describeStore(const std::string &location);

} // namespace koratel::server
