/*
 * Keeps an in-memory search index in step with the files table and answers searches from it. One
 * thread loads the index in a read-only transaction, remembers that transaction's snapshot, then
 * polls for rows and removals the snapshot did not show. A second thread prunes the query log and
 * recounts the hot words at the write address, where logged searches also go. Hash lookups use
 * pooled connections. stateMutex_ guards the pass counters and stop flag, indexMutex_ the swap of
 * the index, poolMutex_ the idle connections and hotMutex_ the word list; database calls are made
 * with none of these four held.
 */
#include "PgCatalogStore.h"

#include "PgQuery.h"
#include "PgSchema.h"
#include "SearchIndex.h"
#include "ServiceLog.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qarn {

using namespace pg;

namespace {

// How long a service waits for a connection before it calls the database unreachable (libpq's least).
constexpr int kConnectTimeoutSeconds = 2;
// Pauses of the following connection between attempts while the database is away.
constexpr std::chrono::milliseconds kRetryPause{250};
// How often a service looks for the catalog's new commits (a standby cannot LISTEN, so every catalog is
// followed the same way).
constexpr std::chrono::milliseconds kFollowPause{200};
// Rows fetched at a time while the index is loaded.
constexpr int kLoadBatch = 20000;
// The database's history, read in the feed's transaction: its system identifier and its timeline (a primary's
// from the WAL it writes; a standby's from what it receives, else from its last restartpoint).
constexpr const char* kHistorySql =
    "SELECT (SELECT system_identifier::text FROM pg_control_system()) || '/' ||"
    " CASE WHEN pg_is_in_recovery() THEN coalesce((SELECT received_tli::text FROM pg_stat_wal_receiver),"
    "                                             (SELECT timeline_id::text FROM pg_control_checkpoint()))"
    " ELSE (('x' || substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8))::bit(32)::bigint)::text END,"
    " pg_current_snapshot()::text";

// The xmax of a snapshot's text ("xmin:xmax:xip,..."): every transaction below it had begun when it was
// taken.
std::uint64_t SnapshotXmax(const std::string& snapshot) {
    // For "100:120:100,105" the number starts after the first colon and strtoull stops at the
    // second, which gives 120. Text without a colon gives 0.
    const auto first = snapshot.find(':');
    if (first == std::string::npos) {
        return 0;
    }
    return std::strtoull(snapshot.c_str() + first + 1, nullptr, 10);
}

} // namespace

// A connection borrowed for the length of a scope, with the epoch it was made under.
// MarkUnreachable raises the store's epoch, so a connection from before an outage is dropped at
// the end of its lease instead of being pooled again.
class PgCatalogStore::Lease final {
public:
    Lease(PgCatalogStore& store, PgConn conn, std::uint64_t epoch)
        : store_(store), conn_(std::move(conn)), epoch_(epoch) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        // Only a live connection outside a transaction goes back, so the next borrower cannot
        // inherit an open or failed transaction. A moved-from lease holds no connection and
        // returns nothing.
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
            PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
            std::lock_guard lock(store_.poolMutex_);
            if (epoch_ == store_.epoch_) {
                store_.idle_.push_back({std::move(conn_), epoch_});
            }
        }
    }
    pg_conn* get() const { return conn_.get(); }

private:
    PgCatalogStore& store_;
    PgConn conn_;
    std::uint64_t epoch_;
};

