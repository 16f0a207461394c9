#pragma once

// The PostgreSQL catalog's tables: their version, and their making or bringing up to date.

#include "PgConnection.h"

namespace qarn::pg {

constexpr int kSchemaVersion = 4;

// Creates the schema, or checks the one there and brings an earlier one up to date, inside a transaction that
// services starting together take turns in. On a standby the schema is only checked.
void CreateOrCheckSchema(pg_conn* conn, const PgAddress& address);

} // namespace qarn::pg
