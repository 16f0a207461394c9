#include "PgSchema.h"

#include "PgQuery.h"

#include <libpq-fe.h>

#include <cstring>
#include <string>

namespace qarn::pg {

namespace {

// The index a service follows the files' commits by (created with the files, or added to an earlier
// schema's).
const char* FilesXidIndex() {
    return "CREATE INDEX files_xid ON files(xid)";
}

// The removed files' ids, each with the transaction that removed it, and the index services follow them by.
void CreateRemovals(pg_conn* conn, const PgAddress& address) {
    Exec(conn, address,
         "CREATE TABLE removals(id bigint NOT NULL, xid xid8 NOT NULL DEFAULT pg_current_xact_id())",
         "schema");
    Exec(conn, address, "CREATE INDEX removals_xid ON removals(xid)", "schema");
}

// The tables. Each file row and each removal carries the id of the transaction that wrote it (xid), so
// that a service follows the catalog's commits in the order they became visible, whatever their ids: it
// remembers the snapshot it last read and then reads the rows of the transactions that were not visible in
// it (see PgCatalogStore::Follow).
void CreateTables(pg_conn* conn, const PgAddress& address) {
    Exec(conn, address,
         "CREATE TABLE files("
         " id bigserial PRIMARY KEY,"
         " name text NOT NULL,"
         " size bigint NOT NULL CHECK (size > 0),"
         " hash text NOT NULL CHECK (length(hash) = 32),"
         " aich text CHECK (aich IS NULL OR length(aich) = 32),"
         " xid xid8 NOT NULL DEFAULT pg_current_xact_id(),"
         " UNIQUE (hash, size))",
         "schema");
    Exec(conn, address, FilesXidIndex(), "schema");
    Exec(conn, address, "CREATE TABLE takedowns(hash text PRIMARY KEY, at bigint NOT NULL)", "schema");
    CreateRemovals(conn, address);
    Exec(conn, address,
         "CREATE TABLE imports(id bigserial PRIMARY KEY, at bigint NOT NULL, found bigint NOT NULL,"
         " added bigint NOT NULL)",
         "schema");
    Exec(conn, address,
         "CREATE TABLE query_entries(id bigserial PRIMARY KEY, at bigint NOT NULL, client text NOT NULL,"
         " text text NOT NULL, hits integer NOT NULL, cut_short boolean NOT NULL)",
         "schema");
    Exec(conn, address, "CREATE INDEX query_entries_at ON query_entries(at)", "schema");
    Exec(conn, address,
         "CREATE TABLE query_votes(folded text NOT NULL, client text NOT NULL, day bigint NOT NULL,"
         " text text NOT NULL, PRIMARY KEY (folded, client, day))",
         "schema");
    Exec(conn, address, "CREATE INDEX query_votes_day ON query_votes(day)", "schema");
}

// Catalogs of schemas 1 to 3 searched in the database: their folded names, key tables and trigram index
// go (the services search their own index), and the files and removals get their transaction ids. The rows
// already there count as written before any service looked.
void UpgradeTables(pg_conn* conn, const PgAddress& address) {
    Exec(conn, address,
         "DROP TABLE IF EXISTS file_grams, short_keys_scanned, files_import, file_grams_import", "schema");
    Exec(conn, address,
         "ALTER TABLE files DROP COLUMN IF EXISTS folded, DROP COLUMN IF EXISTS chars,"
         " DROP COLUMN IF EXISTS grams, ADD COLUMN xid xid8 NOT NULL DEFAULT '0'",
         "schema");
    Exec(conn, address, "ALTER TABLE files ALTER COLUMN xid SET DEFAULT pg_current_xact_id()", "schema");
    Exec(conn, address, FilesXidIndex(), "schema");
    CreateRemovals(conn, address);
}

// A standby's schema is its primary's: it is only checked.
void CheckStandbySchema(pg_conn* conn, const PgAddress& address) {
    const PgResult version = Exec(conn, address,
                                  "SELECT CASE WHEN to_regclass('qarn_schema') IS NULL THEN 0"
                                  " ELSE (SELECT max(version) FROM qarn_schema) END",
                                  {}, "schema");
    const std::int64_t found = Int(version.get(), 0, 0);
    if (found != kSchemaVersion) {
        throw ECatalogError("the standby's catalog schema is " + std::to_string(found) + ", this service's " +
                            std::to_string(kSchemaVersion) +
                            ": open the catalog once on its primary (db_write), which brings it up to date");
    }
}

} // namespace

void CreateOrCheckSchema(pg_conn* conn, const PgAddress& address) {
    const PgResult recovery = Exec(conn, address, "SELECT pg_is_in_recovery()", {}, "schema");
    if (std::strcmp(PQgetvalue(recovery.get(), 0, 0), "t") == 0) {
        CheckStandbySchema(conn, address);
        return;
    }
    Exec(conn, address, "BEGIN", "schema");
    try {
        // Services starting together create the schema once.
        Exec(conn, address, "SELECT pg_advisory_xact_lock(7216439)", "schema");
        Exec(conn, address, "CREATE TABLE IF NOT EXISTS qarn_schema(version integer NOT NULL)", "schema");
        const PgResult version = Exec(conn, address, "SELECT max(version) FROM qarn_schema", {}, "schema");
        const std::int64_t found = Int(version.get(), 0, 0);
        if (found > kSchemaVersion) {
            throw ECatalogError("catalog schema " + std::to_string(found) + " is newer than this service (" +
                                std::to_string(kSchemaVersion) + ")");
        }
        if (found == 0) {
            CreateTables(conn, address);
            Exec(conn, address,
                 "INSERT INTO qarn_schema(version) VALUES (" + std::to_string(kSchemaVersion) + ")",
                 "schema");
        } else if (found < kSchemaVersion) {
            UpgradeTables(conn, address);
            Exec(conn, address, "UPDATE qarn_schema SET version = " + std::to_string(kSchemaVersion),
                 "schema");
        }
        Exec(conn, address, "COMMIT", "schema");
    } catch (...) {
        PgResult(PQexec(conn, "ROLLBACK"));
        throw;
    }
}

} // namespace qarn::pg
