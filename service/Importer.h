#pragma once

#include "Catalog.h"

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <vector>

namespace qarn {

struct ImportStats {
    std::size_t found = 0;      // well-formed links read
    std::size_t added = 0;      // new files in the catalog
    std::size_t duplicates = 0; // same hash and size as a file already there (or earlier in the input)
    std::size_t malformed = 0;  // candidates that start like a file link but do not parse
    std::size_t takenDown = 0;  // links of taken-down hashes, left out
};

// Reads every file and adds its links in one transaction: either all files are imported or, on any
// failure (an unreadable file, a catalog error, the process killed), none is. Progress lines go to
// `progress` (if given) every `progressEvery` links.
ImportStats ImportLinkFiles(Catalog& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery = 100000);

} // namespace qarn
