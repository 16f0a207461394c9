/*
 * Shares a fixed set of worker threads fairly between keys. Submit files a job under its key, and
 * OfferTurn lists the key in turns_ once it may run one. A worker in Work takes the front key,
 * runs a single job of it with the mutex free, and offers the key again. The same mutex guards the
 * key states, the turns, the counters and the tickets' stages.
 */
#include "FairQueue.h"

#include <algorithm>

namespace qarn {

class FairQueue::Ticket {
public:
    // A ticket leaves Waiting once, for Running or Withdrawn, and does not come back. The stage
    // changes under the mutex, so a worker and Withdraw cannot both claim the same job.
    enum class Stage { Waiting, Running, Withdrawn };

    Ticket(std::string key, std::function<void()> job) : key(std::move(key)), job(std::move(job)) {}

    const std::string key;
    std::function<void()> job;
    Stage stage = Stage::Waiting; // guarded by the queue's mutex
};

FairQueue::FairQueue(Limits limits) : limits_(limits) {
    // A limit of 0 counts as 1 here and for the per-key limits, so that a submitted job can run.
    const std::size_t workers = std::max<std::size_t>(limits_.workers, 1);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

FairQueue::~FairQueue() {
    Shutdown();
}

std::shared_ptr<FairQueue::Ticket> FairQueue::Submit(const std::string& key, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return nullptr;
    }
    KeyState& state = keys_[key];
    if (state.waiting.size() >= std::max<std::size_t>(limits_.waitingPerKey, 1)) {
        if (state.waiting.empty() && state.running == 0) {
            keys_.erase(key);
        }
        return nullptr;
    }
    auto ticket = std::make_shared<Ticket>(key, std::move(job));
    state.waiting.push_back(ticket);
    ++waiting_;
    OfferTurn(key, state);
    return ticket;
}

bool FairQueue::Withdraw(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mutex_);
    if (ticket == nullptr || ticket->stage != Ticket::Stage::Waiting) {
        return false;
    }
    ticket->stage = Ticket::Stage::Withdrawn;
    const auto found = keys_.find(ticket->key);
    if (found != keys_.end()) {
        auto& waiting = found->second.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), ticket), waiting.end());
        --waiting_;
        // A key left in turns_ with nothing waiting is passed over by the workers.
    }
    ticket->job = nullptr;
    return true;
}

// inTurn keeps a key from being listed twice. With runningPerKey 2, jobs A1, A2, A3 and then B1
// give the turns A, B; taking A1 lists A again behind B, so B1 starts before A2. A3 is offered
// only when A1 or A2 ends.
void FairQueue::OfferTurn(const std::string& key, KeyState& state) {
    if (!state.inTurn && !state.waiting.empty() &&
        state.running < std::max<std::size_t>(limits_.runningPerKey, 1)) {
        state.inTurn = true;
        turns_.push_back(key);
        wake_.notify_one();
    }
}

void FairQueue::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) {
            return;
        }
        const std::string key = std::move(turns_.front());
        turns_.pop_front();
        const auto found = keys_.find(key);
        if (found == keys_.end()) {
            continue;
        }
        KeyState& state = found->second;
        state.inTurn = false;
        if (state.waiting.empty()) {
            // Withdraw can empty a key that is still listed; with nothing running either, its
            // entry is dropped here.
            if (state.running == 0) {
                keys_.erase(found);
            }
            continue;
        }
        std::shared_ptr<Ticket> ticket = std::move(state.waiting.front());
        state.waiting.pop_front();
        --waiting_;
        ticket->stage = Ticket::Stage::Running;
        ++state.running;
        ++running_;
        // The key's next job goes behind the other keys' turns.
        OfferTurn(key, state);
        // Moved out because the submitter may hold the ticket long after the run, and what the job
        // captured should not live that long.
        std::function<void()> job = std::move(ticket->job);
        lock.unlock();
        job();
        // Frees the captures before the mutex is taken again, so their destructors neither hold up
        // the queue nor deadlock by calling into it.
        job = nullptr;
        lock.lock();
        --running_;
        const auto after = keys_.find(key);
        if (after != keys_.end()) {
            --after->second.running;
            // A key still listed in turns_ keeps its entry: erasing it would lose inTurn, and the
            // next Submit would list the key a second time.
            if (after->second.running == 0 && after->second.waiting.empty() && !after->second.inTurn) {
                keys_.erase(after);
            } else {
                OfferTurn(key, after->second);
            }
        }
    }
}

void FairQueue::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty()) {
            return;
        }
        stopping_ = true;
        // The mutex must be free before the joins, since a worker needs it to finish its job's
        // bookkeeping and see stopping_. A job must not call Shutdown itself: its thread would
        // join itself.
        wake_.notify_all();
    }
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workers_.clear();
    std::lock_guard lock(mutex_);
    for (auto& [key, state] : keys_) {
        for (auto& ticket : state.waiting) {
            ticket->stage = Ticket::Stage::Withdrawn;
            ticket->job = nullptr;
        }
    }
    keys_.clear();
    turns_.clear();
    waiting_ = 0;
}

std::size_t FairQueue::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t FairQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace qarn
