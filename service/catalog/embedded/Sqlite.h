#pragma once

// Small helpers over SQLite's C interface shared by the catalog and the query log.

#include "CatalogTypes.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qarn {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
    void operator()(sqlite3_stmt* stmt) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteCloser>;

namespace sql {

// Raises ECatalogError with `what` and the connection's last error.
[[noreturn]] void Fail(sqlite3* db, const std::string& what);
// Opens (creating when missing) a database in WAL mode with a busy timeout of `busyMs`.
SqliteDb Open(const std::string& path, const std::string& what, int busyMs);
void Exec(sqlite3* db, const char* statement);
SqliteStmt Prepare(sqlite3* db, const char* statement);
void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text);
void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value);
std::string ColumnText(sqlite3_stmt* stmt, int col);
// The single integer a query answers (0 when it answers no row).
std::int64_t QueryInt(sqlite3* db, const char* statement);
// The value of PRAGMA user_version.
int UserVersion(sqlite3* db);

// Resets a statement and clears its bindings when it leaves scope.
class StmtReset final {
public:
    explicit StmtReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StmtReset();
    StmtReset(const StmtReset&) = delete;
    StmtReset& operator=(const StmtReset&) = delete;

private:
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when Commit was not reached.
class Transaction final {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    sqlite3* db_;
    bool open_ = true;
};

} // namespace sql
} // namespace qarn
