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
    std::size_t servers = 0;    // server and server-list links, skipped
    std::size_t takenDown = 0;  // links of files that were taken down, skipped
};

// Files are read this many bytes at a time, whatever the length of their lines.
inline constexpr std::size_t kImportChunkBytes = 64 * 1024;

// Reads every file and adds its links in one transaction: either all files are imported or, on any
// failure (an unreadable file, a catalog error, the process killed), none is. Progress lines go to
// `progress` (if given) every `progressEvery` links. Each file is streamed `chunkBytes` at a time, so
// memory stays bounded (apart from the catalog's) however large the files and their lines are.
ImportStats ImportLinkFiles(Catalog& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery = 100000,
                            std::size_t chunkBytes = kImportChunkBytes);

} // namespace qarn
