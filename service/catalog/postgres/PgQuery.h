#pragma once

// Statements on a connection of the PostgreSQL catalog and the reading of their results; every error's text
// has the address's password scrubbed.

#include "CatalogTypes.h"
#include "PgConnection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qarn::pg {

// A statement cancelled by its time limit (statement_timeout).
class EStatementTimeout : public ECatalogError {
public:
    using ECatalogError::ECatalogError;
};

// libpq's messages end in a newline and may run over several lines.
std::string OneLine(std::string text);
PgResult Exec(pg_conn* conn, const PgAddress& address, const std::string& sql,
              const std::vector<std::string>& params, const char* what);
void Exec(pg_conn* conn, const PgAddress& address, const std::string& sql, const char* what);
// The connection's last error, its address's password scrubbed.
ECatalogError ConnError(pg_conn* conn, const PgAddress& address, const char* what);
// Reads every result of the command sent last (the end of a COPY, or a command sent without waiting);
// throws the connection's error when one of them failed.
void AwaitCommand(pg_conn* conn, const PgAddress& address, const char* what);
// Sends a buffer of COPY rows and empties it.
void SendCopyData(pg_conn* conn, const PgAddress& address, std::string& buffer);
std::int64_t Int(pg_result* result, int row, int col);
std::vector<CatalogHit> Hits(pg_result* result);
std::int64_t UnixNow();
// A text[] literal of the items (for unnest and the like).
std::string ArrayLiteral(const std::vector<std::string>& items);

} // namespace qarn::pg
