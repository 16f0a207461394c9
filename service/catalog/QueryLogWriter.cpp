#include "QueryLogWriter.h"

#include "ServiceLog.h"

#include <string>

namespace qarn {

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
    written_.wait_for(lock, kMaxWait, [this, upTo] { return done_ >= upTo; });
}

void QueryLogWriter::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        if (pending_.empty()) {
            return; // stopping, and nothing left
        }
        std::vector<QueryLogEntry> batch;
        batch.swap(pending_);
        const std::uint64_t upTo = queued_;
        lock.unlock();
        try {
            write_(batch);
        } catch (const ECatalogError& e) {
            LogServiceLine("query log: " + std::to_string(batch.size()) +
                           " searches not written: " + e.what());
        }
        lock.lock();
        done_ = upTo;
        // The searches woken take the lock at once: it is let go first, or each would wake only to wait
        // for it again.
        lock.unlock();
        written_.notify_all();
        lock.lock();
    }
}

} // namespace qarn
