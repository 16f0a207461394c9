#pragma once

#include "Catalog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn {

// Writes searches to the query log from one thread of its own, all the searches that arrived meanwhile in
// one transaction, so that concurrent searches do not queue on the database's single writer lock. A search
// waits for its entry's commit (a millisecond or two) before it is answered, so a service killed at any
// moment has logged every search it answered. While another process holds the database's writer lock (an
// import), a search waits at most kMaxWait and is answered anyway; its entry is written once the lock is
// free, or given up (with a line in the log) when the lock stays taken past the catalog's busy timeout (10
// s).
class QueryLogWriter final {
public:
    static constexpr std::chrono::milliseconds kMaxWait{1000};

    explicit QueryLogWriter(CatalogPool& catalogs);
    // Writes what is still waiting, then stops.
    ~QueryLogWriter();
    QueryLogWriter(const QueryLogWriter&) = delete;
    QueryLogWriter& operator=(const QueryLogWriter&) = delete;

    // Queues the entry and waits for its commit, at most kMaxWait.
    void Log(Catalog::LoggedQuery query);
    // Waits (at most kMaxWait) until every entry queued so far is committed.
    void Sync();

private:
    void WaitWritten(std::uint64_t upTo);
    void Run();

    CatalogPool& catalogs_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::vector<Catalog::LoggedQuery> pending_;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0; // entries committed, or given up after a failed write (which is logged)
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qarn
