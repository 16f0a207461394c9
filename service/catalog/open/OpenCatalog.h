#pragma once

#include "CatalogAccess.h"
#include "ServiceConfig.h"

#include <memory>

namespace qarn {

// The catalog the configuration's address names (config.db): a postgresql:// or postgres:// address is a
// PostgreSQL database shared by any number of services (PgCatalog.h), anything else the file of the
// embedded catalog (SQLite, searched through the in-memory index, the query log beside it).
std::unique_ptr<CatalogAccess> OpenCatalog(const ServiceConfig& config);

} // namespace qarn
