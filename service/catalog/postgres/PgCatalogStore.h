#pragma once

#include "CatalogStore.h"
#include "PgConnection.h"
#include "QueryLogWriter.h"
#include "ServiceConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn {

class SearchIndex;

// The serving side: the service's own index, loaded from the catalog it follows (`db`, a primary or a
// streaming standby) and kept in step with it by a thread that reads, every kFollowPause, the files and
// removals of the transactions committed since the snapshot it last read. The query log and its votes are
// written, many searches to a commit, to the catalog of record (`db_write`, else `db`), where a thread counts
// the hot words. While the followed database does not answer, searches are answered from the index for
// max_staleness_seconds (State::Stale), then refused at once; the query log's entries wait meanwhile.
class PgCatalogStore final : public CatalogStore {
public:
    explicit PgCatalogStore(const ServiceConfig& config);
    ~PgCatalogStore() override;

    State CurrentState() const override;
    bool WaitReady(std::chrono::milliseconds timeout) override;
    bool WaitCaughtUp(std::chrono::milliseconds timeout) override;
    std::uint64_t Generation() const override;
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) override;
    std::vector<CatalogHit> FilesWithHash(const std::string& hash) override;
    void Log(QueryLogEntry entry) override;
    std::vector<std::string> Hotwords() const override;
    void RefreshHotwords() override;
    FeedFigures Feed() const override;

private:
    struct Idle {
        PgConn conn;
        std::uint64_t epoch = 0;
    };
    class Lease;

    Lease Acquire();
    PgResult Run(const std::string& sql, const std::vector<std::string>& params, const char* what,
                 int timeoutMs);
    std::shared_ptr<SearchIndex> Index() const;
    // Where the index stands in the database's history: the snapshot it holds the catalog of, and the
    // database's history (its system identifier and timeline). A promoted standby, a restored backup or
    // another cluster is another history: ids of transactions the index holds may be handed out again there,
    // and commits the index holds may never have reached it.
    struct FeedPosition {
        std::string snapshot;
        std::string history;
    };
    enum class PassOutcome {
        Done,
        Late,         // a file came that the index cannot take (an id below those it holds)
        OtherHistory, // the database is another history than the index's, or its snapshot is older
    };
    // Loads every file into `index` in one snapshot of the catalog, and returns where that leaves it.
    FeedPosition Load(pg_conn* conn, SearchIndex& index);
    // Takes in what was committed since `position`, which then moves on. Late or OtherHistory: nothing was
    // taken in, and the index must be loaded again.
    PassOutcome Pass(pg_conn* conn, FeedPosition& position);
    void Follow();
    void WriteLog(const std::vector<QueryLogEntry>& batch);
    void CountHotwords();
    void MarkUnreachable(const std::string& why);

    PgAddress address_;
    PgAddress writeAddress_;
    ServiceConfig config_;
    std::atomic<bool> reachable_{true};
    // Since when the followed database has not answered (steady clock ticks), while it does not.
    std::atomic<std::chrono::steady_clock::rep> unreachableSince_{0};
    std::atomic<bool> loaded_{false};
    std::atomic<std::chrono::steady_clock::rep> caughtUp_{0}; // when the last pass began that ended well

    mutable std::mutex indexMutex_; // held only to read or replace index_
    std::shared_ptr<SearchIndex> index_;
    // Added to the index's generation, so that the generation changes when the database comes back or the
    // index is replaced.
    std::atomic<std::uint64_t> generationBase_{1};

    std::mutex poolMutex_;
    std::vector<Idle> idle_;
    std::uint64_t epoch_ = 0; // connections of an older epoch predate a lost database and are dropped

    PgConn writer_; // the query log's, used by its writer's thread only
    QueryLogWriter queryLog_;

    std::mutex countMutex_; // one count at a time (the thread's and RefreshHotwords)
    PgConn counter_conn_;
    std::int64_t lastPruneDay_ = -1;
    mutable std::mutex hotMutex_;
    std::vector<std::string> hotwords_;

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool stopping_ = false;
    std::uint64_t passesStarted_ = 0;
    std::uint64_t passesDone_ = 0;
    bool passWanted_ = false;
    std::thread follower_;
    std::thread counter_;
};

} // namespace qarn
