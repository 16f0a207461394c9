#pragma once

#include "Ed2kLink.h"
#include "SearchIndex.h"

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

struct SqliteCloser {
    void operator()(sqlite3* db) const;
    void operator()(sqlite3_stmt* stmt) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteCloser>;

// The catalog: one SQLite file (WAL) holding the files and the query log, searched through an in-memory
// SearchIndex over the names. One Catalog is one connection and is used by one thread at a time; the
// index may be shared by several connections (see CatalogPool).
class Catalog final {
public:
    // 2: no full-text table (version 1 had one; it is dropped on opening).
    // 3: files.aich, the AICH root hash of a link (NULL when it had none; added on opening).
    static constexpr int kSchemaVersion = 3;

    // Opens the file, creating it and its schema when missing. Raises ECatalogError when the file is not
    // a catalog or was written by a newer schema.
    explicit Catalog(const std::filesystem::path& path);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // All terms must occur in the name (substring, case folded as FoldCase does). Best matches first (the
    // names the terms cover most, that is the shortest; the newest among equals), at most `limit`. When
    // more than 5000 names match, the newest 5000 are ranked. Sees every committed import (the index
    // takes in new rows first, unless this connection is inside an import).
    std::vector<CatalogHit> Search(const std::vector<std::string>& terms, int limit);
    // Lets the index take in every committed import now and returns how many names it holds: while that
    // number stays the same, so does every search's answer.
    std::size_t Refresh();
    // The same answer by a plain LIKE scan over every name (no index; folds the case of ASCII letters
    // only); a yardstick for the indexed search.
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
    // "ok" when the database is sound, else the first complaint.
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
    friend class CatalogPool;

    void Exec(const char* sql);
    void CreateOrCheckSchema();
    sqlite3_stmt* Prepared(SqliteStmt& slot, const char* sql);
    SearchIndex& Index();

    SqliteDb db_;
    SqliteStmt insertFile_;
    SqliteStmt logQuery_;
    SqliteStmt topQueries_;
    bool inImport_ = false;
    std::shared_ptr<SearchIndex> index_; // made on the first search unless the pool gave one
};

// Connections for the serving threads: each request borrows one and gives it back. All of them share
// one search index, built when the pool is made (the service's start).
class CatalogPool final {
public:
    explicit CatalogPool(std::filesystem::path path);

    class Lease final {
    public:
        Lease(CatalogPool& pool, std::unique_ptr<Catalog> catalog)
            : pool_(&pool), catalog_(std::move(catalog)) {}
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
    std::shared_ptr<SearchIndex> index_ = std::make_shared<SearchIndex>();
    std::mutex mutex_;
    std::vector<std::unique_ptr<Catalog>> idle_;
};

} // namespace qarn
