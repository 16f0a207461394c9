#pragma once

// The embedded catalog as it serves: one SQLite file searched through the in-memory SearchIndex that
// IndexFeeder keeps up to date, the query log in a file beside it, the hot words counted from that log.

#include "Catalog.h"
#include "CatalogStore.h"
#include "HotWords.h"
#include "IndexFeeder.h"
#include "QueryLog.h"
#include "QueryLogWriter.h"
#include "ServiceConfig.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

// The embedded catalog: one SQLite file, searched through the in-memory index.
class EmbeddedCatalogStore final : public CatalogStore {
public:
    EmbeddedCatalogStore(CatalogPool& catalogs, const ServiceConfig& config);

    State CurrentState() const override { return feeder_.Ready() ? State::Ready : State::Loading; }
    bool WaitReady(std::chrono::milliseconds timeout) override { return feeder_.WaitReady(timeout); }
    bool WaitCaughtUp(std::chrono::milliseconds timeout) override { return feeder_.WaitCaughtUp(timeout); }
    std::uint64_t Generation() const override { return catalogs_.Index()->Generation(); }
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) override {
        return catalogs_.Index()->Search(terms, limit, deadline);
    }
    std::vector<CatalogHit> FilesWithHash(const std::string& hash) override;
    void Log(QueryLog::Entry entry) override { queryLog_.Log(std::move(entry)); }
    std::vector<std::string> Hotwords() const override { return hotwords_.Current(); }
    void RefreshHotwords() override {
        queryLog_.Sync();
        hotwords_.RefreshNow();
    }
    FeedFigures Feed() const override;

private:
    CatalogPool& catalogs_;
    std::filesystem::path queryLogPath_;
    QueryLog writerLog_; // the query log writer's own connection
    QueryLogWriter queryLog_;
    HotWords hotwords_;
    IndexFeeder feeder_;
};

// The embedded store of the configuration's catalog file together with the connections it serves from.
std::unique_ptr<CatalogStore> OpenEmbeddedCatalogStore(const ServiceConfig& config);

} // namespace qarn
