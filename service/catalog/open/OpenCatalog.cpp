#include "OpenCatalog.h"

#include "CatalogAddress.h"
#include "EmbeddedCatalogAccess.h"
#include "PgCatalogAccess.h"

namespace qarn {

std::unique_ptr<CatalogAccess> OpenCatalog(const ServiceConfig& config) {
    if (IsPostgresAddress(config.db)) {
        return std::make_unique<PgCatalogAccess>(config);
    }
    return std::make_unique<EmbeddedCatalogAccess>(config);
}

} // namespace qarn
