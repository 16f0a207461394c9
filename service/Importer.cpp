/*
 * Streams files through one Ed2kScanner and hands each link it yields to an ImportTarget, tallying
 * the outcomes in ImportStats. The Catalog overload wraps the catalog in CatalogImport and runs
 * the same loop. A target sees BeginImport, then AddLink per link, then FinishImport; an exception
 * after BeginImport leads to RollbackImport and is rethrown.
 */
#include "Importer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace qarn {

namespace {

// The embedded catalog tells each link's fate at once.
class CatalogImport final : public ImportTarget {
public:
    explicit CatalogImport(Catalog& catalog) : catalog_(catalog) {}
    void BeginImport() override { catalog_.BeginImport(); }
    Outcome AddLink(const Ed2kLink& link) override {
        switch (catalog_.AddLink(link)) {
        case Catalog::Added::New:
            return Outcome::New;
        case Catalog::Added::Duplicate:
            return Outcome::Duplicate;
        case Catalog::Added::TakenDown:
            break;
        }
        // TakenDown breaks out to here, so a value the switch does not name counts as taken down
        // too.
        return Outcome::TakenDown;
    }
    void FinishImport(std::int64_t at, ImportStats& stats) override {
        // Recorded before the commit, so that the import's record and its links stand or fall
        // together.
        catalog_.RecordImport(at, static_cast<std::int64_t>(stats.found),
                              static_cast<std::int64_t>(stats.added));
        catalog_.CommitImport();
    }
    void RollbackImport() override { catalog_.RollbackImport(); }

private:
    Catalog& catalog_;
};

} // namespace

ImportStats ImportLinkFiles(Catalog& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery, std::size_t chunkBytes) {
    CatalogImport target(catalog);
    return ImportLinkFiles(target, files, progress, progressEvery, chunkBytes);
}

ImportStats ImportLinkFiles(ImportTarget& catalog, const std::vector<std::filesystem::path>& files,
                            std::ostream* progress, std::size_t progressEvery, std::size_t chunkBytes) {
    ImportStats stats;
    Ed2kScanner scanner;
    // At least one byte: a zero-length read would get nothing and end every file as if it were
    // empty.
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
            // The test for zero must come before the modulo, which would otherwise divide by zero.
            if (progress != nullptr && progressEvery > 0 && stats.found % progressEvery == 0) {
                *progress << "import: " << stats.found << " links read";
                // While outcomes are pending, added is not the full number of new links, so it is
                // left out.
                if (pending == 0) {
                    *progress << " (" << stats.added << " new)";
                }
                *progress << std::endl;
            }
        }
        links.clear();
    };
    // Outside the try: if this throws, RollbackImport is not called.
    catalog.BeginImport();
    try {
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                throw ECatalogError("cannot read " + file.string());
            }
            // A short last read sets the stream's fail state but still delivers bytes, so gcount
            // decides: 150000 bytes in chunks of 65536 arrive as 65536, 65536 and 18928.
            while (in) {
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                const auto got = static_cast<std::size_t>(in.gcount());
                if (got == 0) {
                    break;
                }
                scanner.Feed(std::string_view(chunk.data(), got), links);
                add();
            }
            // Only bad() marks a read error here; reaching the end of the file sets failbit as
            // well.
            if (in.bad()) {
                throw ECatalogError("error reading " + file.string());
            }
            // A link never runs from one file into the next.
            scanner.Finish(links);
            add();
        }
        // The one scanner served all files, so its counts are taken once, before FinishImport
        // receives the stats.
        stats.malformed = scanner.Malformed();
        stats.servers = scanner.Servers();
        if (progress != nullptr && progressEvery > 0 && stats.added + pending >= progressEvery) {
            if (pending == 0) {
                *progress << "import: indexing " << stats.added << " new names" << std::endl;
            } else {
                *progress << "import: indexing " << pending << " names" << std::endl;
            }
        }
        // Inside the try, so a failed commit is rolled back too. The target gets stats by
        // reference and can still change them before they are returned.
        catalog.FinishImport(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             stats);
    } catch (...) {
        catalog.RollbackImport();
        throw;
    }
    return stats;
}

} // namespace qarn
