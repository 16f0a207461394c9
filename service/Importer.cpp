#include "Importer.h"

#include <fstream>
#include <string>

namespace qarn {

ImportStats ImportLinkFiles(Catalog& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery) {
    ImportStats stats;
    catalog.BeginImport();
    try {
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                throw ECatalogError("cannot read " + file.string());
            }
            std::string line;
            while (std::getline(in, line)) {
                const Ed2kScan scan = FindEd2kLinks(line);
                stats.malformed += scan.malformed;
                for (const auto& link : scan.links) {
                    ++stats.found;
                    if (catalog.AddLink(link)) {
                        ++stats.added;
                    } else {
                        ++stats.duplicates;
                    }
                    if (progress != nullptr && progressEvery > 0 && stats.found % progressEvery == 0) {
                        *progress << "import: " << stats.found << " links read (" << stats.added << " new)"
                                  << std::endl;
                    }
                }
            }
            if (in.bad()) {
                throw ECatalogError("error reading " + file.string());
            }
        }
        if (progress != nullptr && progressEvery > 0 && stats.added >= progressEvery) {
            *progress << "import: indexing " << stats.added << " new names" << std::endl;
        }
        catalog.CommitImport();
    } catch (...) {
        catalog.RollbackImport();
        throw;
    }
    return stats;
}

} // namespace qarn
