/*
 * Turns a configured catalog address into a running store and supplies the embedded one.
 * OpenCatalogStore classifies the address first, so a bad one raises before any file or connection
 * is opened. The embedded path then builds a connection pool, prepares the query log file through
 * it, and starts the log writer, hot words and index feeder on top. RedactCatalogAddress uses the
 * same Postgres test to hide passwords.
 */
#include "CatalogStore.h"

#include "PgCatalog.h"
#include "ServiceLog.h"

#include <algorithm>
#include <cctype>

namespace qarn {

namespace {

// The query log's file, with the entries an older catalog kept inside taken over.
std::filesystem::path PrepareQueryLog(CatalogPool& catalogs, const ServiceConfig& config) {
    std::filesystem::path path = config.queryLog.empty() ? QueryLogPathFor(catalogs.Path()) : config.queryLog;
    // Both this log and the borrowed connection are released on return, before the constructor
    // that called this opens the same file again through its writer and hot words.
    QueryLog log(path);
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

private:
    // Declared before store_, which keeps a reference to the pool: members are built in this order
    // and destroyed in reverse, so the pool outlives the store.
    std::unique_ptr<CatalogPool> pool_;
    EmbeddedCatalogStore store_;
};

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    // The length test must come first, because std::equal reads prefix.size() characters of text
    // without a bound of its own.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative values, which a plain char may hold for bytes
               // from 0x80 up; hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

EmbeddedCatalogStore::EmbeddedCatalogStore(CatalogPool& catalogs, const ServiceConfig& config)
    : catalogs_(catalogs), queryLogPath_(PrepareQueryLog(catalogs, config)), queryLog_(queryLogPath_),
      hotwords_(queryLogPath_, config.hotwordCount, std::chrono::seconds(config.hotwordRefreshSeconds)),
      feeder_(catalogs) {}

std::vector<CatalogHit> EmbeddedCatalogStore::FilesWithHash(const std::string& hash) {
    auto catalog = catalogs_.Acquire();
    return catalog->FilesWithHash(hash);
}

bool IsPostgresAddress(const std::string& db) {
    return StartsWithNoCase(db, "postgresql://") || StartsWithNoCase(db, "postgres://");
}

CatalogKind CatalogKindOf(const std::string& db) {
    if (IsPostgresAddress(db)) {
        return CatalogKind::Postgres;
    }
    if (db.empty()) {
        throw ECatalogAddress("the catalog address is empty: give a file path or a postgresql:// URI");
    }
    // Compared exactly, whereas the "file:" prefix below matches in any case.
    if (db == ":memory:") {
        throw ECatalogAddress("\":memory:\" keeps nothing: give a file path or a postgresql:// URI");
    }
    if (StartsWithNoCase(db, "file:")) {
        throw ECatalogAddress("\"" + LoggablePath(db) +
                              "\" is an SQLite URI, not a catalog address: give the catalog file's path");
    }
    return CatalogKind::Embedded;
}

std::string RedactCatalogAddress(const std::string& db) {
    if (!IsPostgresAddress(db)) {
        return db;
    }
    std::string out = db;
    const std::size_t start = out.find("://") + 3;
    // The user part ends at the last "@" before the path or parameters.
    const std::size_t hostEnd = out.find_first_of("/?", start);
    const std::size_t at = out.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= start) {
        const std::size_t colon = out.find(':', start);
        // A colon after the "@" belongs to the host's port, and a user part without a colon has no
        // password to hide.
        if (colon != std::string::npos && colon < at) {
            out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the parameters, however often it is given.
    std::size_t query = out.find('?');
    while (query != std::string::npos) {
        const std::size_t key = query + 1;
        const std::size_t end = out.find('&', key);
        const std::size_t stop = end == std::string::npos ? out.size() : end;
        if (StartsWithNoCase(out.substr(key, stop - key), "password=")) {
            out.replace(key + 9, stop - key - 9, "***");
        }
        // Searched again from key, since the replacement may have moved the next "&"; the "***"
        // put in holds none itself.
        query = out.find('&', key);
    }
    return out;
}

std::unique_ptr<CatalogStore> OpenCatalogStore(const ServiceConfig& config) {
    if (CatalogKindOf(config.db) == CatalogKind::Postgres) {
        return std::make_unique<PgCatalogStore>(config);
    }
    return std::make_unique<OwningEmbeddedStore>(config);
}

} // namespace qarn
