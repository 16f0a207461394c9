/*
 * Runs statements on a libpq connection and turns what comes back into C++ values or exceptions.
 * Exec returns a result in text form, which Int and Hits read; for a bulk load Exec starts the
 * COPY, SendCopyData feeds it and AwaitCommand collects its outcome. Error text is taken from the
 * connection, put on one line and scrubbed before it is thrown.
 */
#include "PgQuery.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <utility>

namespace qarn::pg {

// Trailing newlines go first, so that "a\nb\n" gives "a; b" and not "a; b; ".
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "; ";
        } else if (c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

PgResult Exec(pg_conn* conn, const PgAddress& address, const std::string& sql,
              const std::vector<std::string>& params, const char* what) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(p.c_str());
    }
    // Parameters and results both travel as text (format 0), which is what lets Int parse a column
    // with stoll.
    PgResult result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    // COPY_IN is a success too: the connection then waits for SendCopyData. A null result reads as
    // a fatal error and ends in the throw below.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN) {
        return result;
    }
    const std::string message = what + std::string(": ") + address.Scrub(OneLine(PQerrorMessage(conn)));
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    // 57014 is SQLSTATE query_canceled. EStatementTimeout is itself an ECatalogError, so a caller
    // that tells them apart must catch it first.
    if (state != nullptr && std::strcmp(state, "57014") == 0) {
        throw EStatementTimeout(message);
    }
    throw ECatalogError(message);
}

void Exec(pg_conn* conn, const PgAddress& address, const std::string& sql, const char* what) {
    Exec(conn, address, sql, {}, what);
}

ECatalogError ConnError(pg_conn* conn, const PgAddress& address, const char* what) {
    return ECatalogError(what + std::string(": ") + address.Scrub(OneLine(PQerrorMessage(conn))));
}

void AwaitCommand(pg_conn* conn, const PgAddress& address, const char* what) {
    bool failed = false;
    // Reading goes on after a failure until libpq returns null; before that the connection takes
    // no new command.
    while (PGresult* raw = PQgetResult(conn)) {
        failed = failed || PQresultStatus(raw) != PGRES_COMMAND_OK;
        PQclear(raw);
    }
    if (failed) {
        throw ConnError(conn, address, what);
    }
}

void SendCopyData(pg_conn* conn, const PgAddress& address, std::string& buffer) {
    if (!buffer.empty() && PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw ConnError(conn, address, "import");
    }
    buffer.clear();
}

std::int64_t Int(pg_result* result, int row, int col) {
    // max() over an empty table is null; read as 0, it tells CreateOrCheckSchema that no version
    // is recorded yet.
    if (PQgetisnull(result, row, col)) {
        return 0;
    }
    return std::stoll(PQgetvalue(result, row, col));
}

// Columns are read by position, so the query must select id, name, size, hash and aich in this
// order.
std::vector<CatalogHit> Hits(pg_result* result) {
    std::vector<CatalogHit> hits;
    const int rows = PQntuples(result);
    hits.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        CatalogHit hit;
        hit.id = Int(result, r, 0);
        hit.name = PQgetvalue(result, r, 1);
        hit.size = static_cast<std::uint64_t>(Int(result, r, 2));
        hit.hash = PQgetvalue(result, r, 3);
        hit.aich = PQgetisnull(result, r, 4) ? "" : PQgetvalue(result, r, 4);
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Quoting each item keeps commas, braces and the word NULL as plain text: a"b and c become
// {"a\"b","c"}, and no items become {}.
std::string ArrayLiteral(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\"" : ",\"";
        for (const char c : items[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

} // namespace qarn::pg
