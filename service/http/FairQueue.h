#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qarn {

// Runs jobs on a fixed set of workers, shared between keys (the service's client addresses): a key has at
// most `runningPerKey` jobs running at once and its further jobs wait; free workers take the waiting keys in
// turn, so a key with many jobs waiting does not delay a key that has one. A key may keep at most
// `waitingPerKey` jobs waiting; Submit refuses more.
class FairQueue final {
public:
    struct Limits {
        std::size_t workers = 32;
        std::size_t runningPerKey = 2;
        std::size_t waitingPerKey = 64;
    };

    class Ticket; // one job's place in the queue

    explicit FairQueue(Limits limits);
    // Shutdown.
    ~FairQueue();
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;

    // Null when the key already has waitingPerKey jobs waiting (or the queue is shut down): the job is not
    // taken.
    std::shared_ptr<Ticket> Submit(const std::string& key, std::function<void()> job);
    // Takes a job out of the queue if it has not started; true when it will never run.
    bool Withdraw(const std::shared_ptr<Ticket>& ticket);
    // Lets the running jobs end, drops those waiting (unrun) and joins the workers.
    void Shutdown();

    // Jobs running and waiting now, for the service's metrics.
    std::size_t Running() const;
    std::size_t Waiting() const;

private:
    struct KeyState {
        std::deque<std::shared_ptr<Ticket>> waiting;
        std::size_t running = 0;
        bool inTurn = false; // listed in turns_
    };

    void Work();
    // With the mutex held: lists the key for a worker when it has a job waiting and room to run it.
    void OfferTurn(const std::string& key, KeyState& state);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, KeyState> keys_;
    std::deque<std::string> turns_; // keys whose next job may start, in turn
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace qarn