PgCatalogStore::PgCatalogStore(const ServiceConfig& config)
    : address_(config.db), writeAddress_(config.dbWrite.empty() ? config.db : config.dbWrite),
      config_(config), index_(std::make_shared<SearchIndex>()),
      queryLog_([this](const std::vector<QueryLogEntry>& batch) { WriteLog(batch); }) {
    // The catalog of record brings its schema up to date first; then the first connection to the catalog
    // the index follows checks it. A database that does not answer at the start stops the service with the
    // reason.
    if (writeAddress_.Uri() != address_.Uri()) {
        // A failure at the write address is only logged, because searches need just the followed
        // catalog; WriteLog and CountHotwords connect to the write address themselves later.
        try {
            PgConnect(writeAddress_, 10, true);
        } catch (const ECatalogError& e) {
            LogServiceLine(std::string("catalog database for writes: ") + e.what());
        }
    }
    // This comes before the two threads start: a throw after that would destroy a joinable
    // std::thread, which ends the process.
    PgConn first = PgConnect(address_, 10, true);
    idle_.push_back({std::move(first), 0});
    follower_ = std::thread([this] { Follow(); });
    counter_ = std::thread([this] {
        std::unique_lock lock(stateMutex_);
        while (!stopping_) {
            // The lock is let go during the count so that slow database work does not hold up
            // those who wait on the state.
            lock.unlock();
            CountHotwords();
            lock.lock();
            // Only stopping_ ends this wait early; the notifications of finished passes do not. A
            // setting of 0 or less becomes one second, so the loop cannot spin.
            stateChanged_.wait_for(lock, std::chrono::seconds(std::max(config_.hotwordRefreshSeconds, 1)),
                                   [this] { return stopping_; });
        }
    });
}

PgCatalogStore::~PgCatalogStore() {
    {
        // The flag is set under the mutex so that a thread which has just tested it and is about
        // to wait cannot miss the notification. The threads test it between passes and counts, so
        // the joins last until the work under way has ended.
        std::lock_guard lock(stateMutex_);
        stopping_ = true;
    }
    stateChanged_.notify_all();
    follower_.join();
    counter_.join();
}

// While the database is away, a loaded index counts as Stale until maxStalenessSeconds have passed
// since the outage began, then as Unreachable. With a limit of 0 no elapsed time is below it, so
// the state is Unreachable at once.
CatalogStore::State PgCatalogStore::CurrentState() const {
    if (!reachable_.load(std::memory_order_acquire)) {
        const auto since = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(unreachableSince_.load(std::memory_order_acquire)));
        const bool fresh =
            std::chrono::steady_clock::now() - since < std::chrono::seconds(config_.maxStalenessSeconds);
        return loaded_.load(std::memory_order_acquire) && fresh ? State::Stale : State::Unreachable;
    }
    return loaded_.load(std::memory_order_acquire) ? State::Ready : State::Loading;
}

// Stale does not count as ready. The state is tested again after the wait because stopping_ ends
// the wait too.
bool PgCatalogStore::WaitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [this] {
        return stopping_ || CurrentState() == State::Ready;
    }) && CurrentState() == State::Ready;
}

bool PgCatalogStore::WaitCaughtUp(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex_);
    // A pass that starts after this call sees every commit made before it.
    const std::uint64_t wanted = passesStarted_ + 1;
    // Cuts the follower's pause short. If pass 5 is running now, pass 6 is the one to wait for,
    // since pass 5 may have read its snapshot before the caller's commit.
    passWanted_ = true;
    stateChanged_.notify_all();
    return stateChanged_.wait_for(lock, timeout, [&] { return stopping_ || passesDone_ >= wanted; }) &&
           passesDone_ >= wanted;
}

std::uint64_t PgCatalogStore::Generation() const {
    // The mutex keeps the base and the index it belongs to together while Follow swaps the index;
    // read apart, they could give a number that matches neither the old index nor the new one.
    std::lock_guard lock(indexMutex_);
    return generationBase_.load(std::memory_order_acquire) + index_->Generation();
}

// The shared pointer keeps the index alive for its holder, so a search that began on the old index
// can finish there after Follow has put a new one in place.
std::shared_ptr<SearchIndex> PgCatalogStore::Index() const {
    std::lock_guard lock(indexMutex_);
    return index_;
}

SearchOutcome PgCatalogStore::Search(const std::vector<std::string>& terms, int limit,
                                     std::chrono::steady_clock::time_point deadline) {
    return Index()->Search(terms, limit, deadline);
}

