#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qarn {

// One line on stderr, written in one piece so that lines of concurrent requests never interleave.
void LogServiceLine(std::string_view line);

// The first `max` bytes of `text` with those outside printable ASCII (and "%") as %XX.
std::string PrintableAscii(std::string_view text, std::size_t max);

// A request path fit for the log: PrintableAscii of its first 200 bytes, "..." when it was longer.
std::string LoggablePath(std::string_view path);

// Lines of a kind that a client can make come in floods (requests refused, connections turned away): at most
// `burst` of them are written in each `window`; the others are counted, and the count is written as one line
// ("N more lines of KIND left out") once their window has passed, with the next line or by FlushDue.
class ThrottledLog final {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(std::string_view)>;

    ThrottledLog(std::string kind, std::size_t burst, Clock::duration window, Writer write = LogServiceLine);
    ThrottledLog(const ThrottledLog&) = delete;
    ThrottledLog& operator=(const ThrottledLog&) = delete;

    void Line(std::string_view line, Clock::time_point now = Clock::now());
    // Writes the count of the lines left out, once their window has passed.
    void FlushDue(Clock::time_point now = Clock::now());

private:
    void WriteLeftOut(); // with mutex_ held

    const std::string kind_;
    const std::size_t burst_;
    const Clock::duration window_;
    const Writer write_;
    std::mutex mutex_;
    Clock::time_point windowStart_{};
    std::size_t written_ = 0;
    std::size_t leftOut_ = 0;
};

// The log of the requests answered with an error or refused: 20 lines a second at most.
ThrottledLog& RequestLog();

} // namespace qarn
