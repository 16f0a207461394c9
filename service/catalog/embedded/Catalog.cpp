/*
 * Keeps named files in one SQLite database and answers keyword searches from an in-memory index
 * filled with committed rows. Links come in through BeginImport, AddLink, RecordImport and
 * CommitImport, in that order and in one transaction, which RollbackImport undoes. A take-down
 * deletes the files of a hash, numbers each deletion in `removals` and leaves the hash in
 * `takedowns`, which AddLink consults. The index asks for rows above an id it has reached, so new
 * files must get higher ids than earlier ones. The pool lends connections to threads and gives
 * them one shared index.
 */
#include "Catalog.h"

#include "LikePattern.h"
#include "TextConv.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace qarn {

namespace {

using sql::Bind;
using sql::ColumnText;
using sql::Fail;
using sql::StmtReset;

// How many of the newest matches are ranked (see Search).
constexpr int kRankWindow = static_cast<int>(SearchIndex::kRankWindow);

// The statement must be bound already and select id, name, size, hash and aich in this order,
// since the columns are read by position. No match gives an empty list.
std::vector<CatalogHit> CollectHits(sqlite3* db, sqlite3_stmt* stmt) {
    std::vector<CatalogHit> hits;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        CatalogHit hit;
        hit.id = sqlite3_column_int64(stmt, 0);
        hit.name = ColumnText(stmt, 1);
        hit.size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 2));
        hit.hash = ColumnText(stmt, 3);
        hit.aich = ColumnText(stmt, 4);
        hits.push_back(std::move(hit));
    }
    // The loop also ends on an error, such as a busy database; without this check a result cut off
    // halfway would pass for a complete one.
    if (rc != SQLITE_DONE) {
        Fail(db, "search");
    }
    return hits;
}

} // namespace

Catalog::Catalog(const std::filesystem::path& path) : db_(sql::Open(path.string(), "catalog", 10000)) {
    Exec("PRAGMA foreign_keys=ON");
    Exec("PRAGMA mmap_size=268435456");
    Exec("PRAGMA temp_store=MEMORY");
    CreateOrCheckSchema();
}

// An import left open, for instance because an exception passed between BeginImport and
// CommitImport, is undone here while the connection still exists.
Catalog::~Catalog() {
    if (inImport_) {
        RollbackImport();
    }
}

void Catalog::Exec(const char* sql) {
    sql::Exec(db_.get(), sql);
}

// Prepares the statement on first use and keeps it in `slot` for the connection's life. The slot
// stays the owner: callers reset the returned statement after use and must not finalize it. `sql`
// counts only on the first call, so a slot belongs to one text.
sqlite3_stmt* Catalog::Prepared(SqliteStmt& slot, const char* sql) {
    if (!slot) {
        slot = sql::Prepare(db_.get(), sql);
    }
    return slot.get();
}

// A database without a schema reads as version 0 and gets `files` in its current shape; older ones
// keep their rows and are altered. Version 1, for example, loses files_fts, gains the aich column
// and then gets the three tables below, as versions 0 and 2 do.
void Catalog::CreateOrCheckSchema() {
    const int version = sql::UserVersion(db_.get());
    if (version == kSchemaVersion) {
        return;
    }
    if (version > kSchemaVersion) {
        throw ECatalogError("catalog schema " + std::to_string(version) + " is newer than this service (" +
                            std::to_string(kSchemaVersion) + ")");
    }
    sql::Transaction t(db_.get());
    // Each step takes the schema one version further; a new catalog starts at the last one.
    if (version == 0) {
        // UNIQUE(hash, size) decides what AddLink calls a duplicate: the same hash with another
        // size is a separate file, and the name plays no part. Its index also serves lookups by
        // hash alone, because hash is its first column.
        Exec("CREATE TABLE files("
             " id INTEGER PRIMARY KEY,"
             " name TEXT NOT NULL,"
             " size INTEGER NOT NULL CHECK(size > 0),"
             " hash TEXT NOT NULL CHECK(length(hash) = 32),"
             " aich TEXT CHECK(aich IS NULL OR length(aich) = 32),"
             " UNIQUE(hash, size))");
    } else {
        if (version < 2) {
            // Version 1 kept a trigram full-text table beside the files; the search index lives in memory
            // now.
            Exec("DROP TABLE IF EXISTS files_fts");
        }
        // The files imported so far had their AICH hashes dropped: they keep none.
        Exec("ALTER TABLE files ADD COLUMN aich TEXT CHECK(aich IS NULL OR length(aich) = 32)");
    }
    Exec("CREATE TABLE takedowns(hash TEXT PRIMARY KEY CHECK(length(hash) = 32), at INTEGER NOT NULL)"
         " WITHOUT ROWID");
    // One row per file a take-down removed, numbered, so that running services can follow.
    Exec("CREATE TABLE removals(seq INTEGER PRIMARY KEY, file_id INTEGER NOT NULL)");
    Exec("CREATE TABLE imports(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, found INTEGER NOT NULL,"
         " added INTEGER NOT NULL)");
    Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    t.Commit();
}

