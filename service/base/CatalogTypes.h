#pragma once

// The types every part of the service speaks about a catalog in, whichever kind it is: a file found, what a
// search found, a catalog's failure, a query log entry and the figures of an import and of the catalog.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn {

class ECatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A change whose commit was sent but whose answer never came (the connection lost at the commit, a
// failover): it may or may not be in the catalog. The text says so and how to make sure.
class ECommitUnknown : public ECatalogError {
public:
    using ECatalogError::ECatalogError;
};

struct CatalogHit {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
    std::string aich; // AICH root hash, or empty
};

// What a search found; cutShort when its time ran out before it had looked at every candidate.
struct SearchOutcome {
    std::vector<CatalogHit> hits;
    bool cutShort = false;
};

// One search as the query log keeps it.
struct QueryLogEntry {
    std::string text;   // the keywords in their normal form, as the user wrote them
    std::string folded; // the same, folded as searches fold (the vote's key)
    std::string client; // the client's address
    int hits = 0;
    bool cutShort = false; // answered with what was found when the search's time ran out
    std::int64_t at = 0;   // Unix seconds
};

// The day (days since the epoch) a query log entry of `unixSeconds` votes on.
inline std::int64_t DayOf(std::int64_t unixSeconds) {
    return unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
}

// Hot words count the votes of the last kHotWordWindowDays days; the query log keeps its entries for
// kQueryLogKeepDays days.
inline constexpr int kHotWordWindowDays = 7;
inline constexpr int kQueryLogKeepDays = 30;
// The longest keyword text that counts as a vote, in characters: a hot word is a word or two, and a longer
// text shown among them would crowd out the rest.
inline constexpr int kMaxHotwordChars = 24;

struct ImportStats {
    std::size_t found = 0;      // well-formed links read
    std::size_t added = 0;      // new files in the catalog
    std::size_t duplicates = 0; // same hash and size as a file already there (or earlier in the input)
    std::size_t malformed = 0;  // candidates that start like a file link but do not parse
    std::size_t servers = 0;    // server and server-list links, skipped
    std::size_t takenDown = 0;  // links of files that were taken down, skipped
};

// The catalog's figures.
struct CatalogStats {
    std::int64_t files = 0;
    std::int64_t takenDown = 0; // hashes
    std::int64_t imports = 0;
    std::int64_t lastImportAt = 0; // Unix seconds; 0: never
    std::int64_t lastImportFound = 0;
    std::int64_t lastImportAdded = 0;
};

} // namespace qarn
