/*
 * Lets the general link importer write into the embedded catalog by passing its calls on to a
 * Catalog and translating the results.
 */
#include "CatalogImport.h"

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
        // Leaves the switch for the return below it, so that every path through the function
        // returns a value.
        case Catalog::Added::TakenDown:
            break;
        }
        return Outcome::TakenDown;
    }
    // The figures are recorded before the commit, so they land in the same transaction as the
    // files they count.
    void FinishImport(std::int64_t at, ImportStats& stats) override {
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
    // `target` is an ImportTarget, so this picks the general overload and does not call itself.
    return ImportLinkFiles(target, files, progress, progressEvery, chunkBytes);
}

} // namespace qarn
