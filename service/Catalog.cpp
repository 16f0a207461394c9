#include "Catalog.h"

#include <sqlite3.h>

#include <algorithm>

namespace qarn {

void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void SqliteCloser::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

namespace {

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
    throw ECatalogError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

std::size_t CodePointCount(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// The trigram index finds substrings of three or more characters; shorter terms are checked with LIKE.
constexpr std::size_t kTrigram = 3;
// How many of the newest matches are ranked (see Search).
constexpr int kRankWindow = 5000;
// A keyword with at least this many matches counts as common (see Search).
constexpr int kCommonMatches = 500;

std::string QuoteFtsString(const std::string& term) {
    std::string out = "\"";
    for (const char c : term) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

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

std::string ColumnText(sqlite3_stmt* stmt, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
                           : std::string();
}

std::vector<CatalogHit> CollectHits(sqlite3* db, sqlite3_stmt* stmt) {
    std::vector<CatalogHit> hits;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        CatalogHit hit;
        hit.id = sqlite3_column_int64(stmt, 0);
        hit.name = ColumnText(stmt, 1);
        hit.size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 2));
        hit.hash = ColumnText(stmt, 3);
        hits.push_back(std::move(hit));
    }
    if (rc != SQLITE_DONE) {
        Fail(db, "search");
    }
    return hits;
}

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
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                           SQLITE_OPEN_NOMUTEX, nullptr);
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
    stmt.reset();
    if (version == kSchemaVersion) {
        return;
    }
    if (version > kSchemaVersion) {
        throw ECatalogError("catalog schema " + std::to_string(version) + " is newer than this service (" +
                            std::to_string(kSchemaVersion) + ")");
    }
    Exec("BEGIN IMMEDIATE");
    try {
        Exec("CREATE TABLE files("
             " id INTEGER PRIMARY KEY,"
             " name TEXT NOT NULL,"
             " size INTEGER NOT NULL CHECK(size > 0),"
             " hash TEXT NOT NULL CHECK(length(hash) = 32),"
             " UNIQUE(hash, size))");
        // No column sizes: ranking does not use bm25, and leaving them out makes imports cheaper.
        Exec("CREATE VIRTUAL TABLE files_fts USING fts5("
             " name, content='files', content_rowid='id', tokenize='trigram', columnsize=0)");
        // A bigger in-memory buffer before index segments are written; stored with the index.
        Exec("INSERT INTO files_fts(files_fts, rank) VALUES('hashsize', 16777216)");
        Exec("CREATE TABLE query_log("
             " id INTEGER PRIMARY KEY,"
             " text TEXT NOT NULL,"
             " hits INTEGER NOT NULL,"
             " at INTEGER NOT NULL)");
        Exec("CREATE INDEX query_log_at ON query_log(at)");
        Exec("PRAGMA user_version=1");
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<CatalogHit> Catalog::Search(const std::vector<std::string>& terms, int limit) {
    std::vector<std::string> indexed;
    std::vector<std::string> likes;
    for (const auto& term : terms) {
        if (CodePointCount(term) >= kTrigram) {
            indexed.push_back(term);
        } else {
            likes.push_back(LikePattern(term));
        }
    }
    if (indexed.empty()) {
        return SearchByScan(terms, limit);
    }
    // The index intersects its keywords by walking all of their entries, so a common keyword ("1080p") next
    // to a rare one costs as much as the common one alone. A short probe tells them apart: the rare ones go
    // to the index, the common ones are checked on the rare ones' few candidates instead. Only ASCII
    // keywords can move, since LIKE folds the case of ASCII letters only.
    std::string fts;
    std::vector<std::string> common;
    for (const auto& term : indexed) {
        const std::string quoted = QuoteFtsString(term);
        const bool ascii = std::all_of(term.begin(), term.end(), [](char c) { return (c & 0x80) == 0; });
        if (indexed.size() > 1 && ascii && CountMatchesUpTo(quoted, kCommonMatches) >= kCommonMatches) {
            common.push_back(term);
            continue;
        }
        fts += (fts.empty() ? "" : " ") + quoted;
    }
    if (fts.empty()) {
        // Every keyword is common: let the index intersect them after all.
        for (const auto& term : common) {
            fts += (fts.empty() ? "" : " ") + QuoteFtsString(term);
        }
        common.clear();
    }
    for (const auto& term : common) {
        likes.push_back(LikePattern(term));
    }
    // Ranking: the name that the keywords cover most (the shortest name) first, newest first among equals.
    // bm25 is not used: its weights need every match of every keyword, which makes a common keyword
    // ("1080p") cost a pass over a large share of the index. Only the newest kRankWindow matches are
    // ranked, which bounds the work of a keyword that matches a large part of the catalog.
    std::string sql = "SELECT id, name, size, hash FROM (SELECT f.id, f.name, f.size, f.hash"
                      " FROM files_fts JOIN files f ON f.id = files_fts.rowid WHERE files_fts MATCH ?";
    for (std::size_t i = 0; i < likes.size(); ++i) {
        sql += " AND f.name LIKE ? ESCAPE '\\'";
    }
    sql += " ORDER BY files_fts.rowid DESC LIMIT ?) ORDER BY length(name), id DESC LIMIT ?";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "search");
    }
    SqliteStmt stmt(raw);
    int index = 1;
    Bind(db_.get(), raw, index++, fts);
    for (const auto& like : likes) {
        Bind(db_.get(), raw, index++, like);
    }
    Bind(db_.get(), raw, index++, static_cast<std::int64_t>(std::max(limit, kRankWindow)));
    Bind(db_.get(), raw, index, static_cast<std::int64_t>(limit));
    return CollectHits(db_.get(), raw);
}

