/*
 * Carries out single commands on the embedded catalog, opening the database or query log for the
 * length of one call; OpenStore instead hands out a store that stays open.
 */
#include "EmbeddedCatalogAccess.h"

#include "Catalog.h"
#include "CatalogImport.h"
#include "EmbeddedCatalogStore.h"
#include "QueryLog.h"

namespace qarn {

ImportStats EmbeddedCatalogAccess::Import(const std::vector<std::filesystem::path>& files,
                                          std::ostream* progress) {
    Catalog catalog(config_.db);
    return ImportLinkFiles(catalog, files, progress);
}

std::vector<CatalogHit> EmbeddedCatalogAccess::TakeDown(const std::vector<std::string>& hashes) {
    return Catalog(config_.db).TakeDown(hashes);
}

CatalogStats EmbeddedCatalogAccess::ReadStats() {
    // Opening a Catalog creates a missing file, so without this check a mistyped path would leave
    // an empty catalog behind and report zeros.
    if (!std::filesystem::exists(config_.db)) {
        throw ECatalogError("no catalog at " + config_.db);
    }
    return Catalog(config_.db).ReadStats();
}

CatalogAccess::QueryLogCounts EmbeddedCatalogAccess::CountQueryLog() {
    QueryLogCounts counts;
    const std::filesystem::path logPath =
        config_.queryLog.empty() ? QueryLogPathFor(config_.db) : config_.queryLog;
    // A query log that does not exist yet is no error: the counts keep their initial values.
    if (std::filesystem::exists(logPath)) {
        QueryLog log(logPath);
        counts.entries = log.EntryCount();
        counts.cutShort = log.CutShortCount();
    }
    return counts;
}

std::unique_ptr<CatalogStore> EmbeddedCatalogAccess::OpenStore() {
    return OpenEmbeddedCatalogStore(config_);
}

} // namespace qarn
