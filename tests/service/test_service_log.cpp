// The service log's throttle: lines a client can make come in floods are written up to a burst a window,
// and the others counted.

#include "ServiceLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ThrottledLogTest, WritesABurstAWindowAndCountsTheRest) {
    std::vector<std::string> written;
    ThrottledLog log("refusals", 3, 1s, [&written](std::string_view line) { written.emplace_back(line); });
    const auto t0 = ThrottledLog::Clock::time_point{} + 100s;
    for (int i = 0; i < 10; ++i) {
        log.Line("404 /" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    }
    EXPECT_THAT(written, ElementsAre("404 /0", "404 /1", "404 /2"));
    log.FlushDue(t0 + 500ms); // the window has not passed
    EXPECT_EQ(written.size(), 3u);
    log.FlushDue(t0 + 1s);
    EXPECT_EQ(written.back(), "7 more lines of refusals left out");
    log.FlushDue(t0 + 3s); // nothing more to count
    EXPECT_EQ(written.size(), 4u);
    // A new window writes again; its leftovers are counted with its next line after it.
    log.Line("a", t0 + 5s);
    log.Line("b", t0 + 5s);
    log.Line("c", t0 + 5s);
    log.Line("d", t0 + 5s);
    log.Line("e", t0 + 7s);
    EXPECT_THAT(written, ElementsAre("404 /0", "404 /1", "404 /2", "7 more lines of refusals left out", "a",
                                     "b", "c", "1 more lines of refusals left out", "e"));
}

TEST(ThrottledLogTest, AQuietLogWritesEveryLine) {
    std::vector<std::string> written;
    ThrottledLog log("x", 1, 60s, [&written](std::string_view line) { written.emplace_back(line); });
    const auto t0 = ThrottledLog::Clock::time_point{} + 100s;
    log.Line("first", t0);
    log.Line("second", t0 + 61s);
    log.Line("third", t0 + 122s);
    EXPECT_THAT(written, ElementsAre("first", "second", "third"));
}

} // namespace
} // namespace qarn