int Catalog::CountMatchesUpTo(const std::string& ftsQuery, int cap) {
    sqlite3_stmt* stmt = Prepared(probe_, "SELECT count(*) FROM (SELECT rowid FROM files_fts WHERE files_fts MATCH ?"
                                          " ORDER BY rowid DESC LIMIT ?)");
    StmtReset reset(stmt);
    Bind(db_.get(), stmt, 1, ftsQuery);
    Bind(db_.get(), stmt, 2, static_cast<std::int64_t>(cap));
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        Fail(db_.get(), "search");
    }
    return sqlite3_column_int(stmt, 0);
}

std::vector<CatalogHit> Catalog::SearchByScan(const std::vector<std::string>& terms, int limit) {
    std::string sql = "SELECT id, name, size, hash FROM (SELECT id, name, size, hash FROM files WHERE 1";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        sql += " AND name LIKE ? ESCAPE '\\'";
    }
    sql += " ORDER BY id DESC LIMIT ?) ORDER BY length(name), id DESC LIMIT ?";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "search");
    }
    SqliteStmt stmt(raw);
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

std::string Catalog::IntegrityCheck() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "integrity check");
    }
    SqliteStmt stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        Fail(db_.get(), "integrity check");
    }
    std::string verdict = ColumnText(raw, 0);
    stmt.reset();
    if (verdict != "ok") {
        return verdict;
    }
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), "INSERT INTO files_fts(files_fts) VALUES('integrity-check')", nullptr, nullptr,
                     &message) != SQLITE_OK) {
        verdict = message != nullptr ? message : sqlite3_errmsg(db_.get());
        sqlite3_free(message);
    }
    return verdict;
}

void Catalog::BeginImport() {
    // A large page cache keeps the uniqueness index of a big catalog in memory while links pour in.
    Exec("PRAGMA cache_size=-524288");
    Exec("BEGIN IMMEDIATE");
    inImport_ = true;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "SELECT coalesce(max(id), 0) FROM files", -1, &raw, nullptr) != SQLITE_OK) {
        Fail(db_.get(), "import");
    }
    SqliteStmt stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        Fail(db_.get(), "import");
    }
    importAfterId_ = sqlite3_column_int64(raw, 0);
}

bool Catalog::AddLink(const Ed2kLink& link) {
    sqlite3_stmt* file = Prepared(insertFile_, "INSERT OR IGNORE INTO files(name, size, hash) VALUES(?, ?, ?)");
    {
        StmtReset reset(file);
        Bind(db_.get(), file, 1, link.name);
        Bind(db_.get(), file, 2, static_cast<std::int64_t>(link.size));
        Bind(db_.get(), file, 3, link.hash);
        if (sqlite3_step(file) != SQLITE_DONE) {
            Fail(db_.get(), "import");
        }
    }
    return sqlite3_changes(db_.get()) != 0;
}

void Catalog::CommitImport() {
    // New rows take ids above every earlier one, so the names added by this import are indexed in one
    // pass, which costs far less than indexing them one by one as they arrive.
    sqlite3_stmt* fts = Prepared(insertFts_, "INSERT INTO files_fts(rowid, name) SELECT id, name FROM files"
                                             " WHERE id > ? ORDER BY id");
    {
        StmtReset reset(fts);
        Bind(db_.get(), fts, 1, importAfterId_);
        if (sqlite3_step(fts) != SQLITE_DONE) {
            Fail(db_.get(), "import");
        }
    }
    Exec("COMMIT");
    inImport_ = false;
    Exec("PRAGMA cache_size=-2000");
}

void Catalog::RollbackImport() {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_.get(), "PRAGMA cache_size=-2000", nullptr, nullptr, nullptr);
    inImport_ = false;
}

CatalogPool::CatalogPool(std::filesystem::path path) : path_(std::move(path)) {
    // Opening the first connection creates or checks the schema before any request arrives.
    idle_.push_back(std::make_unique<Catalog>(path_));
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
    return Lease(*this, std::make_unique<Catalog>(path_));
}

CatalogPool::Lease::~Lease() {
    if (catalog_) {
        std::lock_guard lock(pool_->mutex_);
        pool_->idle_.push_back(std::move(catalog_));
    }
}

} // namespace qarn
