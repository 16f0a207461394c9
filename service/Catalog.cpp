#include "Catalog.h"

#include <sqlite3.h>

#include <algorithm>

namespace qarn {

// The v2 close tolerates statements that are not finalized yet: SQLite keeps the connection alive
// until the last one goes, so the destruction order of handle and cached statements does not
// matter.
void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void SqliteCloser::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

namespace {

// Reads the connection's latest error, so it must run before another SQLite call on that
// connection replaces it. The handle is null just when SQLite could not allocate one.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
    throw ECatalogError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// How many of the newest matches are ranked (see Search).
constexpr int kRankWindow = static_cast<int>(SearchIndex::kRankWindow);

// Wraps the term for a substring match and escapes LIKE's wildcards, so 50%_a becomes %50\%\_a%.
// The backslash must match the ESCAPE clause in SearchByScan. An empty term gives %%, which
// matches every name.
std::string LikePattern(const std::string& term) {
    std::string out = "%";
    for (const char c : term) {
        if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '%';
    return out;
}

// SQLITE_TRANSIENT makes SQLite copy the text, which callers rely on when they pass a temporary
// such as the result of LikePattern.
void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text) {
    if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        Fail(db, "bind");
    }
}

void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) {
        Fail(db, "bind");
    }
}

// The text is fetched before its byte count, so the count is that of the UTF-8 form. A NULL
// column, such as a missing aich, reads as an empty string.
std::string ColumnText(sqlite3_stmt* stmt, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
                           : std::string();
}

// Expects the columns in the order id, name, size, hash, aich. The loop also ends on an error, so
// the last result code has to be checked before the hits count as complete.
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
    if (rc != SQLITE_DONE) {
        Fail(db, "search");
    }
    return hits;
}

// Returns a cached statement to its unused state on every way out of a scope, exceptions included.
// Clearing the bindings matters after AddLink, which binds pointers into the caller's link that
// must not outlive the call.
class StmtReset final {
public:
    explicit StmtReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StmtReset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    StmtReset(const StmtReset&) = delete;
    StmtReset& operator=(const StmtReset&) = delete;

private:
    sqlite3_stmt* stmt_;
};

} // namespace

Catalog::Catalog(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must never use one
    // Catalog at the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked, because a failed open usually still yields a
    // handle that must be closed and that holds the error message.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        Fail(raw, "cannot open catalog " + path.string());
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 10000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=ON");
    Exec("PRAGMA mmap_size=268435456");
    Exec("PRAGMA temp_store=MEMORY");
    CreateOrCheckSchema();
}

Catalog::~Catalog() {
    if (inImport_) {
        RollbackImport();
    }
}

void Catalog::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db_.get());
        sqlite3_free(message);
        throw ECatalogError(std::string("catalog: ") + text);
    }
}

// Compiles the statement on first use and ignores sql afterwards, so a slot must always be used
// with the same text. Callers pair it with StmtReset.
sqlite3_stmt* Catalog::Prepared(SqliteStmt& slot, const char* sql) {
    if (!slot) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            Fail(db_.get(), "prepare");
        }
        slot.reset(raw);
    }
    return slot.get();
}

