#pragma once

#include "Ed2kLink.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qarn {

class ECatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CatalogHit {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const;
    void operator()(sqlite3_stmt* stmt) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteCloser>;

// The catalog: one SQLite file (WAL) holding the files, a trigram full-text index over their names and
// the query log. One Catalog is one connection and is used by one thread at a time.
class Catalog final {
public:
    static constexpr int kSchemaVersion = 1;

    // Opens the file, creating it and its schema when missing. Raises ECatalogError when the file is not
    // a catalog or was written by a newer schema.
    explicit Catalog(const std::filesystem::path& path);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // All terms must occur in the name (substring, ASCII case folded; terms of three or more characters
    // also fold other scripts' case). Best matches first (the names the terms cover most, that is the
    // shortest), at most `limit`. When more than 5000 names match, the newest 5000 are ranked.
    std::vector<CatalogHit> Search(const std::vector<std::string>& terms, int limit);
    // The same answer by a plain LIKE scan over every name (no index); used for queries whose terms are
    // all shorter than three characters, and as a yardstick for the indexed search.
    std::vector<CatalogHit> SearchByScan(const std::vector<std::string>& terms, int limit);

    void LogQuery(const std::string& text, int hits, std::int64_t at);
    struct LoggedQuery {
        std::string text;
        int hits = 0;
        std::int64_t at = 0;
    };
    // Several at once, in one transaction.
    void LogQueries(const std::vector<LoggedQuery>& queries);
    // The most frequent query texts that found something since `since` (Unix seconds), most frequent first.
    std::vector<std::string> TopQueries(std::int64_t since, int limit);
    void PruneQueryLog(std::int64_t before);

    std::int64_t FileCount();
    // "ok" when both the database and the full-text index are sound, else the first complaint.
    std::string IntegrityCheck();

    // One import: everything added between Begin and Commit lands together or not at all (a process
    // killed in between leaves the catalog as it was).
    void BeginImport();
    // false when a file of the same hash and size is already there. The new name is searchable once the
    // import is committed.
    bool AddLink(const Ed2kLink& link);
    void CommitImport();
    void RollbackImport();

    sqlite3* Handle() const { return db_.get(); }

private:
    void Exec(const char* sql);
    void CreateOrCheckSchema();
    sqlite3_stmt* Prepared(SqliteStmt& slot, const char* sql);
    int CountMatchesUpTo(const std::string& ftsQuery, int cap);

    SqliteDb db_;
    SqliteStmt insertFile_;
    SqliteStmt insertFts_;
    SqliteStmt logQuery_;
    SqliteStmt topQueries_;
    SqliteStmt probe_;
    bool inImport_ = false;
    std::int64_t importAfterId_ = 0;  // the highest id before the running import
};

// Connections for the serving threads: each request borrows one and gives it back.
class CatalogPool final {
public:
    explicit CatalogPool(std::filesystem::path path);

    class Lease final {
    public:
        Lease(CatalogPool& pool, std::unique_ptr<Catalog> catalog) : pool_(&pool), catalog_(std::move(catalog)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Catalog& operator*() const { return *catalog_; }
        Catalog* operator->() const { return catalog_.get(); }

    private:
        CatalogPool* pool_;
        std::unique_ptr<Catalog> catalog_;
    };

    Lease Acquire();

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Catalog>> idle_;
};

} // namespace qarn
