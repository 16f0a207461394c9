#include "PgSchema.h"

#include "PgQuery.h"

#include <libpq-fe.h>

namespace qarn::pg {

void CreateOrCheckSchema(pg_conn* conn, const PgAddress& address) {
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
            Exec(conn, address, "CREATE EXTENSION IF NOT EXISTS pg_trgm", "schema");
            // folded: the name folded as searches fold; chars: the name's length in characters (the
            // ranking's key); grams: the keys of its characters beyond ASCII (see PgCatalog.h), NULL when
            // it has none.
            Exec(conn, address,
                 "CREATE TABLE files("
                 " id bigserial PRIMARY KEY,"
                 " name text NOT NULL,"
                 " folded text NOT NULL,"
                 " chars integer NOT NULL,"
                 " size bigint NOT NULL CHECK (size > 0),"
                 " hash text NOT NULL CHECK (length(hash) = 32),"
                 " aich text CHECK (aich IS NULL OR length(aich) = 32),"
                 " grams text[],"
                 " UNIQUE (hash, size))",
                 "schema");
            Exec(conn, address, kFoldedStatistics, "schema");
            Exec(conn, address, CreateFoldedIndex("files"), "schema");
            // The short keys of each name beyond ASCII, one row each, so that the newest names holding a
            // key are read off the index in order (a take-down removes its file's rows).
            Exec(conn, address, std::string("CREATE TABLE file_grams") + kGramsColumns, "schema");
            Exec(conn, address, kCreateGramsIndex, "schema");
            Exec(conn, address, "CREATE TABLE takedowns(hash text PRIMARY KEY, at bigint NOT NULL)",
                 "schema");
            Exec(conn, address,
                 "CREATE TABLE imports(id bigserial PRIMARY KEY, at bigint NOT NULL, found bigint NOT NULL,"
                 " added bigint NOT NULL)",
                 "schema");
            Exec(conn, address,
                 "CREATE TABLE query_entries(id bigserial PRIMARY KEY, at bigint NOT NULL, client text NOT "
                 "NULL,"
                 " text text NOT NULL, hits integer NOT NULL, cut_short boolean NOT NULL)",
                 "schema");
            Exec(conn, address, "CREATE INDEX query_entries_at ON query_entries(at)", "schema");
            Exec(conn, address,
                 "CREATE TABLE query_votes(folded text NOT NULL, client text NOT NULL, day bigint NOT NULL,"
                 " text text NOT NULL, PRIMARY KEY (folded, client, day))",
                 "schema");
            Exec(conn, address, "CREATE INDEX query_votes_day ON query_votes(day)", "schema");
            Exec(conn, address,
                 "INSERT INTO qarn_schema(version) VALUES (" + std::to_string(kSchemaVersion) + ")",
                 "schema");
        } else if (found < kSchemaVersion) {
            if (found == 1) {
                // The first schema's key table had no lengths.
                Exec(conn, address, "ALTER TABLE file_grams ADD COLUMN chars integer", "schema");
                Exec(conn, address, "UPDATE file_grams g SET chars = f.chars FROM files f WHERE f.id = g.id",
                     "schema");
                Exec(conn, address, "DELETE FROM file_grams WHERE chars IS NULL", "schema");
                Exec(conn, address, "ALTER TABLE file_grams ALTER COLUMN chars SET NOT NULL", "schema");
                Exec(conn, address, kFoldedStatistics, "schema");
            }
            // The second schema's key rows carried no names.
            Exec(conn, address, "ALTER TABLE file_grams ADD COLUMN folded text", "schema");
            Exec(conn, address,
                 "UPDATE file_grams g SET folded = " + CarriedName("g.gram", "f.folded") +
                     " FROM files f WHERE f.id = g.id AND octet_length(g.gram) > length(g.gram)",
                 "schema");
            Exec(conn, address, "DROP INDEX file_grams_key", "schema");
            Exec(conn, address, kCreateGramsIndex, "schema");
            Exec(conn, address, "UPDATE qarn_schema SET version = " + std::to_string(kSchemaVersion),
                 "schema");
        }
        // The short ASCII keys that file_grams does not list (see AsciiKeyCodes), and the row '' when it
        // lists the others; a catalog without that row lists none.
        Exec(conn, address,
             "CREATE TABLE IF NOT EXISTS short_keys_scanned(key text COLLATE \"C\" PRIMARY KEY)", "schema");
        Exec(conn, address, "COMMIT", "schema");
    } catch (...) {
        PgResult(PQexec(conn, "ROLLBACK"));
        throw;
    }
}

} // namespace qarn::pg