void PgCatalogStore::MarkUnreachable(const std::string& why) {
    // Only the first failure of an outage sets the time, so repeated failures do not extend the
    // staleness limit. It is stored before reachable_ turns false, because CurrentState reads the
    // flag first and then the time.
    if (reachable_.load(std::memory_order_acquire)) {
        unreachableSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                std::memory_order_release);
    }
    // The exchange lets only one of several threads that fail together log the outage.
    if (reachable_.exchange(false)) {
        LogServiceLine("catalog database unreachable: " + why +
                       (config_.maxStalenessSeconds > 0 && loaded_
                            ? "; searches are answered from the index for " +
                                  std::to_string(config_.maxStalenessSeconds) + " s"
                            : std::string()));
        std::lock_guard lock(stateMutex_);
        stateChanged_.notify_all();
    }
    // Idle connections are closed, and the raised epoch keeps those still on lease from returning
    // to the pool.
    std::lock_guard lock(poolMutex_);
    ++epoch_;
    idle_.clear();
}

PgCatalogStore::Lease PgCatalogStore::Acquire() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(poolMutex_);
        // The epoch is read before connecting. If MarkUnreachable runs while the connection is
        // being made, the lease carries the older epoch and its connection is not pooled.
        epoch = epoch_;
        if (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(idle.conn), idle.epoch);
        }
    }
    try {
        PgConn conn = PgConnect(address_, kConnectTimeoutSeconds, false);
        return Lease(*this, std::move(conn), epoch);
    } catch (const ECatalogError& e) {
        MarkUnreachable(e.what());
        throw;
    }
}

PgResult PgCatalogStore::Run(const std::string& sql, const std::vector<std::string>& params, const char* what,
                             int timeoutMs) {
    for (int attempt = 0;; ++attempt) {
        Lease lease = Acquire();
        try {
            // A pooled connection still has the limit of its last user, so it is set before each
            // query. PostgreSQL takes 0 as no limit at all, hence the least value of 1 ms for a
            // budget of 0 or less.
            Exec(lease.get(), address_, "SET statement_timeout = " + std::to_string(std::max(timeoutMs, 1)),
                 what);
            return Exec(lease.get(), address_, sql, params, what);
        } catch (const EStatementTimeout&) {
            // A timeout is the answer of a working server; a second attempt would only spend the
            // budget again.
            throw;
        } catch (const ECatalogError& e) {
            // An error on a live connection concerns the statement itself, so it goes to the
            // caller without a retry and without marking the database unreachable.
            if (PQstatus(lease.get()) == CONNECTION_OK) {
                throw;
            }
            // A connection from before the database went away fails once; a fresh one tells.
            if (attempt > 0) {
                MarkUnreachable(e.what());
                throw;
            }
        }
    }
}

// Asks the followed database and not the index, so it can raise ECatalogError during an outage in
// which Search still answers.
std::vector<CatalogHit> PgCatalogStore::FilesWithHash(const std::string& hash) {
    const PgResult result = Run("SELECT id, name, size, hash, aich FROM files WHERE hash = $1 ORDER BY id",
                                {hash}, "files of a hash", config_.searchBudgetMs);
    return Hits(result.get());
}

// ---- following the catalog

namespace {

// Hands every row of a result (id, name, size, hash, aich) to `take`.
void TakeRows(pg_result* result, const IndexRowSink& take) {
    // The string views point into the result's own memory, so the result must outlive their use. A
    // NULL aich is passed on as an empty view.
    for (int r = 0; r < PQntuples(result); ++r) {
        IndexRow row;
        row.id = Int(result, r, 0);
        row.name =
            std::string_view(PQgetvalue(result, r, 1), static_cast<std::size_t>(PQgetlength(result, r, 1)));
        row.size = static_cast<std::uint64_t>(Int(result, r, 2));
        row.hash =
            std::string_view(PQgetvalue(result, r, 3), static_cast<std::size_t>(PQgetlength(result, r, 3)));
        row.aich = PQgetisnull(result, r, 4)
                       ? std::string_view()
                       : std::string_view(PQgetvalue(result, r, 4),
                                          static_cast<std::size_t>(PQgetlength(result, r, 4)));
        take(row);
    }
}

} // namespace