SearchIndex& Catalog::Index() {
    if (!index_) {
        index_ = std::make_shared<SearchIndex>();
    }
    return *index_;
}

void CatchUpIndex(SearchIndex& index, sqlite3* db) {
    // The index supplies `after`, and the rows above it are handed over in rising id order.
    // Deleted rows do not show up in this query, so removals have to reach an index by another
    // way, see RemovedSince.
    index.CatchUp([db](std::int64_t after, const IndexRowSink& take) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, name, size, hash, aich FROM files WHERE id > ? ORDER BY id",
                               -1, &raw, nullptr) != SQLITE_OK) {
            throw ECatalogError(std::string("search index: ") + sqlite3_errmsg(db));
        }
        SqliteStmt stmt(raw);
        sqlite3_bind_int64(raw, 1, after);
        // The views point into SQLite's own buffers and last only until the next step, so `take`
        // must be done with a row's texts, or have copied them, when it returns. A NULL aich
        // becomes an empty view.
        const auto text = [raw](int col) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
            return std::string_view(t != nullptr ? t : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
        };
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            IndexRow row;
            row.id = sqlite3_column_int64(raw, 0);
            row.name = text(1);
            row.size = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 2));
            row.hash = text(3);
            row.aich = text(4);
            take(row);
        }
        if (rc != SQLITE_DONE) {
            throw ECatalogError(std::string("search index: ") + sqlite3_errmsg(db));
        }
    });
}

std::size_t Catalog::Refresh() {
    SearchIndex& index = Index();
    // Inside an import the rows added so far may still roll back, so the index keeps to committed rows
    // and takes nothing in then.
    if (sqlite3_get_autocommit(db_.get()) != 0) {
        CatchUpIndex(index, db_.get());
    }
    return index.Size();
}

// Inside an import Refresh leaves the index alone, so the search answers from the rows taken in
// before.
std::vector<CatalogHit> Catalog::Search(const std::vector<std::string>& terms, int limit) {
    Refresh();
    return Index().Find(terms, limit);
}

