/*
 * Streams link files through one scanner into a single catalog transaction. The links completed by
 * each chunk are collected in a list, added and counted by outcome, and the list is emptied before
 * the next chunk. The scanner is closed after each file while its counts run on over all of them,
 * and FinishImport settles the pending links before the figures are returned.
 */
#include "Importer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace qarn {

ImportStats ImportLinkFiles(ImportTarget& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery, std::size_t chunkBytes) {
    ImportStats stats;
    Ed2kScanner scanner;
    // At least one byte: an empty chunk would read nothing, and every file would look finished at
    // once.
    std::string chunk(std::max<std::size_t>(chunkBytes, 1), '\0');
    std::vector<Ed2kLink> links;
    std::size_t pending = 0;
    const auto add = [&] {
        for (const auto& link : links) {
            ++stats.found;
            switch (catalog.AddLink(link)) {
            case ImportTarget::Outcome::New:
                ++stats.added;
                break;
            case ImportTarget::Outcome::Duplicate:
                ++stats.duplicates;
                break;
            case ImportTarget::Outcome::TakenDown:
                ++stats.takenDown;
                break;
            case ImportTarget::Outcome::Pending:
                ++pending;
                break;
            }
            if (progress != nullptr && progressEvery > 0 && stats.found % progressEvery == 0) {
                *progress << "import: " << stats.found << " links read";
                // While links are pending, the number of new ones is not yet known.
                if (pending == 0) {
                    *progress << " (" << stats.added << " new)";
                }
                *progress << std::endl;
            }
        }
        // Feed and Finish append, so links left here would be added a second time.
        links.clear();
    };
    // Outside the try, so a failure to begin is passed on without a rollback.
    catalog.BeginImport();
    try {
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                throw ECatalogError("cannot read " + file.string());
            }
            // A short last read sets the stream's failure flags, but its bytes are still fed: 100
            // KiB in chunks of 64 KiB gives 64, then 36, and the loop ends.
            while (in) {
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                const auto got = static_cast<std::size_t>(in.gcount());
                if (got == 0) {
                    break;
                }
                scanner.Feed(std::string_view(chunk.data(), got), links);
                add();
            }
            if (in.bad()) {
                throw ECatalogError("error reading " + file.string());
            }
            // A link never runs from one file into the next.
            scanner.Finish(links);
            add();
        }
        stats.malformed = scanner.Malformed();
        stats.servers = scanner.Servers();
        if (progress != nullptr && progressEvery > 0 && stats.added + pending >= progressEvery) {
            if (pending == 0) {
                *progress << "import: indexing " << stats.added << " new names" << std::endl;
            } else {
                *progress << "import: indexing " << pending << " names" << std::endl;
            }
        }
        catalog.FinishImport(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             stats);
    } catch (...) {
        // Also reached when FinishImport fails; the caller gets the same exception.
        catalog.RollbackImport();
        throw;
    }
    return stats;
}

} // namespace qarn
