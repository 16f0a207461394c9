// The importer's link parser on arbitrary text. A link that parses must format to a text that parses
// back to the same link, and its fields must keep their promises (32 upper-case hex digits, a positive
// size within 63 bits, a non-empty name without control characters). The scanner over whole texts must
// find only links that the single-link parser accepts.

#include "Ed2kLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void CheckLink(const qarn::Ed2kLink& link) {
    if (link.name.empty() || link.size == 0 || link.size > (std::uint64_t{1} << 63) - 1 ||
        link.hash.size() != 32) {
        std::abort();
    }
    for (const char c : link.hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto link = qarn::ParseEd2kLink(text)) {
        CheckLink(*link);
    }
    const qarn::Ed2kScan scan = qarn::FindEd2kLinks(text);
    for (const auto& link : scan.links) {
        CheckLink(link);
    }
    return 0;
}