std::vector<CatalogHit> Catalog::SearchByScan(const std::vector<std::string>& terms, int limit) {
    // "WHERE 1" lets each term add its own AND; with no terms every file matches. The terms
    // themselves are bound as parameters and not pasted into the text.
    std::string sql = "SELECT id, name, size, hash, aich FROM files WHERE 1";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        sql += " AND name LIKE ? ESCAPE '\\'";
    }
    sql += " ORDER BY id DESC";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "search");
    }
    SqliteStmt stmt(raw);
    int index = 1;
    for (const auto& term : terms) {
        Bind(db_.get(), raw, index++, LikePattern(term));
    }
    std::vector<CatalogHit> found = CollectHits(db_.get(), raw);
    // Ranked as Search ranks: of each group (every keyword beginning a word of the name, or not) the
    // newest matches up to the window, the first group first, then the shortest and the newest.
    std::vector<std::string> folded;
    for (const auto& term : terms) {
        folded.push_back(FoldCase(term));
    }
    struct Ranked {
        bool words;
        std::size_t chars;
        std::size_t at;
    };
    std::vector<Ranked> ranked;
    // The window is at least `limit`, so that one group alone can fill the answer when it has
    // enough matches.
    const auto window = static_cast<std::size_t>(std::max(limit, kRankWindow));
    std::size_t inGroup[2] = {0, 0};
    // For the term "foo" and the matches "xfoo", "foo bar", "foo" (newest first), the first falls
    // in the second group and the others in the first. Sorting by length gives "foo", "foo bar",
    // "xfoo"; a limit of 2 drops "xfoo".
    for (std::size_t at = 0; at < found.size(); ++at) {
        const bool words = EveryTermBeginsWord(FoldCase(found[at].name), folded);
        if (inGroup[words ? 1 : 0]++ < window) {
            ranked.push_back({words, CountCodePoints(found[at].name), at});
        }
    }
    // The sort has to be stable, because the comparison does not look at `at`.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.words != b.words) {
            return a.words;
        }
        return a.chars < b.chars; // newest first among equals: `found` is newest first
    });
    std::vector<CatalogHit> hits;
    // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
    // number.
    for (std::size_t k = 0; k < ranked.size() && k < static_cast<std::size_t>(std::max(limit, 0)); ++k) {
        // Each position occurs once in `ranked`, so moving a hit out cannot empty one that is
        // needed later.
        hits.push_back(std::move(found[ranked[k].at]));
    }
    return hits;
}

std::int64_t Catalog::FileCount() {
    return sql::QueryInt(db_.get(), "SELECT count(*) FROM files");
}

std::string Catalog::IntegrityCheck() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "integrity check");
    }
    SqliteStmt stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        Fail(db_.get(), "integrity check");
    }
    return ColumnText(raw, 0);
}

void Catalog::BeginImport() {
    nextId_ = 0; // read again inside the transaction
    // A large page cache keeps the uniqueness index of a big catalog in memory while links pour in.
    Exec("PRAGMA cache_size=-524288");
    // IMMEDIATE takes the write lock at once, so no other connection can add files or removals
    // between AddLink's reading of the highest id and the commit. The flag is set afterwards: if
    // BEGIN fails, there is nothing to roll back.
    Exec("BEGIN IMMEDIATE");
    inImport_ = true;
}

Catalog::Added Catalog::AddLink(const Ed2kLink& link) {
    sqlite3_stmt* file = Prepared(
        insertFile_, "INSERT OR IGNORE INTO files(name, size, hash, aich, id) VALUES(?, ?, ?, ?, ?)");
    // With 40 as the highest id in `files` and 42 in `removals`, the next id is 43. The query runs
    // once per import; after that the number is counted up in memory.
    if (nextId_ == 0) {
        // Ids are never given twice, not even those of files taken down, so that a running service's
        // index, which goes by id, can tell them apart.
        nextId_ = std::max(sql::QueryInt(db_.get(), "SELECT max(id) FROM files"),
                           sql::QueryInt(db_.get(), "SELECT max(file_id) FROM removals")) +
                  1;
    }
    {
        StmtReset reset(file);
        sql::Bind(db_.get(), file, 5, nextId_);
        // The link outlives the step, so SQLite need not copy the texts.
        if (sqlite3_bind_text(file, 1, link.name.data(), static_cast<int>(link.name.size()), SQLITE_STATIC) !=
                SQLITE_OK ||
            sqlite3_bind_int64(file, 2, static_cast<sqlite3_int64>(link.size)) != SQLITE_OK ||
            sqlite3_bind_text(file, 3, link.hash.data(), static_cast<int>(link.hash.size()), SQLITE_STATIC) !=
                SQLITE_OK ||
            (link.aich.empty()
                 ? sqlite3_bind_null(file, 4)
                 : sqlite3_bind_text(file, 4, link.aich.data(), static_cast<int>(link.aich.size()),
                                     SQLITE_STATIC)) != SQLITE_OK) {
            Fail(db_.get(), "bind");
        }
        if (sqlite3_step(file) != SQLITE_DONE) {
            Fail(db_.get(), "import");
        }
    }
    // OR IGNORE turns a clash into a step that succeeds and changes no row, so the change count
    // tells the two apart. The id was not used then, and nextId_ stays.
    if (sqlite3_changes(db_.get()) == 0) {
        return Added::Duplicate; // a taken-down hash has no file, so it cannot be a duplicate
    }
    ++nextId_;
    if (IsTakenDown(link.hash)) {
        // Checked after the insert, which finds duplicates in the same step: most links are new or
        // duplicates, few are taken down.
        const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
        // The row never left this transaction, so no index can have seen it and no entry in
        // `removals` is needed.
        SqliteStmt undo = sql::Prepare(db_.get(), "DELETE FROM files WHERE id = ?");
        sql::Bind(db_.get(), undo.get(), 1, id);
        if (sqlite3_step(undo.get()) != SQLITE_DONE) {
            Fail(db_.get(), "import");
        }
        return Added::TakenDown;
    }
    return Added::New;
}

