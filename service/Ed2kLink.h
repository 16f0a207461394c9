#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// One file link: ed2k://|file|NAME|SIZE|HASH|/ (optional extra fields such as h=... or p=... may stand
// between the hash and the closing "|/").
struct Ed2kLink {
    std::string name; // percent-decoded, valid UTF-8, no control characters
    std::uint64_t size = 0;
    std::string hash; // 32 hex digits, upper case

    bool operator==(const Ed2kLink&) const = default;
};

// Parses one complete link (the text must be exactly the link). nullopt when it is malformed: another
// scheme or kind, an empty or undecodable name, a size that is not a positive decimal integer within
// 63 bits, a hash that is not 32 hex digits, or a missing "|/" end.
std::optional<Ed2kLink> ParseEd2kLink(std::string_view text);

// Every file link found in a text of any kind (link lists, HTML pages, collection exports). A link never
// spans a line; a candidate that starts with "ed2k://|file|" but does not parse counts as malformed.
struct Ed2kScan {
    std::vector<Ed2kLink> links;
    std::size_t malformed = 0;
};
Ed2kScan FindEd2kLinks(std::string_view text);

// The canonical link text for a parsed link: the name with "%", "|", control characters and spaces
// percent-encoded, other UTF-8 left as it is; the hash in upper case.
std::string FormatEd2kLink(const Ed2kLink& link);

} // namespace qarn
