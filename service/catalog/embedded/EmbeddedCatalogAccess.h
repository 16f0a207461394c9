#pragma once

#include "CatalogAccess.h"
#include "ServiceConfig.h"

namespace qarn {

// The embedded catalog's file and the query log beside it, as the commands use them: each call opens what
// it needs.
class EmbeddedCatalogAccess final : public CatalogAccess {
public:
    explicit EmbeddedCatalogAccess(ServiceConfig config) : config_(std::move(config)) {}

    ImportStats Import(const std::vector<std::filesystem::path>& files, std::ostream* progress) override;
    std::vector<CatalogHit> TakeDown(const std::vector<std::string>& hashes) override;
    CatalogStats ReadStats() override;
    QueryLogCounts CountQueryLog() override;
    std::unique_ptr<CatalogStore> OpenStore() override;

private:
    ServiceConfig config_;
};

} // namespace qarn
