#pragma once

#include "Catalog.h"
#include "Importer.h"

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <vector>

namespace qarn {

// ImportLinkFiles (Importer.h) into the embedded catalog, which tells each link's fate at once.
ImportStats ImportLinkFiles(Catalog& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery = 100000,
                            std::size_t chunkBytes = kImportChunkBytes);

} // namespace qarn
