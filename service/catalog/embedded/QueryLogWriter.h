#pragma once

#include "QueryLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn {

// Writes searches to the query log from one thread of its own, all the searches that arrived meanwhile in
// one transaction, so that concurrent searches do not queue on the log's single writer lock. A search
// waits for its entry's commit (a millisecond or two) before it is answered, so a service killed at any
// moment has logged every search it answered. The log has a file of its own, so imports never hold it up;
// should the disk stall, a search waits at most kMaxWait and is answered anyway, its entry written when
// the disk allows (or given up, with a line in the log, after the busy timeout of 10 s).
class QueryLogWriter final {
public:
    static constexpr std::chrono::milliseconds kMaxWait{1000};

    explicit QueryLogWriter(const std::filesystem::path& path);
    // Writes what is still waiting, then stops.
    ~QueryLogWriter();
    QueryLogWriter(const QueryLogWriter&) = delete;
    QueryLogWriter& operator=(const QueryLogWriter&) = delete;

    // Queues the entry and waits for its commit, at most kMaxWait.
    void Log(QueryLog::Entry entry);
    // Waits (at most kMaxWait) until every entry queued so far is committed.
    void Sync();

private:
    void WaitWritten(std::uint64_t upTo);
    void Run();

    QueryLog log_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::vector<QueryLog::Entry> pending_;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0; // entries committed, or given up after a failed write (which is logged)
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qarn
