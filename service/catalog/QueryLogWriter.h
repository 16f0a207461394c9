#pragma once

#include "CatalogTypes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn {

// Writes searches to a query log from one thread of its own, all the searches that arrived meanwhile in
// one transaction, so that concurrent searches do not queue on the log's writer and one commit serves many
// searches. A search waits for its entry's commit (a millisecond or two) before it is answered, so a service
// killed at any moment has logged every search it answered. Should the log stall, a search waits at most
// kMaxWait and is answered anyway, its entry written when the log allows. A write that fails (the database
// gone, a failover) keeps its entries, at most kMaxKept, and is tried again every kRetryPause; meanwhile
// searches do not wait for it. Entries beyond kMaxKept are dropped, the oldest first, and counted.
class QueryLogWriter final {
public:
    static constexpr std::chrono::milliseconds kMaxWait{1000};
    static constexpr std::chrono::milliseconds kRetryPause{1000};
    static constexpr std::size_t kMaxKept = 100000;

    // Writes one batch of entries in one transaction, on the writer's thread; raises ECatalogError when it
    // cannot.
    using Write = std::function<void(const std::vector<QueryLogEntry>& batch)>;

    explicit QueryLogWriter(Write write);
    // Writes what is still waiting, then stops.
    ~QueryLogWriter();
    QueryLogWriter(const QueryLogWriter&) = delete;
    QueryLogWriter& operator=(const QueryLogWriter&) = delete;

    // Queues the entry and waits for its commit, at most kMaxWait.
    void Log(QueryLogEntry entry);
    // Waits (at most kMaxWait) until every entry queued so far is committed.
    void Sync();
    // Entries dropped since the start: kept past kMaxKept while writes failed.
    std::uint64_t Dropped() const;

private:
    void WaitWritten(std::uint64_t upTo);
    void Run();

    Write write_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::vector<QueryLogEntry> pending_;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;          // entries committed, or kept for a later try after a failed write
    std::vector<QueryLogEntry> kept_; // of failed writes, oldest first
    bool failing_ = false;            // the last write failed: searches do not wait
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qarn