void Catalog::CreateOrCheckSchema() {
    SqliteStmt stmt;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "catalog");
    }
    stmt.reset(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        Fail(db_.get(), "catalog");
    }
    const int version = sqlite3_column_int(raw, 0);
    // Ends the read here, so that no statement is still open while the tables are changed below.
    stmt.reset();
    if (version == kSchemaVersion) {
        return;
    }
    if (version > kSchemaVersion) {
        throw ECatalogError("catalog schema " + std::to_string(version) + " is newer than this service (" +
                            std::to_string(kSchemaVersion) + ")");
    }
    // The steps and the new version number commit together, so a failure leaves the catalog at its
    // old version and the next opening starts the same steps again.
    Exec("BEGIN IMMEDIATE");
    try {
        // Each step takes the schema one version further; a new catalog starts at the last one.
        if (version == 0) {
            // A fresh database reports version 0. UNIQUE(hash, size) decides what counts as the
            // same file: one hash with two sizes makes two rows, while a second name for the same
            // pair is a duplicate.
            Exec("CREATE TABLE files("
                 " id INTEGER PRIMARY KEY,"
                 " name TEXT NOT NULL,"
                 " size INTEGER NOT NULL CHECK(size > 0),"
                 " hash TEXT NOT NULL CHECK(length(hash) = 32),"
                 " aich TEXT CHECK(aich IS NULL OR length(aich) = 32),"
                 " UNIQUE(hash, size))");
            Exec("CREATE TABLE query_log("
                 " id INTEGER PRIMARY KEY,"
                 " text TEXT NOT NULL,"
                 " hits INTEGER NOT NULL,"
                 " at INTEGER NOT NULL)");
            Exec("CREATE INDEX query_log_at ON query_log(at)");
        } else {
            // A version 1 catalog takes both steps, a version 2 catalog just the second.
            if (version < 2) {
                // Version 1 kept a trigram full-text table beside the files; the search index lives in
                // memory now.
                Exec("DROP TABLE IF EXISTS files_fts");
            }
            if (version < 3) {
                // The files imported so far had their AICH hashes dropped: they keep none.
                Exec("ALTER TABLE files ADD COLUMN aich TEXT CHECK(aich IS NULL OR length(aich) = 32)");
            }
        }
        Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        Exec("COMMIT");
    } catch (...) {
        // Called directly rather than through Exec, so that a failing rollback cannot replace the
        // exception being passed on.
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A connection from the pool already has the shared index; one opened on its own gets a private
// index at first use.
SearchIndex& Catalog::Index() {
    if (!index_) {
        index_ = std::make_shared<SearchIndex>();
    }
    return *index_;
}

std::size_t Catalog::Refresh() {
    SearchIndex& index = Index();
    // Inside an import the rows added so far may still roll back, so the index keeps to committed rows
    // and takes nothing in then.
    if (sqlite3_get_autocommit(db_.get()) != 0) {
        index.CatchUp(db_.get());
    }
    return index.Size();
}

// During an import on this connection the answer comes from the index as it stood, without the
// rows added so far.
std::vector<CatalogHit> Catalog::Search(const std::vector<std::string>& terms, int limit) {
    Refresh();
    return Index().Find(terms, limit);
}

// The inner query picks the newest matches, and the outer one puts the shortest names first, then
// the newest. Matches with ids 5, 6 and 9 and name lengths 12, 8 and 8 come out as 9, 6, 5. WHERE
// 1 keeps the SQL valid without terms, when every file matches.
std::vector<CatalogHit> Catalog::SearchByScan(const std::vector<std::string>& terms, int limit) {
    std::string sql =
        "SELECT id, name, size, hash, aich FROM (SELECT id, name, size, hash, aich FROM files WHERE 1";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        sql += " AND name LIKE ? ESCAPE '\\'";
    }
    sql += " ORDER BY id DESC LIMIT ?) ORDER BY length(name), id DESC LIMIT ?";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "search");
    }
    SqliteStmt stmt(raw);
    // Parameters count from 1 in the order of the question marks: with two terms, the patterns are
    // 1 and 2, the window 3 and the limit 4.
    int index = 1;
    for (const auto& term : terms) {
        Bind(db_.get(), raw, index++, LikePattern(term));
    }
    Bind(db_.get(), raw, index++, static_cast<std::int64_t>(std::max(limit, kRankWindow)));
    Bind(db_.get(), raw, index, static_cast<std::int64_t>(limit));
    return CollectHits(db_.get(), raw);
}

void Catalog::LogQuery(const std::string& text, int hits, std::int64_t at) {
    sqlite3_stmt* stmt = Prepared(logQuery_, "INSERT INTO query_log(text, hits, at) VALUES(?, ?, ?)");
    StmtReset reset(stmt);
    Bind(db_.get(), stmt, 1, text);
    Bind(db_.get(), stmt, 2, static_cast<std::int64_t>(hits));
    Bind(db_.get(), stmt, 3, at);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        Fail(db_.get(), "query log");
    }
}

void Catalog::LogQueries(const std::vector<LoggedQuery>& queries) {
    // One transaction saves a commit per query and stores all of them or none. BEGIN stands
    // outside the try, so if a transaction is already open it fails here without rolling that one
    // back.
    Exec("BEGIN IMMEDIATE");
    try {
        for (const auto& q : queries) {
            LogQuery(q.text, q.hits, q.at);
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Rows without hits are left out before counting: a text logged with 5, 0 and 7 hits counts twice.
// Equal counts go to the text searched last, then to alphabetical order.
std::vector<std::string> Catalog::TopQueries(std::int64_t since, int limit) {
    sqlite3_stmt* stmt = Prepared(topQueries_, "SELECT text FROM query_log WHERE at >= ? AND hits > 0"
                                               " GROUP BY text ORDER BY count(*) DESC, max(at) DESC, text"
                                               " LIMIT ?");
    StmtReset reset(stmt);
    Bind(db_.get(), stmt, 1, since);
    Bind(db_.get(), stmt, 2, static_cast<std::int64_t>(limit));
    std::vector<std::string> texts;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        texts.push_back(ColumnText(stmt, 0));
    }
    if (rc != SQLITE_DONE) {
        Fail(db_.get(), "query log");
    }
    return texts;
}

// A row stamped exactly at the limit stays, just as TopQueries includes its own starting time.
void Catalog::PruneQueryLog(std::int64_t before) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "DELETE FROM query_log WHERE at < ?", -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "query log");
    }
    SqliteStmt stmt(raw);
    Bind(db_.get(), raw, 1, before);
    if (sqlite3_step(raw) != SQLITE_DONE) {
        Fail(db_.get(), "query log");
    }
}

