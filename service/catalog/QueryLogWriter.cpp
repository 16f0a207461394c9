/*
 * Gathers searches from many threads into batches that one thread writes. Each entry gets its
 * number from queued_, and its caller waits until done_ reaches that number, a write has failed or
 * the wait times out. The mutex guards the queue and the counters but is let go during the write,
 * so that new entries can queue meanwhile and form the next batch.
 */
#include "QueryLogWriter.h"

#include "ServiceLog.h"

#include <iterator>
#include <string>

namespace qarn {

// thread_ is the last member declared, so the fields that Run uses exist before it starts.
QueryLogWriter::QueryLogWriter(Write write) : write_(std::move(write)), thread_([this] { Run(); }) {}

QueryLogWriter::~QueryLogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void QueryLogWriter::Log(QueryLogEntry entry) {
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(entry));
        mine = ++queued_;
    }
    work_.notify_one();
    WaitWritten(mine);
}

std::uint64_t QueryLogWriter::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void QueryLogWriter::Sync() {
    std::uint64_t upTo = 0;
    {
        std::lock_guard lock(mutex_);
        upTo = queued_;
    }
    WaitWritten(upTo);
}

void QueryLogWriter::WaitWritten(std::uint64_t upTo) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported to the caller; the entry stays queued.
    written_.wait_for(lock, kMaxWait, [this, upTo] { return done_ >= upTo || failing_; });
}

void QueryLogWriter::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // New entries do not cut the pause short, as its predicate looks at stopping_ alone.
        if (failing_) {
            // Tried again after a pause, or at once when stopping (one last time).
            work_.wait_for(lock, kRetryPause, [this] { return stopping_; });
        } else {
            work_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        }
        if (pending_.empty() && kept_.empty()) {
            return; // stopping, and nothing left
        }
        std::vector<QueryLogEntry> batch;
        // Kept entries go in first, so the batch runs from oldest to newest and the trim below
        // takes the oldest.
        batch.swap(kept_);
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
        pending_.clear();
        // Read together with the batch: entries queued during the write get higher numbers and
        // wait for the next one.
        const std::uint64_t upTo = queued_;
        const bool wasFailing = failing_;
        const bool last = stopping_;
        lock.unlock();
        std::string failure;
        try {
            write_(batch);
            if (wasFailing) {
                LogServiceLine("query log: written again, " + std::to_string(batch.size()) +
                               " searches that waited");
            }
        } catch (const ECatalogError& e) {
            failure = e.what();
        }
        lock.lock();
        if (!failure.empty()) {
            if (!wasFailing) {
                LogServiceLine("query log: cannot write (" + failure + "); its entries wait, at most " +
                               std::to_string(kMaxKept));
            }
            // After the last try nothing is kept and failing_ becomes false, so the loop can reach
            // its return.
            if (last) {
                LogServiceLine("query log: " + std::to_string(batch.size()) + " searches not written");
                batch.clear();
            }
            // With 100250 entries, the first 250 go.
            if (batch.size() > kMaxKept) {
                const std::size_t over = batch.size() - kMaxKept;
                batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(over));
                dropped_ += over;
                LogServiceLine("query log: " + std::to_string(over) + " waiting searches dropped (" +
                               std::to_string(dropped_) + " since the start)");
            }
            kept_ = std::move(batch);
            failing_ = !last;
        } else {
            failing_ = false;
        }
        done_ = upTo;
        // The searches woken take the lock at once: it is let go first, or each would wake only to wait
        // for it again.
        lock.unlock();
        written_.notify_all();
        lock.lock();
    }
}

} // namespace qarn
