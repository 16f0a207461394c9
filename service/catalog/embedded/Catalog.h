#pragma once

#include "Ed2kLink.h"
#include "SearchIndex.h"
#include "Sqlite.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qarn {

// The catalog: one SQLite file (WAL) holding the files, the take-downs and a record of the imports, searched
// through an in-memory SearchIndex over the names (the query log has a file of its own, see QueryLog). One
// Catalog is one connection and is used by one thread at a time; the index may be shared by several
// connections (see CatalogPool).
class Catalog final {
public:
    // 2: no full-text table (version 1 had one; it is dropped on opening). 3: files.aich, the AICH root hash
    // of a link (NULL when it had none); take-downs, removals and imports; the query log moves to its own
    // file (QueryLog::AdoptLegacyEntries takes the old one over).
    static constexpr int kSchemaVersion = 3;

    // Opens the file, creating it and its schema when missing. Raises ECatalogError when the file is not
    // a catalog or was written by a newer schema.
    explicit Catalog(const std::filesystem::path& path);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // All terms must occur in the name (substring, folded as FoldCase does), best matches first, at most
    // `limit`, in SearchIndex's order: the names in which every term begins a word first. Sees every
    // committed import (the index takes in new rows first, unless this connection is inside an import).
    std::vector<CatalogHit> Search(const std::vector<std::string>& terms, int limit);
    // Lets the index take in every committed import now and returns how many names it holds: while that
    // number stays the same, so does every search's answer.
    std::size_t Refresh();
    // The same answer by a plain LIKE scan over every name (no index; folds the case of ASCII letters
    // only); a yardstick for the indexed search.
    std::vector<CatalogHit> SearchByScan(const std::vector<std::string>& terms, int limit);

    std::int64_t FileCount();
    // "ok" when the database is sound, else the first complaint.
    std::string IntegrityCheck();

    // One import: everything added between Begin and Commit lands together or not at all (a process
    // killed in between leaves the catalog as it was).
    void BeginImport();
    // The new name is searchable once the import is committed.
    enum class Added { New, Duplicate, TakenDown };
    // Duplicate when a file of the same hash and size is already there; TakenDown when its hash was taken
    // down (it stays out).
    Added AddLink(const Ed2kLink& link);
    // Notes the import's figures in the catalog (inside the import's transaction).
    void RecordImport(std::int64_t at, std::int64_t found, std::int64_t added);
    void CommitImport();
    void RollbackImport();

    // Take-downs: every file of each hash leaves the catalog, and the hash stays taken down, so that later
    // imports skip it. `hashes` are 32 hexadecimal digits (any case). Returns the files removed; hashes with
    // no file are still taken down. One transaction.
    std::vector<CatalogHit> TakeDown(const std::vector<std::string>& hashes);
    bool IsTakenDown(const std::string& hash);
    // The files of one hash (32 hexadecimal digits, upper case), oldest first.
    std::vector<CatalogHit> FilesWithHash(const std::string& hash);
    // Ids of the files removed by take-downs after removal number `after`, and the number of the last one.
    struct Removals {
        std::vector<std::int64_t> ids;
        std::int64_t last = 0;
    };
    Removals RemovedSince(std::int64_t after);

    using Stats = CatalogStats;
    Stats ReadStats();

    // Changes whenever another connection has committed a change (PRAGMA data_version).
    std::int64_t DataVersion();

    sqlite3* Handle() const { return db_.get(); }

private:
    friend class CatalogPool;

    void Exec(const char* sql);
    void CreateOrCheckSchema();
    sqlite3_stmt* Prepared(SqliteStmt& slot, const char* sql);
    SearchIndex& Index();

    SqliteDb db_;
    SqliteStmt insertFile_;
    SqliteStmt takenDown_;
    SqliteStmt dataVersion_;
    bool inImport_ = false;
    std::int64_t nextId_ = 0;            // the next file's id inside an import; 0: not read yet
    std::shared_ptr<SearchIndex> index_; // made on the first search unless the pool gave one
};

// Takes the catalog's files that `index` has not taken in yet into it, read through `db`, which must not be
// inside a transaction that may still roll back.
void CatchUpIndex(SearchIndex& index, sqlite3* db);

// Connections for the serving threads: each request borrows one and gives it back. All of them share
// one search index, which IndexFeeder fills and keeps up to date in the background.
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

    const std::filesystem::path& Path() const { return path_; }
    const std::shared_ptr<SearchIndex>& Index() const { return index_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<SearchIndex> index_ = std::make_shared<SearchIndex>();
    std::mutex mutex_;
    std::vector<std::unique_ptr<Catalog>> idle_;
};

} // namespace qarn
