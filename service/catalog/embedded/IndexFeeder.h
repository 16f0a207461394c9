#pragma once

#include "Catalog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace qarn {

// Keeps a service's search index in step with its catalog from a thread of its own: it first takes in
// every file (the service is ready once that is done), then looks for commits of other connections every
// `poll` and takes in new files and removals. Searches never wait for it; new and removed files show in
// searches within about `poll` of their commit (plus the time to read them).
class IndexFeeder final {
public:
    static constexpr std::chrono::milliseconds kDefaultPoll{100};

    explicit IndexFeeder(CatalogPool& catalogs, std::chrono::milliseconds poll = kDefaultPoll);
    ~IndexFeeder();
    IndexFeeder(const IndexFeeder&) = delete;
    IndexFeeder& operator=(const IndexFeeder&) = delete;

    // True once the index holds every file the catalog had at the start.
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    // Waits at most `timeout` for Ready.
    bool WaitReady(std::chrono::milliseconds timeout);
    // Returns once every change committed before the call is in the index (or `timeout` passed).
    bool WaitCaughtUp(std::chrono::milliseconds timeout);
    // When a pass last ended with every commit taken in (the clock's epoch: none yet).
    std::chrono::steady_clock::time_point LastPass() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastPass_.load(std::memory_order_relaxed)));
    }

private:
    void Run();
    // One pass: new files and removals since the last pass.
    void Pass(Catalog& catalog);

    CatalogPool& catalogs_;
    std::shared_ptr<SearchIndex> index_;
    std::chrono::milliseconds poll_;
    std::atomic<bool> ready_{false};
    std::atomic<std::chrono::steady_clock::rep> lastPass_{0};
    std::int64_t lastRemoval_ = 0;
    std::int64_t dataVersion_ = -1;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable passed_;
    std::uint64_t passesAsked_ = 0; // passes callers wait for
    std::uint64_t passesDone_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qarn
