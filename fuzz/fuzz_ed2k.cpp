// The importer's link parser and scanner on arbitrary text. A link that parses must format to a text that
// parses back to the same link, and its fields must keep their promises (32 upper-case hex digits, a
// positive size within 63 bits, a non-empty name without control characters, an AICH hash of 32 base32
// characters or none). The scanner must find only links that the single-link parser accepts, and find the
// same ones whether the text comes whole or in pieces, with its work and memory bounded.
//
// The first byte shapes the run: how the rest is cut into pieces, how often it is repeated to make one long
// line (hostile lines grow far beyond libFuzzer's input sizes that way) and the scanner's length limit.

#include "Ed2kLink.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void CheckLink(const qarn::Ed2kLink& link) {
    if (link.name.empty() || link.size == 0 || link.size > (std::uint64_t{1} << 63) - 1 ||
        link.hash.size() != 32 || (!link.aich.empty() && link.aich.size() != 32)) {
        std::abort();
    }
    for (const char c : link.hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            std::abort();
        }
    }
    for (const char c : link.aich) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
            std::abort();
        }
    }
    for (const char c : link.name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            std::abort();
        }
    }
    const auto again = qarn::ParseEd2kLink(qarn::FormatEd2kLink(link));
    if (!again || !(*again == link)) {
        std::abort();
    }
}

struct Result {
    std::vector<qarn::Ed2kLink> links;
    std::size_t malformed = 0;
    std::size_t servers = 0;
    bool operator==(const Result&) const = default;
};

Result Scan(std::string_view text, std::size_t piece, std::size_t maxLinkBytes) {
    qarn::Ed2kScanner scanner(maxLinkBytes);
    Result result;
    std::size_t feeds = 0;
    for (std::size_t i = 0; i < text.size(); i += piece) {
        const std::string_view part = text.substr(i, piece);
        scanner.Feed(part, result.links);
        ++feeds;
        // Bounded by the longest candidate and the piece, never by the line.
        if (scanner.BytesHeld() > 2 * (maxLinkBytes + part.size()) + 64) {
            std::abort();
        }
    }
    scanner.Finish(result.links);
    // Each byte is looked at a bounded number of times; a piece may make the scanner look again at the
    // few bytes it was waiting on.
    if (scanner.BytesExamined() > 10 * text.size() + 64 * (feeds + 1)) {
        std::abort();
    }
    result.malformed = scanner.Malformed();
    result.servers = scanner.Servers();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t shape = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto link = qarn::ParseEd2kLink(input)) {
        CheckLink(*link);
    }

    static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 64, 4096, 65536};
    static constexpr std::size_t kRepeats[] = {1, 1, 3, 200};
    static constexpr std::size_t kLimits[] = {qarn::Ed2kScanner::kMaxLinkBytes, 40, 100, 1000};
    const std::size_t piece = kPieces[shape & 7];
    const std::size_t repeats = kRepeats[(shape >> 3) & 3];
    const std::size_t limit = kLimits[(shape >> 5) & 3];
    std::string text;
    text.reserve(input.size() * repeats);
    for (std::size_t r = 0; r < repeats; ++r) {
        text += input;
    }

    const Result whole = Scan(text, std::max<std::size_t>(text.size(), 1), limit);
    for (const auto& link : whole.links) {
        CheckLink(link);
    }
    if (!(Scan(text, piece, limit) == whole)) {
        std::abort();
    }
    if (limit == qarn::Ed2kScanner::kMaxLinkBytes) {
        const qarn::Ed2kScan scan = qarn::FindEd2kLinks(text);
        if (scan.links != whole.links || scan.malformed != whole.malformed || scan.servers != whole.servers) {
            std::abort();
        }
    }
    return 0;
}
