#pragma once

#include "CatalogAccess.h"
#include "ServiceConfig.h"

#include <memory>

namespace qarn {

class PgCatalog;

// A PostgreSQL catalog as the commands use it: one connection, made on the first call that needs it.
class PgCatalogAccess final : public CatalogAccess {
public:
    explicit PgCatalogAccess(ServiceConfig config);
    ~PgCatalogAccess() override;

    ImportStats Import(const std::vector<std::filesystem::path>& files, std::ostream* progress) override;
    std::vector<CatalogHit> TakeDown(const std::vector<std::string>& hashes) override;
    CatalogStats ReadStats() override;
    QueryLogCounts CountQueryLog() override;
    std::unique_ptr<CatalogStore> OpenStore() override;

private:
    PgCatalog& Connected();

    ServiceConfig config_;
    std::unique_ptr<PgCatalog> catalog_;
};

} // namespace qarn