// The first query of the REPEATABLE READ transaction fixes its snapshot, and the cursor reads
// under that same snapshot. The position returned therefore matches the rows taken exactly, and
// the next Pass can go on from it without a gap.
PgCatalogStore::FeedPosition PgCatalogStore::Load(pg_conn* conn, SearchIndex& index) {
    // 0 lifts the time limit for reading the whole table; Pass sets its own limit when it later
    // uses the same connection.
    Exec(conn, address_, "SET statement_timeout = 0", "load");
    Exec(conn, address_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "load");
    try {
        const PgResult where = Exec(conn, address_, kHistorySql, {}, "load");
        FeedPosition position{PQgetvalue(where.get(), 0, 1), PQgetvalue(where.get(), 0, 0)};
        // Every file, a batch at a time, so that the rows are never all held twice.
        Exec(conn, address_,
             "DECLARE feed NO SCROLL CURSOR FOR SELECT id, name, size, hash, aich FROM files ORDER BY id",
             "load");
        index.CatchUp([&](std::int64_t, const IndexRowSink& take) {
            for (;;) {
                const PgResult batch = Exec(
                    conn, address_, "FETCH FORWARD " + std::to_string(kLoadBatch) + " FROM feed", {}, "load");
                TakeRows(batch.get(), take);
                // A short batch is the last one: 45000 files come as 20000, 20000 and 5000. With
                // exactly 40000 a third, empty fetch ends the loop.
                if (PQntuples(batch.get()) < kLoadBatch) {
                    return;
                }
            }
        });
        Exec(conn, address_, "COMMIT", "load");
        return position;
    } catch (...) {
        // Follow keeps a connection that is still alive, so the failed transaction must be ended
        // here or the next BEGIN would fall inside it. The result of the ROLLBACK is only freed;
        // the first error is the one reported.
        PgResult(PQexec(conn, "ROLLBACK"));
        throw;
    }
}

// Brings the index from the last snapshot to the present one. If the last was "100:105:100,102",
// transactions 100 and 102 were still running and those from 105 on had not begun, so their rows
// are fetched once they have committed; 101, 103 and 104 were already seen. The bound on xmin only
// narrows the rows, and the visibility test decides.
PgCatalogStore::PassOutcome PgCatalogStore::Pass(pg_conn* conn, FeedPosition& position) {
    Exec(conn, address_, "SET statement_timeout = 10000", "follow");
    Exec(conn, address_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "follow");
    PgResult where;
    PgResult files;
    PgResult removals;
    const std::string& seen = position.snapshot;
    try {
        where = Exec(conn, address_, kHistorySql, {}, "follow");
        const std::string history = PQgetvalue(where.get(), 0, 0);
        // Transaction ids have meaning only within one history, so this is tested before the old
        // snapshot is used in a query. An xmax that went down, say from 500 to 480, also shows
        // that the index has read past this database's state.
        if (history != position.history || SnapshotXmax(PQgetvalue(where.get(), 0, 1)) < SnapshotXmax(seen)) {
            Exec(conn, address_, "COMMIT", "follow");
            LogServiceLine("catalog: the database is another history than the index's (" + position.history +
                           ", snapshot " + seen + "; now " + history + ", snapshot " +
                           PQgetvalue(where.get(), 0, 1) + "): loading the index again");
            return PassOutcome::OtherHistory;
        }
        // The rows of the transactions that committed since the snapshot last read: those it did not show.
        files =
            Exec(conn, address_,
                 "SELECT id, name, size, hash, aich FROM files WHERE xid >= pg_snapshot_xmin($1::pg_snapshot)"
                 " AND NOT pg_visible_in_snapshot(xid, $1::pg_snapshot) ORDER BY id",
                 {seen}, "follow");
        removals = Exec(conn, address_,
                        "SELECT id FROM removals WHERE xid >= pg_snapshot_xmin($1::pg_snapshot)"
                        " AND NOT pg_visible_in_snapshot(xid, $1::pg_snapshot)",
                        {seen}, "follow");
        Exec(conn, address_, "COMMIT", "follow");
    } catch (...) {
        PgResult(PQexec(conn, "ROLLBACK"));
        throw;
    }
    // The index changes only after both results are in memory and the transaction has ended. A
    // failed query thus leaves index and position as they were, and the next pass asks for the
    // same rows again.
    const std::shared_ptr<SearchIndex> index = Index();
    bool late = false;
    if (PQntuples(files.get()) > 0) {
        index->CatchUp([&](std::int64_t after, const IndexRowSink& take) {
            TakeRows(files.get(), [&](const IndexRow& row) {
                // Only ids above `after` are handed to the index. With `after` at 900, file 901 is
                // taken, while file 850 is left out and marks the pass as late, which makes Follow
                // load a whole new index.
                if (row.id > after) {
                    take(row);
                } else {
                    late = true;
                }
            });
        });
    }
    std::vector<std::int64_t> removed;
    for (int r = 0; r < PQntuples(removals.get()); ++r) {
        removed.push_back(Int(removals.get(), r, 0));
    }
    if (!removed.empty()) {
        index->Remove(removed);
    }
    // This is the snapshot under which the rows above were read. A newer one would skip whatever
    // committed in between.
    position.snapshot = PQgetvalue(where.get(), 0, 1);
    return late ? PassOutcome::Late : PassOutcome::Done;
}

