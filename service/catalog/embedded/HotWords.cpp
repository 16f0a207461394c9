/*
 * Counts the most voted keywords from the query log on a background thread and serves the last
 * result from memory. Run calls RefreshNow in a loop, which replaces current_ for Current to copy.
 * logMutex_ guards the log's connection and lastPruneDay_; mutex_ guards current_ and stopping_
 * and is never held during a count, so readers do not wait for SQLite.
 */
#include "HotWords.h"

#include "ServiceLog.h"

namespace qarn {

namespace {

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

HotWords::HotWords(const std::filesystem::path& queryLog, int count, std::chrono::seconds refresh)
    : log_(queryLog), count_(count), refresh_(refresh) {
    if (count_ > 0) {
        thread_ = std::thread([this] { Run(); });
    }
}

HotWords::~HotWords() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<std::string> HotWords::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void HotWords::RefreshNow() {
    if (count_ <= 0) {
        return;
    }
    std::vector<std::string> top;
    {
        std::lock_guard lock(logMutex_);
        const std::int64_t now = UnixNow();
        const std::int64_t today = DayOf(now);
        if (today != lastPruneDay_) {
            // The window includes today: if kWindowDays were 7, today = 100 would keep and count
            // days 94 to 100.
            log_.Prune(now - std::int64_t{kKeepDays} * 86400, today - kWindowDays + 1);
            // Reached only when Prune succeeded, so a failed prune is tried again at the next
            // refresh.
            lastPruneDay_ = today;
        }
        top = log_.TopTexts(today - kWindowDays + 1, count_);
    }
    std::lock_guard lock(mutex_);
    current_ = std::move(top);
}

void HotWords::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            RefreshNow();
        } catch (const std::exception& e) {
            LogServiceLine(std::string("hot words: ") + e.what());
        }
        lock.lock();
        wake_.wait_for(lock, refresh_, [this] { return stopping_; });
    }
}

} // namespace qarn
