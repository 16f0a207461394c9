#pragma once

#include "QueryLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn {

// The hot words, counted from the query log's votes by a thread of its own every `refresh` and served from
// memory. A keyword's votes are the client addresses that searched for it (folded) and found something,
// each counted once a day, over the last kWindowDays days. The same thread prunes the log: entries older
// than kKeepDays days, votes older than the window.
class HotWords final {
public:
    static constexpr int kWindowDays = kHotWordWindowDays;
    static constexpr int kKeepDays = kQueryLogKeepDays;

    HotWords(const std::filesystem::path& queryLog, int count, std::chrono::seconds refresh);
    ~HotWords();
    HotWords(const HotWords&) = delete;
    HotWords& operator=(const HotWords&) = delete;

    // The hot words of the last count, most voted first; empty before the first count.
    std::vector<std::string> Current() const;
    // Counts again now, on the caller's thread.
    void RefreshNow();

private:
    void Run();

    QueryLog log_;
    const int count_;
    const std::chrono::seconds refresh_;
    std::mutex logMutex_; // the log's connection, shared by the thread and RefreshNow
    std::int64_t lastPruneDay_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> current_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qarn
