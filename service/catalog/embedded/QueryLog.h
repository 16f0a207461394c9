#pragma once

#include "CatalogTypes.h"
#include "Sqlite.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qarn {

// The query log: a database file of its own beside the catalog, so that writing it never waits for an
// import holding the catalog's writer lock. Each search is one entry; a search that found something is
// also a vote for its folded keyword text, counted once per client address and day, from which the hot
// words are made. One QueryLog is one connection, used by one thread at a time.
class QueryLog final {
public:
    using Entry = QueryLogEntry;

    explicit QueryLog(const std::filesystem::path& path);

    // Several entries in one transaction.
    void Write(const std::vector<Entry>& entries);
    // The texts of the keywords with the most votes since `sinceDay` (days since the epoch), most voted
    // first (then the most recently voted, then by text). Each is shown as written in a vote of its latest
    // day.
    std::vector<std::string> TopTexts(std::int64_t sinceDay, int limit);
    // Forgets entries older than `before` (Unix seconds) and votes of days before `beforeDay`.
    void Prune(std::int64_t before, std::int64_t beforeDay);
    std::int64_t EntryCount();
    std::int64_t CutShortCount();

    // Takes over the entries of a catalog that kept its query log inside (schema 2 and before), then drops
    // them from the catalog. Entries already here are not copied twice.
    void AdoptLegacyEntries(sqlite3* catalog);

    sqlite3* Handle() const { return db_.get(); }

private:
    SqliteDb db_;
    SqliteStmt insertEntry_;
    SqliteStmt insertVote_;
    SqliteStmt top_;
};

// The query log's default file for a catalog: "dir/name.db" -> "dir/name.querylog.db".
std::filesystem::path QueryLogPathFor(const std::filesystem::path& catalog);

} // namespace qarn