// Must be called before CommitImport; outside a transaction the row would be committed on its own,
// apart from the files it counts.
void Catalog::RecordImport(std::int64_t at, std::int64_t found, std::int64_t added) {
    SqliteStmt stmt = sql::Prepare(db_.get(), "INSERT INTO imports(at, found, added) VALUES(?, ?, ?)");
    sql::Bind(db_.get(), stmt.get(), 1, at);
    sql::Bind(db_.get(), stmt.get(), 2, found);
    sql::Bind(db_.get(), stmt.get(), 3, added);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        Fail(db_.get(), "import");
    }
}

// The comparison is case-sensitive and TakeDown stores upper case, so `hash` must be in upper case
// too.
bool Catalog::IsTakenDown(const std::string& hash) {
    sqlite3_stmt* stmt = Prepared(takenDown_, "SELECT 1 FROM takedowns WHERE hash = ?");
    StmtReset reset(stmt);
    sql::Bind(db_.get(), stmt, 1, hash);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Fail(db_.get(), "take-downs");
    }
    return rc == SQLITE_ROW;
}

std::vector<CatalogHit> Catalog::FilesWithHash(const std::string& hash) {
    SqliteStmt find =
        sql::Prepare(db_.get(), "SELECT id, name, size, hash, aich FROM files WHERE hash = ? ORDER BY id");
    sql::Bind(db_.get(), find.get(), 1, hash);
    return CollectHits(db_.get(), find.get());
}

