#pragma once

// One catalog, whichever its kind, as the service's commands use it: the import, the take-downs, the
// figures, and the store that serves searches (CatalogStore.h). OpenCatalog (OpenCatalog.h) gives the one
// the catalog address names; nothing is opened before it is first needed, so that reading the figures of a
// missing embedded catalog does not create it.

#include "CatalogStore.h"
#include "CatalogTypes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qarn {

class CatalogAccess {
public:
    struct QueryLogCounts {
        std::int64_t entries = 0;
        std::int64_t cutShort = 0;
    };

    virtual ~CatalogAccess() = default;

    // Adds the links of `files` in one transaction (as ImportLinkFiles, Importer.h), progress lines to
    // `progress` when given. Raises ECatalogError.
    virtual ImportStats Import(const std::vector<std::filesystem::path>& files, std::ostream* progress) = 0;
    // Takes the files of `hashes` down (32 hex digits each) and returns those removed. Raises ECatalogError.
    virtual std::vector<CatalogHit> TakeDown(const std::vector<std::string>& hashes) = 0;
    // The catalog's figures. Raises ECatalogError, also when there is no catalog to read.
    virtual CatalogStats ReadStats() = 0;
    // The searches logged and how many of them were cut short.
    virtual QueryLogCounts CountQueryLog() = 0;
    // The store that serves searches, with everything it needs; it does not need this object afterwards.
    // Raises ECatalogError when the catalog cannot be opened.
    virtual std::unique_ptr<CatalogStore> OpenStore() = 0;
};

} // namespace qarn
