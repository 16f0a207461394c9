#pragma once

#include "CatalogTypes.h"
#include "Ed2kLink.h"

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <vector>

namespace qarn {

// Where an import's links go: a catalog inside one transaction from BeginImport to FinishImport.
class ImportTarget {
public:
    // Pending: the link is taken in, and whether it is new is settled by FinishImport.
    enum class Outcome { New, Duplicate, TakenDown, Pending };

    virtual ~ImportTarget() = default;
    virtual void BeginImport() = 0;
    virtual Outcome AddLink(const Ed2kLink& link) = 0;
    // Counts the pending links into `stats` (added, duplicates, taken down), notes the import's figures
    // and commits.
    virtual void FinishImport(std::int64_t at, ImportStats& stats) = 0;
    virtual void RollbackImport() = 0;
};

// Files are read this many bytes at a time, whatever the length of their lines.
inline constexpr std::size_t kImportChunkBytes = 64 * 1024;

// Reads every file and adds its links in one transaction: either all files are imported or, on any
// failure (an unreadable file, a catalog error, the process killed), none is. Progress lines go to
// `progress` (if given) every `progressEvery` links. Each file is streamed `chunkBytes` at a time, so
// memory stays bounded (apart from the catalog's) however large the files and their lines are.
ImportStats ImportLinkFiles(ImportTarget& target, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery = 100000,
                            std::size_t chunkBytes = kImportChunkBytes);

} // namespace qarn
