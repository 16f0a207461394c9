/*
 * Wraps SQLite's C calls so that errors are thrown as ECatalogError and destructors release
 * handles, statements and transactions. Open sets up a connection, Prepare, Bind and ColumnText
 * carry values in and out, StmtReset readies a kept statement for its next use, and Transaction
 * groups writes. Connections are opened with SQLITE_OPEN_NOMUTEX, so two threads must not use one
 * at the same time.
 */
#include "Sqlite.h"

#include <sqlite3.h>

namespace qarn {

void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void SqliteCloser::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

namespace sql {

void Fail(sqlite3* db, const std::string& what) {
    throw ECatalogError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

SqliteDb Open(const std::string& path, const std::string& what, int busyMs) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails; owning it at once gets it closed
    // after Fail has read its message.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        Fail(raw, "cannot open " + what + " " + path);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busyMs);
    Exec(raw, "PRAGMA journal_mode=WAL");
    Exec(raw, "PRAGMA synchronous=NORMAL");
    return db;
}

void Exec(sqlite3* db, const char* statement) {
    char* message = nullptr;
    if (sqlite3_exec(db, statement, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw ECatalogError(std::string("catalog: ") + text);
    }
}

SqliteStmt Prepare(sqlite3* db, const char* statement) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, statement, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        Fail(db, "prepare");
    }
    return SqliteStmt(raw);
}

void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before the
    // step.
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
    // The length comes from SQLite, so text with zero bytes inside is kept whole; NULL becomes an
    // empty string.
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
                           : std::string();
}

std::int64_t QueryInt(sqlite3* db, const char* statement) {
    SqliteStmt stmt = Prepare(db, statement);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        return sqlite3_column_int64(stmt.get(), 0);
    }
    if (rc != SQLITE_DONE) {
        Fail(db, "query");
    }
    return 0;
}

int UserVersion(sqlite3* db) {
    return static_cast<int>(QueryInt(db, "PRAGMA user_version"));
}

StmtReset::~StmtReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Transaction::Transaction(sqlite3* db) : db_(db) {
    // Takes the writer lock at once, so the wait under the busy timeout happens here and not at a
    // later write.
    Exec(db_, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) {
        // Not through Exec, which could throw out of a destructor.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::Commit() {
    Exec(db_, "COMMIT");
    // Not reached when COMMIT fails, so the destructor still rolls back.
    open_ = false;
}

} // namespace sql
} // namespace qarn
