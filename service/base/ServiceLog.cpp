/*
 * Sends log lines to stderr, turns text into printable ASCII and limits floods of one kind of
 * line. A ThrottledLog counts under its mutex and still holds it while its writer runs, so the
 * writer must not call back into the same log.
 */
#include "ServiceLog.h"

#include <cstdio>

namespace qarn {

void LogServiceLine(std::string_view line) {
    std::string text = "qarn-service: ";
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string PrintableAscii(std::string_view text, std::size_t max) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text.substr(0, max)) {
        const auto c = static_cast<unsigned char>(ch);
        // A space (0x20) is encoded too, and "%" as well, so that every "%" in the result starts
        // an escape: "a b%" becomes "a%20b%25".
        if (c < 0x21 || c > 0x7E || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string LoggablePath(std::string_view path) {
    constexpr std::size_t kMax = 200;
    std::string out = PrintableAscii(path, kMax);
    // The limit counts input bytes; with escapes the result can reach 600 characters before the
    // dots.
    if (path.size() > kMax) {
        out += "...";
    }
    return out;
}

ThrottledLog::ThrottledLog(std::string kind, std::size_t burst, Clock::duration window, Writer write)
    : kind_(std::move(kind)), burst_(burst), window_(window), write_(std::move(write)) {}

void ThrottledLog::Line(std::string_view line, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A window opens with the first line after the last one ran out, not on a fixed beat. With a
    // burst of 20, 25 lines in one window give 20 written and 5 counted.
    if (now - windowStart_ >= window_) {
        WriteLeftOut();
        windowStart_ = now;
        written_ = 0;
    }
    if (written_ < burst_) {
        ++written_;
        write_(line);
    } else {
        ++leftOut_;
    }
}

void ThrottledLog::FlushDue(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (leftOut_ > 0 && now - windowStart_ >= window_) {
        WriteLeftOut();
    }
}

void ThrottledLog::WriteLeftOut() {
    if (leftOut_ > 0) {
        write_(std::to_string(leftOut_) + " more lines of " + kind_ + " left out");
        leftOut_ = 0;
    }
}

ThrottledLog& RequestLog() {
    static ThrottledLog log("requests refused or answered with an error", 20, std::chrono::seconds(1));
    return log;
}

} // namespace qarn
