/*
 * Serves searches, hash lookups, query logging and hot words from the embedded catalog. Searches
 * go to the index shared through the CatalogPool, while hash lookups borrow a connection and read
 * the database. The owning store at the top bundles the pool with the store that refers to it, so
 * that callers hold one object.
 */
#include "EmbeddedCatalogStore.h"

namespace qarn {

namespace {

// The query log's file, with the entries an older catalog kept inside taken over.
std::filesystem::path PrepareQueryLog(CatalogPool& catalogs, const ServiceConfig& config) {
    std::filesystem::path path = config.queryLog.empty() ? QueryLogPathFor(catalogs.Path()) : config.queryLog;
    QueryLog log(path);
    // The lease gives its connection back to the pool when the function returns.
    auto catalog = catalogs.Acquire();
    log.AdoptLegacyEntries(catalog->Handle());
    return path;
}

// The embedded store together with the connections it serves from.
class OwningEmbeddedStore final : public CatalogStore {
public:
    explicit OwningEmbeddedStore(const ServiceConfig& config)
        : pool_(std::make_unique<CatalogPool>(config.db)), store_(*pool_, config) {}

    State CurrentState() const override { return store_.CurrentState(); }
    bool WaitReady(std::chrono::milliseconds timeout) override { return store_.WaitReady(timeout); }
    bool WaitCaughtUp(std::chrono::milliseconds timeout) override { return store_.WaitCaughtUp(timeout); }
    std::uint64_t Generation() const override { return store_.Generation(); }
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) override {
        return store_.Search(terms, limit, deadline);
    }
    std::vector<CatalogHit> FilesWithHash(const std::string& hash) override {
        return store_.FilesWithHash(hash);
    }
    void Log(QueryLog::Entry entry) override { store_.Log(std::move(entry)); }
    std::vector<std::string> Hotwords() const override { return store_.Hotwords(); }
    void RefreshHotwords() override { store_.RefreshHotwords(); }
    FeedFigures Feed() const override { return store_.Feed(); }

private:
    // Declared before store_, which keeps a reference to the pool: members are built in this order
    // and destroyed in reverse, so the pool outlives its user.
    std::unique_ptr<CatalogPool> pool_;
    EmbeddedCatalogStore store_;
};

} // namespace

// The members depend on their order of declaration. The path comes first, after older entries have
// been taken over; writerLog_ is built before queryLog_, whose callback writes to it, and is
// destroyed after it.
EmbeddedCatalogStore::EmbeddedCatalogStore(CatalogPool& catalogs, const ServiceConfig& config)
    : catalogs_(catalogs), queryLogPath_(PrepareQueryLog(catalogs, config)), writerLog_(queryLogPath_),
      queryLog_([this](const std::vector<QueryLogEntry>& batch) { writerLog_.Write(batch); }),
      hotwords_(queryLogPath_, config.hotwordCount, std::chrono::seconds(config.hotwordRefreshSeconds)),
      feeder_(catalogs) {}

// `hash` must be in upper case, as the database compares it exactly.
std::vector<CatalogHit> EmbeddedCatalogStore::FilesWithHash(const std::string& hash) {
    auto catalog = catalogs_.Acquire();
    return catalog->FilesWithHash(hash);
}

std::unique_ptr<CatalogStore> OpenEmbeddedCatalogStore(const ServiceConfig& config) {
    return std::make_unique<OwningEmbeddedStore>(config);
}

// The figures are read one after another and not as one snapshot, so they may differ slightly
// while the index is being fed.
FeedFigures EmbeddedCatalogStore::Feed() const {
    const auto index = catalogs_.Index();
    FeedFigures figures;
    figures.files = index->Size();
    figures.taken = index->RowsTaken();
    figures.removed = index->RowsRemoved();
    figures.caughtUp = feeder_.LastPass();
    return figures;
}

} // namespace qarn