// Body of the follower thread: connect, load once, then run a pass after each pause. It alone
// replaces index_, and the position is local to it, so neither Load nor Pass needs a lock around
// its database work.
void PgCatalogStore::Follow() {
    PgConn conn;
    FeedPosition position; // where the index stands; no snapshot until it is loaded
    const auto stopping = [this] {
        std::lock_guard lock(stateMutex_);
        return stopping_;
    };
    // Ends early at shutdown or when WaitCaughtUp asks for a pass.
    const auto pause = [this](std::chrono::milliseconds length) {
        std::unique_lock lock(stateMutex_);
        stateChanged_.wait_for(lock, length, [this] { return stopping_ || passWanted_; });
    };
    while (!stopping()) {
        if (!conn) {
            try {
                conn = PgConnect(address_, kConnectTimeoutSeconds, false);
            } catch (const ECatalogError& e) {
                MarkUnreachable(e.what());
                pause(kRetryPause);
                continue;
            }
            // Whatever changed while the database was away, the cached replies go.
            generationBase_.fetch_add(1, std::memory_order_acq_rel);
            if (!reachable_.exchange(true)) {
                LogServiceLine("catalog database reachable");
            }
            std::lock_guard lock(stateMutex_);
            stateChanged_.notify_all();
        }
        std::uint64_t pass = 0;
        {
            // The number is taken and the request cleared under one lock. A request that arrives
            // later sets passWanted_ again and waits for a higher number, so it is not answered by
            // this pass.
            std::lock_guard lock(stateMutex_);
            pass = ++passesStarted_;
            passWanted_ = false;
        }
        // Every commit before this moment is in the index once the pass ends well.
        const auto passStarted = std::chrono::steady_clock::now();
        try {
            PassOutcome outcome = PassOutcome::Done;
            // The first load fills the index already in place, since there is no earlier content
            // to go on serving; loaded_ is set only once it is complete.
            if (position.snapshot.empty()) {
                const auto started = std::chrono::steady_clock::now();
                position = Load(conn.get(), *Index());
                loaded_ = true;
                LogServiceLine("ready: " + std::to_string(Index()->Size()) + " files indexed in " +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count()) +
                               " ms");
            } else {
                outcome = Pass(conn.get(), position);
            }
            if (outcome != PassOutcome::Done) {
                // A file committed after files with higher ids (written by something that does not take the
                // files' lock as imports do), or another history (a failover): the index is loaded again
                // beside the one that serves, then takes its place.
                if (outcome == PassOutcome::Late) {
                    LogServiceLine("catalog: files committed out of id order; loading the index again");
                }
                const auto started = std::chrono::steady_clock::now();
                auto fresh = std::make_shared<SearchIndex>();
                FeedPosition again = Load(conn.get(), *fresh);
                const std::size_t files = fresh->Size();
                {
                    // The base grows by the old index's generation plus one, so Generation never
                    // falls back to a number already given out. With base 3 and old generation 7
                    // callers saw 10; after the swap the base is 11, whatever the new index adds.
                    std::lock_guard lock(indexMutex_);
                    generationBase_.fetch_add(index_->Generation() + 1, std::memory_order_acq_rel);
                    index_ = std::move(fresh);
                }
                position = std::move(again);
                LogServiceLine("catalog: index loaded again, " + std::to_string(files) + " files in " +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count()) +
                               " ms");
            }
        } catch (const ECatalogError& e) {
            // A lost connection is dropped and made anew. After any other error the connection is
            // kept and the next round uses it again.
            if (PQstatus(conn.get()) != CONNECTION_OK) {
                MarkUnreachable(e.what());
                conn.reset();
                pause(kRetryPause);
                continue;
            }
            LogServiceLine(std::string("catalog: ") + e.what());
            pause(kRetryPause);
            continue;
        }
        caughtUp_.store(passStarted.time_since_epoch().count(), std::memory_order_relaxed);
        {
            std::lock_guard lock(stateMutex_);
            // A failed pass does not get here, so numbers can be skipped: if pass 7 fails and pass
            // 8 succeeds, a caller waiting for 7 is released by 8.
            passesDone_ = pass;
            stateChanged_.notify_all();
        }
        pause(kFollowPause);
    }
}