// Counts the table itself, so inside an import it includes this connection's uncommitted rows,
// unlike the size Refresh returns.
std::int64_t Catalog::FileCount() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM files", -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "count");
    }
    SqliteStmt stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        Fail(db_.get(), "count");
    }
    return sqlite3_column_int64(raw, 0);
}

// Returns the first row of the report: "ok" for a sound database, otherwise the first problem
// found.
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
    // A large page cache keeps the uniqueness index of a big catalog in memory while links pour in.
    Exec("PRAGMA cache_size=-524288");
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the first
    // link. The flag follows only once the transaction is open.
    Exec("BEGIN IMMEDIATE");
    inImport_ = true;
}

// Returns true if a row was added. OR IGNORE turns a broken constraint into false instead of an
// error: a known hash and size, but also a size of 0, which fails the CHECK.
bool Catalog::AddLink(const Ed2kLink& link) {
    // An empty aich is bound as NULL, because the CHECK accepts just NULL or 32 characters and OR
    // IGNORE would silently skip the link.
    sqlite3_stmt* file =
        Prepared(insertFile_, "INSERT OR IGNORE INTO files(name, size, hash, aich) VALUES(?, ?, ?, ?)");
    StmtReset reset(file);
    // The link outlives the step, so SQLite need not copy the texts.
    if (sqlite3_bind_text(file, 1, link.name.data(), static_cast<int>(link.name.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_int64(file, 2, static_cast<sqlite3_int64>(link.size)) != SQLITE_OK ||
        sqlite3_bind_text(file, 3, link.hash.data(), static_cast<int>(link.hash.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        (link.aich.empty() ? sqlite3_bind_null(file, 4)
                           : sqlite3_bind_text(file, 4, link.aich.data(), static_cast<int>(link.aich.size()),
                                               SQLITE_STATIC)) != SQLITE_OK) {
        Fail(db_.get(), "bind");
    }
    if (sqlite3_step(file) != SQLITE_DONE) {
        Fail(db_.get(), "import");
    }
    return sqlite3_changes(db_.get()) != 0;
}

void Catalog::CommitImport() {
    // If the commit throws, the flag stays set and the destructor still rolls back.
    Exec("COMMIT");
    inImport_ = false;
    Exec("PRAGMA cache_size=-2000");
}

// Ignores SQLite's results instead of throwing, because the destructor calls it.
void Catalog::RollbackImport() {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_.get(), "PRAGMA cache_size=-2000", nullptr, nullptr, nullptr);
    inImport_ = false;
}

CatalogPool::CatalogPool(std::filesystem::path path) : path_(std::move(path)) {
    // Opening the first connection creates or checks the schema before any request arrives; the index
    // takes in every name now rather than on the first search.
    auto first = std::make_unique<Catalog>(path_);
    // Handed over before the connection is used, so that Index() does not create a private one.
    first->index_ = index_;
    index_->CatchUp(first->Handle());
    idle_.push_back(std::move(first));
}

CatalogPool::Lease CatalogPool::Acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto catalog = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(catalog));
        }
    }
    // Opened outside the lock, since opening can wait on the database and would hold up other
    // threads acquiring or returning connections.
    auto catalog = std::make_unique<Catalog>(path_);
    catalog->index_ = index_;
    return Lease(*this, std::move(catalog));
}
CatalogPool::Lease::~Lease() {
    // A lease without a catalog has nothing to give back. The connection returns with its prepared
    // statements for the next holder, and the pool must outlive its leases.
    if (catalog_) {
        std::lock_guard lock(pool_->mutex_);
        pool_->idle_.push_back(std::move(catalog_));
    }
}

} // namespace qarn
