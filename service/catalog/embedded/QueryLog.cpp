/*
 * Keeps searches and their votes in a SQLite file, both written by Write in one transaction. There
 * is one entry per search, while the primary key of votes lets a client count once a day for a
 * keyword. TopTexts ranks the votes, Prune deletes old rows of both tables, and AdoptLegacyEntries
 * brings in an older catalog's rows through Write. The statements of Write and TopTexts are
 * prepared on first use and kept.
 */
#include "QueryLog.h"

#include "SearchIndex.h"

#include <sqlite3.h>

namespace qarn {

namespace {

constexpr int kSchemaVersion = 1;

} // namespace

std::filesystem::path QueryLogPathFor(const std::filesystem::path& catalog) {
    std::filesystem::path path = catalog;
    path.replace_filename(catalog.stem().string() + ".querylog.db");
    return path;
}

QueryLog::QueryLog(const std::filesystem::path& path) : db_(sql::Open(path.string(), "query log", 10000)) {
    const int version = sql::UserVersion(db_.get());
    // Checked before any table is touched, so a file with a newer layout keeps its tables as they
    // are.
    if (version > kSchemaVersion) {
        throw ECatalogError("query log schema " + std::to_string(version) + " is newer than this service");
    }
    if (version == 0) {
        // A new file has user_version 0. The version is set in the same transaction as the tables,
        // so it never stands for half of them. Should two processes both read 0, the second waits
        // for the lock, and IF NOT EXISTS lets its statements pass over what is there.
        sql::Transaction t(db_.get());
        sql::Exec(db_.get(), "CREATE TABLE IF NOT EXISTS entries("
                             " id INTEGER PRIMARY KEY,"
                             " at INTEGER NOT NULL,"
                             " client TEXT NOT NULL,"
                             " text TEXT NOT NULL,"
                             " hits INTEGER NOT NULL,"
                             " cut_short INTEGER NOT NULL DEFAULT 0)");
        sql::Exec(db_.get(), "CREATE INDEX IF NOT EXISTS entries_at ON entries(at)");
        sql::Exec(db_.get(), "CREATE TABLE IF NOT EXISTS votes("
                             " folded TEXT NOT NULL,"
                             " client TEXT NOT NULL,"
                             " day INTEGER NOT NULL,"
                             " text TEXT NOT NULL,"
                             " PRIMARY KEY(folded, client, day)) WITHOUT ROWID");
        sql::Exec(db_.get(), "CREATE INDEX IF NOT EXISTS votes_day ON votes(day)");
        sql::Exec(db_.get(), "PRAGMA user_version=1");
        t.Commit();
    }
}

void QueryLog::Write(const std::vector<Entry>& entries) {
    sqlite3* db = db_.get();
    if (!insertEntry_) {
        insertEntry_ =
            sql::Prepare(db, "INSERT INTO entries(at, client, text, hits, cut_short) VALUES(?, ?, ?, ?, ?)");
        // A later vote of the same client on the same day only updates the text shown.
        insertVote_ = sql::Prepare(db, "INSERT INTO votes(folded, client, day, text) VALUES(?, ?, ?, ?)"
                                       " ON CONFLICT DO UPDATE SET text = excluded.text");
    }
    // A failing row throws and t's destructor rolls back the whole batch, so an entry is never
    // kept without its vote.
    sql::Transaction t(db);
    for (const auto& e : entries) {
        {
            sql::StmtReset reset(insertEntry_.get());
            sql::Bind(db, insertEntry_.get(), 1, e.at);
            sql::Bind(db, insertEntry_.get(), 2, e.client);
            sql::Bind(db, insertEntry_.get(), 3, e.text);
            sql::Bind(db, insertEntry_.get(), 4, static_cast<std::int64_t>(e.hits));
            sql::Bind(db, insertEntry_.get(), 5, static_cast<std::int64_t>(e.cutShort ? 1 : 0));
            if (sqlite3_step(insertEntry_.get()) != SQLITE_DONE) {
                sql::Fail(db, "query log");
            }
        }
        // Two such searches for one keyword by one client on one day leave two entries but one
        // vote, shown as the second wrote it.
        if (e.hits > 0 && !e.folded.empty()) {
            sql::StmtReset reset(insertVote_.get());
            sql::Bind(db, insertVote_.get(), 1, e.folded);
            sql::Bind(db, insertVote_.get(), 2, e.client);
            sql::Bind(db, insertVote_.get(), 3, DayOf(e.at));
            sql::Bind(db, insertVote_.get(), 4, e.text);
            if (sqlite3_step(insertVote_.get()) != SQLITE_DONE) {
                sql::Fail(db, "query log");
            }
        }
    }
    t.Commit();
}

// The inner query counts rows per folded text, each row being one client on one day: two clients
// on day 100 and one of them again on day 101 make 3 votes. Votes whose text is longer than
// kMaxHotwordChars are not counted. The subquery then picks the text to show from the latest day,
// the first in text order when that day has several.
std::vector<std::string> QueryLog::TopTexts(std::int64_t sinceDay, int limit) {
    sqlite3* db = db_.get();
    if (!top_) {
        top_ = sql::Prepare(db, "SELECT (SELECT text FROM votes l WHERE l.folded = g.folded AND l.day >= ?1"
                                "        ORDER BY l.day DESC, l.text LIMIT 1)"
                                " FROM (SELECT folded, count(*) AS n, max(day) AS last FROM votes"
                                "       WHERE day >= ?1 AND length(text) <= ?3 GROUP BY folded) g"
                                " ORDER BY n DESC, last DESC, folded LIMIT ?2");
    }
    // The kept statement must be reset on every way out, also when Fail throws, or its read would
    // stay open and the next Bind would fail.
    sql::StmtReset reset(top_.get());
    sql::Bind(db, top_.get(), 1, sinceDay);
    sql::Bind(db, top_.get(), 2, static_cast<std::int64_t>(limit));
    sql::Bind(db, top_.get(), 3, static_cast<std::int64_t>(kMaxHotwordChars));
    std::vector<std::string> texts;
    int rc = 0;
    while ((rc = sqlite3_step(top_.get())) == SQLITE_ROW) {
        texts.push_back(sql::ColumnText(top_.get(), 0));
    }
    if (rc != SQLITE_DONE) {
        sql::Fail(db, "query log");
    }
    return texts;
}

// Both limits are exclusive: rows exactly at `before` or of `beforeDay` stay. If either delete
// fails, neither takes effect.
void QueryLog::Prune(std::int64_t before, std::int64_t beforeDay) {
    sqlite3* db = db_.get();
    sql::Transaction t(db);
    SqliteStmt entries = sql::Prepare(db, "DELETE FROM entries WHERE at < ?");
    sql::Bind(db, entries.get(), 1, before);
    SqliteStmt votes = sql::Prepare(db, "DELETE FROM votes WHERE day < ?");
    sql::Bind(db, votes.get(), 1, beforeDay);
    if (sqlite3_step(entries.get()) != SQLITE_DONE || sqlite3_step(votes.get()) != SQLITE_DONE) {
        sql::Fail(db, "query log");
    }
    t.Commit();
}

void QueryLog::AdoptLegacyEntries(sqlite3* catalog) {
    if (sql::QueryInt(
            catalog, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'query_log'") == 0) {
        return;
    }
    // A copy that was committed before the old table could be dropped is not made again.
    if (EntryCount() == 0) {
        SqliteStmt old = sql::Prepare(catalog, "SELECT text, hits, at FROM query_log ORDER BY id");
        std::vector<Entry> entries;
        int rc = 0;
        while ((rc = sqlite3_step(old.get())) == SQLITE_ROW) {
            Entry e;
            e.text = sql::ColumnText(old.get(), 0);
            // No client is set, so old searches for one keyword on one day end up as a single
            // vote.
            e.folded = VoteKeyOf(e.text);
            e.hits = sqlite3_column_int(old.get(), 1);
            e.at = sqlite3_column_int64(old.get(), 2);
            entries.push_back(std::move(e));
        }
        if (rc != SQLITE_DONE) {
            sql::Fail(catalog, "query log");
        }
        // Write commits to the log's own file before the old table is dropped from the other
        // database. A stop in between leaves the table there; the next call then finds entries in
        // the log, skips the copy and only drops the table.
        Write(entries);
    }
    sql::Exec(catalog, "DROP TABLE query_log");
}

std::int64_t QueryLog::EntryCount() {
    return sql::QueryInt(db_.get(), "SELECT count(*) FROM entries");
}

std::int64_t QueryLog::CutShortCount() {
    return sql::QueryInt(db_.get(), "SELECT count(*) FROM entries WHERE cut_short <> 0");
}

} // namespace qarn
