/*
 * Picks the catalog backend from config.db alone and passes the whole configuration on to the one
 * it creates.
 */
#include "OpenCatalog.h"

#include "CatalogAddress.h"
#include "EmbeddedCatalogAccess.h"
#include "PgCatalogAccess.h"

namespace qarn {

std::unique_ptr<CatalogAccess> OpenCatalog(const ServiceConfig& config) {
    if (CatalogKindOf(config.db) == CatalogKind::Postgres) {
        return std::make_unique<PgCatalogAccess>(config);
    }
    return std::make_unique<EmbeddedCatalogAccess>(config);
}

} // namespace qarn
