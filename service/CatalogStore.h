#pragma once

// What the serving side (Endpoint, the web pages, /healthz) needs of a catalog, whichever it is: searches,
// the files of a hash, the query log and hot words, a generation for the reply cache and whether searches
// can be served at all. The catalog address picks the kind (OpenCatalogStore): a file path is the embedded
// catalog (SQLite, the in-memory SearchIndex fed by IndexFeeder, the query log beside it), a
// postgresql:// or postgres:// address a PostgreSQL database shared by any number of services
// (PgCatalog.h).

#include "Catalog.h"
#include "HotWords.h"
#include "IndexFeeder.h"
#include "QueryLog.h"
#include "QueryLogWriter.h"
#include "SearchIndex.h"
#include "ServiceConfig.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn {

class CatalogStore {
public:
    enum class State {
        Ready,
        Loading,     // the catalog is being read; searches are refused until it is done
        Unreachable, // the catalog's database does not answer; searches are refused at once
    };

    virtual ~CatalogStore() = default;

    virtual State CurrentState() const = 0;
    // Waits at most `timeout` for Ready.
    virtual bool WaitReady(std::chrono::milliseconds timeout) = 0;
    // Returns once every change committed to the catalog before the call shows in searches.
    virtual bool WaitCaughtUp(std::chrono::milliseconds timeout) = 0;
    // Changes whenever a search's answer may have changed (files imported or taken down anywhere).
    virtual std::uint64_t Generation() const = 0;

    // The files whose names contain every term, ranked as SearchIndex::Find ranks them, looking no further
    // once `deadline` has passed. Raises ECatalogError when the catalog cannot be read.
    virtual SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                                 std::chrono::steady_clock::time_point deadline) = 0;
    // The files of one hash (upper-case hex), oldest first. Raises ECatalogError.
    virtual std::vector<CatalogHit> FilesWithHash(const std::string& hash) = 0;

    // Logs one search; returns once it is written (or given up, with a line in the service log).
    virtual void Log(QueryLog::Entry entry) = 0;
    // The hot words of the last count, most voted first.
    virtual std::vector<std::string> Hotwords() const = 0;
    // Writes the searches logged so far and counts the hot words again now.
    virtual void RefreshHotwords() = 0;
};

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

private:
    CatalogPool& catalogs_;
    std::filesystem::path queryLogPath_;
    QueryLogWriter queryLog_;
    HotWords hotwords_;
    IndexFeeder feeder_;
};

// True for a PostgreSQL address (postgresql:// or postgres://).
bool IsPostgresAddress(const std::string& db);

// An address that cannot hold a catalog: empty, SQLite's in-memory database, or an SQLite URI (file:...),
// which SQLite and the file system would read two ways.
class ECatalogAddress : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class CatalogKind { Embedded, Postgres };
// The one reading of a catalog address, for every command: a PostgreSQL connection URI, or the path of the
// embedded catalog's file. Raises ECatalogAddress for an address that names neither.
CatalogKind CatalogKindOf(const std::string& db);
// The catalog address as it may be shown: the password of a PostgreSQL address (in its user part or as a
// password= parameter) replaced by "***". Other addresses unchanged.
std::string RedactCatalogAddress(const std::string& db);

// The store the configuration's catalog address names, with everything it needs to serve (the embedded
// one owns its connections). Raises ECatalogError when the catalog cannot be opened.
std::unique_ptr<CatalogStore> OpenCatalogStore(const ServiceConfig& config);

} // namespace qarn
