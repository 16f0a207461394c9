#pragma once

// The PostgreSQL catalog's tables and indexes: their version, names and columns, and their making.

#include "PgConnection.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qarn::pg {

constexpr int kSchemaVersion = 3;
constexpr const char* kChannel = "qarn_files";

// The trigram index of the files, or of the table an import into an empty catalog fills in their place.
inline std::string CreateFoldedIndex(const std::string& table) {
    return "CREATE INDEX " + table + "_folded ON " + table + " USING gin (folded gin_trgm_ops)";
}
// The statistics the planner reads after an import. Only the folded names need the fine ones (below); a
// sample of that size taken of every column costs as much again (sorting the names and the key arrays).
inline std::vector<std::string> AnalyzeFiles(const std::string& table) {
    return {"ANALYZE " + table + "(folded)", "ANALYZE " + table + "(id, chars, size, hash, aich)"};
}
// The key table's columns, and its index's, for the table itself and for the one an import into an empty
// catalog builds beside it and puts in its place. The index carries each name's length, so that the newest
// names holding a key are ranked off the index alone and only the rows returned are read; the rows of the
// keys beyond ASCII carry the folded name too (folded, NULL in the others), so that the other keywords of a
// search are checked on the index's entries instead of one row of the files at a time.
constexpr const char* kGramsColumns =
    "(gram text COLLATE \"C\" NOT NULL, id bigint NOT NULL, chars integer NOT NULL, folded text)";
constexpr const char* kGramsIndexColumns = "(gram, id) INCLUDE (chars, folded)";
// Folded names longer than this many bytes are not carried (an index entry holds at most about 2.7 kB); their
// rows are checked on the files.
constexpr std::size_t kCarriedNameBytes = 1000;
// The folded name a key row carries, in SQL, of a key `gram` and a name `folded`.
inline std::string CarriedName(const std::string& gram, const std::string& folded) {
    return "CASE WHEN octet_length(" + gram + ") > length(" + gram + ") AND octet_length(" + folded +
           ") <= " + std::to_string(kCarriedNameBytes) + " THEN " + folded + " END";
}
const std::string kCreateGramsIndex =
    std::string("CREATE INDEX file_grams_key ON file_grams") + kGramsIndexColumns;
// The planner tells a popular keyword of three characters or more (whose newest matches are found soonest
// by reading the names newest first) from a rare one (the trigram index) by the names' statistics; the
// default sample (100 histogram entries) cannot tell 1% from 4%.
constexpr const char* kFoldedStatistics = "ALTER TABLE files ALTER COLUMN folded SET STATISTICS 1000";

// Creates the schema, or checks the one there, inside a transaction that services starting together take
// turns in.
void CreateOrCheckSchema(pg_conn* conn, const PgAddress& address);

} // namespace qarn::pg
