#pragma once

#include <libpq-fe.h>

#include <string>

namespace koratel::server::postgres {

// Creates or migrates the schema; gateways starting together take turns.
bool migrate(PGconn *connection, std::string &error);
// The version of the schema that a gateway before us made; 0 when there is none.
bool schemaPresent(PGconn *connection, std::string &error);

} // namespace koratel::server::postgres
