#include "Importer.h"

#include <chrono>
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
                    switch (catalog.AddLink(link)) {
                    case Catalog::Added::New:
                        ++stats.added;
                        break;
                    case Catalog::Added::Duplicate:
                        ++stats.duplicates;
                        break;
                    case Catalog::Added::TakenDown:
                        ++stats.takenDown;
                        break;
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
        catalog.RecordImport(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             static_cast<std::int64_t>(stats.found), static_cast<std::int64_t>(stats.added));
        catalog.CommitImport();
    } catch (...) {
        catalog.RollbackImport();
        throw;
    }
    return stats;
}

} // namespace qarn
