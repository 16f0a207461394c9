#pragma once

#include "CatalogStore.h"
#include "PgConnection.h"
#include "ServiceConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qarn {

// The serving side: a pool of connections, searches as SQL with the time budget as statement timeout, the
// query log written by each search, hot words counted by a thread, and a listening connection that follows
// the catalog's changes and tells whether the database answers.
class PgCatalogStore final : public CatalogStore {
public:
    explicit PgCatalogStore(const ServiceConfig& config);
    ~PgCatalogStore() override;

    State CurrentState() const override;
    bool WaitReady(std::chrono::milliseconds timeout) override;
    bool WaitCaughtUp(std::chrono::milliseconds timeout) override;
    std::uint64_t Generation() const override { return generation_.load(std::memory_order_acquire); }
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) override;
    std::vector<CatalogHit> FilesWithHash(const std::string& hash) override;
    void Log(QueryLogEntry entry) override;
    std::vector<std::string> Hotwords() const override;
    void RefreshHotwords() override;

private:
    struct Idle {
        PgConn conn;
        std::uint64_t epoch = 0;
    };
    class Lease;

    Lease Acquire();
    // The settings of a connection that serves searches.
    void PrepareServing(pg_conn* conn);
    PgResult Run(const std::string& sql, const std::vector<std::string>& params, const char* what,
                 int timeoutMs);
    void Listen();
    void CountHotwords();
    void MarkUnreachable(const std::string& why);
    // The keys file_grams does not list, of a catalog that lists short ASCII keys; null when it lists none.
    std::shared_ptr<const std::unordered_set<std::string>> Listing();

    PgAddress address_;
    ServiceConfig config_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> reachable_{true};

    std::mutex poolMutex_;
    std::vector<Idle> idle_;
    std::uint64_t epoch_ = 0; // connections of an older epoch predate a lost database and are dropped

    // The short ASCII keys file_grams lists (see PgCatalog), as of the catalog generation read.
    std::mutex listingMutex_;
    std::uint64_t listingGeneration_ = 0;
    std::shared_ptr<const std::unordered_set<std::string>> scanned_; // none: no listing

    std::mutex countMutex_; // one count at a time (the thread's and RefreshHotwords)
    std::int64_t lastPruneDay_ = -1;
    mutable std::mutex hotMutex_;
    std::vector<std::string> hotwords_;

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool stopping_ = false;
    std::thread listener_;
    std::thread counter_;
};

} // namespace qarn
