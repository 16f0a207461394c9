// The query log's writer when its writes fail (the database gone, a failover): searches do not wait, the
// entries are kept (at most kMaxKept, the oldest dropped first) and written once a write succeeds again.

#include "QueryLogWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A log whose writes fail while `down` is set, and which records what it wrote.
struct FlakyLog {
    std::atomic<bool> down{false};
    std::atomic<int> failures{0};
    std::mutex mutex;
    std::vector<std::string> written;

    QueryLogWriter::Write Writer() {
        return [this](const std::vector<QueryLogEntry>& batch) {
            if (down) {
                ++failures;
                throw ECatalogError("database unreachable");
            }
            std::lock_guard lock(mutex);
            for (const auto& entry : batch) {
                written.push_back(entry.text);
            }
        };
    }
    std::vector<std::string> Written() {
        std::lock_guard lock(mutex);
        return written;
    }
};

QueryLogEntry Entry(const std::string& text) {
    QueryLogEntry entry;
    entry.text = text;
    return entry;
}

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(QueryLogWriterTest, EntriesOfAnOutageWaitAndAreWrittenWhenTheDatabaseAnswers) {
    FlakyLog log;
    QueryLogWriter writer(log.Writer());
    writer.Log(Entry("before"));
    EXPECT_EQ(log.Written(), std::vector<std::string>{"before"});

    log.down = true;
    writer.Log(Entry("first")); // waits at most kMaxWait for the failed write
    ASSERT_TRUE(Within(2s, [&] { return log.failures > 0; }));
    const auto started = Clock::now();
    for (int i = 0; i < 5; ++i) {
        writer.Log(Entry("during " + std::to_string(i)));
    }
    EXPECT_LT(Clock::now() - started, 200ms);                  // searches do not wait for a log that fails
    ASSERT_TRUE(Within(3s, [&] { return log.failures > 1; })); // tried again
    EXPECT_EQ(log.Written().size(), 1u);

    log.down = false;
    ASSERT_TRUE(Within(3s, [&] { return log.Written().size() == 7; }));
    EXPECT_EQ(log.Written(), (std::vector<std::string>{"before", "first", "during 0", "during 1", "during 2",
                                                       "during 3", "during 4"}));
    // Written again: a search waits for its commit as before.
    writer.Log(Entry("after"));
    EXPECT_EQ(log.Written().back(), "after");
    EXPECT_EQ(writer.Dropped(), 0u);
}

TEST(QueryLogWriterTest, BeyondItsBoundTheOldestWaitingEntriesAreDroppedAndCounted) {
    FlakyLog log;
    log.down = true;
    {
        QueryLogWriter writer(log.Writer());
        writer.Log(Entry("oldest"));
        ASSERT_TRUE(Within(2s, [&] { return log.failures > 0; }));
        const std::size_t more = QueryLogWriter::kMaxKept + 4;
        for (std::size_t i = 0; i < more; ++i) {
            writer.Log(Entry(std::to_string(i)));
        }
        ASSERT_TRUE(Within(5s, [&] { return writer.Dropped() == 5; }));
        log.down = false;
        ASSERT_TRUE(Within(5s, [&] { return log.Written().size() == QueryLogWriter::kMaxKept; }));
        const auto written = log.Written();
        EXPECT_EQ(written.front(), "4"); // "oldest" and 0..3 were dropped
        EXPECT_EQ(written.back(), std::to_string(more - 1));
    }
}

TEST(QueryLogWriterTest, StoppingWhileTheDatabaseIsAwayEndsAfterOneLastTry) {
    FlakyLog log;
    log.down = true;
    const auto started = Clock::now();
    {
        QueryLogWriter writer(log.Writer());
        writer.Log(Entry("lost"));
    }
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(log.Written().empty());
}

} // namespace
} // namespace qarn