FeedFigures PgCatalogStore::Feed() const {
    // One pointer is held for all the index figures, so a swap in between cannot mix two indexes.
    // The counts of rows taken and removed are those of this index object and do not carry over
    // from the one before a reload.
    const auto index = Index();
    FeedFigures figures;
    figures.files = index->Size();
    figures.taken = index->RowsTaken();
    figures.removed = index->RowsRemoved();
    figures.caughtUp = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(caughtUp_.load(std::memory_order_relaxed)));
    return figures;
}

// ---- the query log and the hot words, on the catalog of record

void PgCatalogStore::Log(QueryLogEntry entry) {
    queryLog_.Log(std::move(entry));
}

// Sends the batch as seven parallel arrays, which unnest turns back into rows, so one statement
// carries any number of entries. Being one statement, it stores the entries and their votes
// together or not at all.
void PgCatalogStore::WriteLog(const std::vector<QueryLogEntry>& batch) {
    std::vector<std::string> at, client, text, hits, cutShort, folded, day;
    for (const auto& e : batch) {
        at.push_back(std::to_string(e.at));
        client.push_back(e.client);
        text.push_back(e.text);
        hits.push_back(std::to_string(e.hits));
        cutShort.push_back(e.cutShort ? "true" : "false");
        folded.push_back(e.folded);
        day.push_back(std::to_string(DayOf(e.at)));
    }
    // DISTINCT ON is needed because ON CONFLICT DO UPDATE raises an error when one statement meets
    // the same key twice. Three searches for one keyword by one client on one day give three
    // entries but one vote, with the text of the latest; searches without hits give no vote.
    const std::string sql =
        "WITH e AS (SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::integer[], $5::boolean[],"
        " $6::text[], $7::bigint[]) AS e(at, client, text, hits, cut_short, folded, day)),"
        " i AS (INSERT INTO query_entries(at, client, text, hits, cut_short)"
        "  SELECT at, client, text, hits, cut_short FROM e)"
        // One vote per address, keyword and day; a later search of the same only updates the text shown.
        " INSERT INTO query_votes(folded, client, day, text)"
        " SELECT DISTINCT ON (folded, client, day) folded, client, day, text FROM e"
        "  WHERE hits > 0 AND folded <> '' ORDER BY folded, client, day, at DESC"
        " ON CONFLICT (folded, client, day) DO UPDATE SET text = excluded.text";
    const std::vector<std::string> params = {ArrayLiteral(at),   ArrayLiteral(client),   ArrayLiteral(text),
                                             ArrayLiteral(hits), ArrayLiteral(cutShort), ArrayLiteral(folded),
                                             ArrayLiteral(day)};
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (!writer_ || PQstatus(writer_.get()) != CONNECTION_OK) {
                writer_ = PgConnect(writeAddress_, kConnectTimeoutSeconds, false);
                Exec(writer_.get(), writeAddress_, "SET statement_timeout = 10000", "query log");
            }
            Exec(writer_.get(), writeAddress_, sql, params, "query log");
            return;
        } catch (const ECatalogError&) {
            // Only a lost connection earns the second attempt. An error on a live one is thrown at
            // once, as the same statement would most likely fail again. The connection is given up
            // in both cases.
            const bool lost = !writer_ || PQstatus(writer_.get()) != CONNECTION_OK;
            writer_.reset();
            if (!lost || attempt > 0) {
                throw;
            }
        }
    }
}