std::vector<CatalogHit> Catalog::TakeDown(const std::vector<std::string>& hashes) {
    sqlite3* db = db_.get();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sql::Transaction t(db);
    SqliteStmt find =
        sql::Prepare(db, "SELECT id, name, size, hash, aich FROM files WHERE hash = ? ORDER BY id");
    SqliteStmt remove = sql::Prepare(db, "DELETE FROM files WHERE hash = ?");
    SqliteStmt note = sql::Prepare(db, "INSERT INTO removals(file_id) SELECT id FROM files WHERE hash = ?");
    SqliteStmt keep = sql::Prepare(db, "INSERT OR IGNORE INTO takedowns(hash, at) VALUES(?, ?)");
    std::vector<CatalogHit> removed;
    // Each hash is copied so that it can be put in upper case. One given twice does no harm: the
    // second round finds no files and leaves the first take-down time in place.
    for (std::string hash : hashes) {
        std::transform(hash.begin(), hash.end(), hash.begin(),
                       [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        // The order matters: the files are collected for the caller and their ids noted in
        // `removals` while the rows still exist, and only then deleted. With the delete first, the
        // other two would find nothing.
        for (sqlite3_stmt* stmt : {find.get(), note.get(), remove.get()}) {
            StmtReset reset(stmt);
            sql::Bind(db, stmt, 1, hash);
            if (stmt == find.get()) {
                auto hits = CollectHits(db, stmt);
                removed.insert(removed.end(), hits.begin(), hits.end());
            } else if (sqlite3_step(stmt) != SQLITE_DONE) {
                Fail(db, "take-down");
            }
        }
        StmtReset reset(keep.get());
        sql::Bind(db, keep.get(), 1, hash);
        sql::Bind(db, keep.get(), 2, static_cast<std::int64_t>(now));
        if (sqlite3_step(keep.get()) != SQLITE_DONE) {
            Fail(db, "take-down");
        }
    }
    t.Commit();
    return removed;
}

// Pass the returned `last` as the next `after` to read on without gaps or repeats: after 5, with
// removals 6 and 7 present, `last` is 7. With nothing new it stays at `after`.
Catalog::Removals Catalog::RemovedSince(std::int64_t after) {
    SqliteStmt stmt = sql::Prepare(db_.get(), "SELECT seq, file_id FROM removals WHERE seq > ? ORDER BY seq");
    sql::Bind(db_.get(), stmt.get(), 1, after);
    Removals out;
    out.last = after;
    int rc = 0;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        out.last = sqlite3_column_int64(stmt.get(), 0);
        out.ids.push_back(sqlite3_column_int64(stmt.get(), 1));
    }
    if (rc != SQLITE_DONE) {
        Fail(db_.get(), "removals");
    }
    return out;
}

Catalog::Stats Catalog::ReadStats() {
    Stats stats;
    stats.files = FileCount();
    stats.takenDown = sql::QueryInt(db_.get(), "SELECT count(*) FROM takedowns");
    stats.imports = sql::QueryInt(db_.get(), "SELECT count(*) FROM imports");
    SqliteStmt last =
        sql::Prepare(db_.get(), "SELECT at, found, added FROM imports ORDER BY id DESC LIMIT 1");
    // A catalog with no import yet gives no row, which is not an error; the last-import figures
    // then keep their initial values.
    const int rc = sqlite3_step(last.get());
    if (rc == SQLITE_ROW) {
        stats.lastImportAt = sqlite3_column_int64(last.get(), 0);
        stats.lastImportFound = sqlite3_column_int64(last.get(), 1);
        stats.lastImportAdded = sqlite3_column_int64(last.get(), 2);
    } else if (rc != SQLITE_DONE) {
        Fail(db_.get(), "stats");
    }
    return stats;
}

// The number means something only against an earlier one from the same connection, and this
// connection's own commits do not change it. The statement is kept because the call is made to be
// repeated.
std::int64_t Catalog::DataVersion() {
    sqlite3_stmt* stmt = Prepared(dataVersion_, "PRAGMA data_version");
    sql::StmtReset reset(stmt);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        Fail(db_.get(), "data version");
    }
    return sqlite3_column_int64(stmt, 0);
}

// If COMMIT throws, inImport_ is still true, so the destructor rolls the import back. The cache
// returns to about 2 MB only after the commit.
void Catalog::CommitImport() {
    nextId_ = 0;
    Exec("COMMIT");
    inImport_ = false;
    Exec("PRAGMA cache_size=-2000");
}

// Uses sqlite3_exec directly and ignores its result, so that it does not throw when the destructor
// calls it, even if SQLite has already ended the transaction itself.
void Catalog::RollbackImport() {
    nextId_ = 0;
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_.get(), "PRAGMA cache_size=-2000", nullptr, nullptr, nullptr);
    inImport_ = false;
}

CatalogPool::CatalogPool(std::filesystem::path path) : path_(std::move(path)) {
    // Opening the first connection creates or checks the schema before any request arrives.
    auto first = std::make_unique<Catalog>(path_);
    // Set before the connection is lent out; otherwise its first search would make a private index
    // and fill it from the whole table.
    first->index_ = index_;
    idle_.push_back(std::move(first));
}

// Takes the connection returned last, or opens another when none is idle. There is no upper limit
// and no waiting, so the pool grows to the largest number of leases held at once.
CatalogPool::Lease CatalogPool::Acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto catalog = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(catalog));
        }
    }
    // Opened outside the lock, so that a slow opening does not hold up threads that borrow or
    // return a connection.
    auto catalog = std::make_unique<Catalog>(path_);
    catalog->index_ = index_;
    return Lease(*this, std::move(catalog));
}
// A moved-from lease holds no catalog and returns nothing. The lease keeps a plain pointer to the
// pool, so the pool must outlive it.
CatalogPool::Lease::~Lease() {
    if (catalog_) {
        std::lock_guard lock(pool_->mutex_);
        pool_->idle_.push_back(std::move(catalog_));
    }
}

} // namespace qarn
