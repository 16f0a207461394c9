/*
 * Runs the catalog commands against PostgreSQL over one PgCatalog that is opened on first use and
 * then kept, while OpenStore builds a separate PgCatalogStore from the same settings and leaves
 * that connection untouched.
 */
#include "PgCatalogAccess.h"

#include "PgCatalog.h"
#include "PgCatalogStore.h"

namespace qarn {

PgCatalogAccess::PgCatalogAccess(ServiceConfig config) : config_(std::move(config)) {}

PgCatalogAccess::~PgCatalogAccess() = default;

PgCatalog& PgCatalogAccess::Connected() {
    // When the PgCatalog constructor throws, catalog_ stays empty, so the next command tries to
    // connect again.
    if (!catalog_) {
        catalog_ = std::make_unique<PgCatalog>(config_.db, std::chrono::seconds(config_.writeWaitSeconds));
    }
    return *catalog_;
}

ImportStats PgCatalogAccess::Import(const std::vector<std::filesystem::path>& files, std::ostream* progress) {
    return ImportLinkFiles(Connected(), files, progress);
}

std::vector<CatalogHit> PgCatalogAccess::TakeDown(const std::vector<std::string>& hashes) {
    return Connected().TakeDown(hashes);
}

CatalogStats PgCatalogAccess::ReadStats() {
    return Connected().ReadStats();
}

CatalogAccess::QueryLogCounts PgCatalogAccess::CountQueryLog() {
    QueryLogCounts counts;
    counts.entries = Connected().QueryLogEntries(false);
    counts.cutShort = Connected().QueryLogEntries(true);
    return counts;
}

std::unique_ptr<CatalogStore> PgCatalogAccess::OpenStore() {
    return std::make_unique<PgCatalogStore>(config_);
}

} // namespace qarn