std::vector<std::string> PgCatalogStore::Hotwords() const {
    std::lock_guard lock(hotMutex_);
    return hotwords_;
}

void PgCatalogStore::RefreshHotwords() {
    queryLog_.Sync();
    CountHotwords();
}

void PgCatalogStore::CountHotwords() {
    // The counter thread and callers of RefreshHotwords share counter_conn_ and lastPruneDay_, so
    // only one count runs at a time.
    std::lock_guard counting(countMutex_);
    const std::int64_t now = UnixNow();
    const std::int64_t today = DayOf(now);
    // The window includes today: if it were 7 days and today were day 100, it would start at day
    // 94, and days 94 to 100 are seven.
    const std::int64_t since = today - kHotWordWindowDays + 1;
    try {
        if (!counter_conn_ || PQstatus(counter_conn_.get()) != CONNECTION_OK) {
            counter_conn_ = PgConnect(writeAddress_, kConnectTimeoutSeconds, false);
            Exec(counter_conn_.get(), writeAddress_, "SET statement_timeout = 10000", "hot words");
        }
        pg_conn* c = counter_conn_.get();
        // Pruning runs on the first count of each day. The day is noted only after both deletes
        // succeeded, so a failure is tried again at the next count.
        if (today != lastPruneDay_) {
            Exec(c, writeAddress_, "DELETE FROM query_entries WHERE at < $1",
                 {std::to_string(now - std::int64_t{kQueryLogKeepDays} * 86400)}, "query log");
            Exec(c, writeAddress_, "DELETE FROM query_votes WHERE day < $1", {std::to_string(since)},
                 "query log");
            lastPruneDay_ = today;
        }
        // Votes are ranked by count, then by latest day, then by keyword. A client that searches a
        // word on three days adds three votes. Each keyword is shown in the text of its latest
        // day, and the "C" collation settles ties in the same way whatever the database's locale.
        const PgResult top = Exec(
            c, writeAddress_,
            "SELECT (SELECT text FROM query_votes l WHERE l.folded = g.folded AND l.day >= $1"
            "        ORDER BY l.day DESC, l.text COLLATE \"C\" LIMIT 1)"
            " FROM (SELECT folded, count(*) AS n, max(day) AS last FROM query_votes"
            "       WHERE day >= $1 AND char_length(text) <= $3 GROUP BY folded) g"
            " ORDER BY n DESC, last DESC, folded COLLATE \"C\" LIMIT $2",
            {std::to_string(since), std::to_string(config_.hotwordCount), std::to_string(kMaxHotwordChars)},
            "hot words");
        std::vector<std::string> words;
        for (int r = 0; r < PQntuples(top.get()); ++r) {
            words.emplace_back(PQgetvalue(top.get(), r, 0));
        }
        // Held only for the exchange of the list, so Hotwords does not wait for the query.
        std::lock_guard lock(hotMutex_);
        hotwords_ = std::move(words);
    } catch (const ECatalogError& e) {
        // The error ends here: the previous words stay in place, callers of RefreshHotwords get no
        // exception, and the next count opens a new connection.
        counter_conn_.reset();
        LogServiceLine(std::string("hot words: ") + e.what());
    }
}

} // namespace qarn
