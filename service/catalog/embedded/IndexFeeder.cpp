/*
 * Feeds the catalog's commits into the search index on one background thread. Run opens a Catalog
 * of its own, calls Pass, counts the pass and sleeps until the poll time is over or a caller asks
 * for a pass. mutex_ guards the pass counters and stopping_, while ready_ and lastPass_ are
 * atomics that can be read without it.
 */
#include "IndexFeeder.h"

#include "ServiceLog.h"

namespace qarn {

// thread_ is declared last in the class, so the other members are initialized before Run starts
// using them.
IndexFeeder::IndexFeeder(CatalogPool& catalogs, std::chrono::milliseconds poll)
    : catalogs_(catalogs), index_(catalogs.Index()), poll_(poll), thread_([this] { Run(); }) {}

IndexFeeder::~IndexFeeder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool IndexFeeder::WaitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return passed_.wait_for(lock, timeout, [this] { return Ready(); });
}

bool IndexFeeder::WaitCaughtUp(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A pass that already started may have missed the latest commit: wait for the one after it.
    const std::uint64_t target = passesDone_ + 2;
    // With passesDone_ = 5 the target is 7: pass 6 may be under way already, but pass 7 starts
    // after this call. A count above zero keeps Run from sleeping between the two.
    ++passesAsked_;
    wake_.notify_all();
    const bool done = passed_.wait_for(lock, timeout, [&] { return passesDone_ >= target || stopping_; });
    --passesAsked_;
    return done && passesDone_ >= target;
}

void IndexFeeder::Pass(Catalog& catalog) {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t version = catalog.DataVersion();
    if (version == dataVersion_) {
        lastPass_.store(started.time_since_epoch().count(), std::memory_order_relaxed);
        return;
    }
    // The removals are read first: a file removed while the new files are read is then either not read or
    // removed by the next pass.
    Catalog::Removals removals = catalog.RemovedSince(lastRemoval_);
    CatchUpIndex(*index_, catalog.Handle());
    if (!removals.ids.empty()) {
        index_->Remove(removals.ids);
    }
    // Moved on only after the index calls returned, so a pass that throws is repeated from the
    // same point.
    lastRemoval_ = removals.last;
    dataVersion_ = version;
    // The start of the pass is stored, not its end, because a commit made while it ran may not be
    // in the index.
    lastPass_.store(started.time_since_epoch().count(), std::memory_order_relaxed);
}

void IndexFeeder::Run() {
    std::unique_ptr<Catalog> catalog;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        try {
            if (!catalog) {
                catalog = std::make_unique<Catalog>(catalogs_.Path());
            }
            Pass(*catalog);
            if (!Ready()) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
                LogServiceLine("ready: " + std::to_string(index_->Size()) + " files indexed in " +
                               std::to_string(ms) + " ms");
            }
            ready_.store(true, std::memory_order_release);
        } catch (const std::exception& e) {
            LogServiceLine(std::string("index: ") + e.what());
            catalog.reset(); // opened again on the next pass
        }
        // ready_ is set before this lock is taken, so a WaitReady caller either sees it or is
        // already waiting when the notification comes.
        std::unique_lock lock(mutex_);
        ++passesDone_;
        passed_.notify_all();
        if (stopping_) {
            return;
        }
        wake_.wait_for(lock, poll_, [this] { return stopping_ || passesAsked_ > 0; });
        if (stopping_) {
            return;
        }
    }
}

} // namespace qarn
