#pragma once

// What the serving side (Endpoint, the web pages, /healthz) needs of a catalog, whichever it is: searches,
// the files of a hash, the query log and hot words, a generation for the reply cache and whether searches
// can be served at all. The catalog address picks the kind (OpenCatalog.h): a file path is the embedded
// catalog (EmbeddedCatalogStore.h), a postgresql:// or postgres:// address a PostgreSQL database shared by
// any number of services (PgCatalog.h).

#include "CatalogTypes.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

// How the search index follows its catalog, for the service's metrics.
struct FeedFigures {
    std::size_t files = 0;     // files a search can return
    std::uint64_t taken = 0;   // rows the index has taken in since it was (last) loaded
    std::uint64_t removed = 0; // files taken down in it since then
    // When the index last held every change committed to the catalog (its epoch: never).
    std::chrono::steady_clock::time_point caughtUp{};
};

class CatalogStore {
public:
    enum class State {
        Ready,
        Loading,     // the catalog is being read; searches are refused until it is done
        Unreachable, // the catalog's database does not answer; searches are refused at once
        Stale,       // the database has not answered for a while (within max_staleness_seconds): searches
                     // are answered from the index as it stood
    };

    virtual ~CatalogStore() = default;

    virtual State CurrentState() const = 0;
    // Waits at most `timeout` for Ready.
    virtual bool WaitReady(std::chrono::milliseconds timeout) = 0;
    // Returns once every change committed to the catalog before the call shows in searches.
    virtual bool WaitCaughtUp(std::chrono::milliseconds timeout) = 0;
    // Changes whenever a search's answer may have changed (files imported or taken down anywhere).
    virtual std::uint64_t Generation() const = 0;

    // The files whose names contain every term, ranked as the in-memory index ranks them (SearchIndex::Find),
    // looking no further once `deadline` has passed. Raises ECatalogError when the catalog cannot be read.
    virtual SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                                 std::chrono::steady_clock::time_point deadline) = 0;
    // The files of one hash (upper-case hex), oldest first. Raises ECatalogError.
    virtual std::vector<CatalogHit> FilesWithHash(const std::string& hash) = 0;

    // Logs one search; returns once it is written (or given up, with a line in the service log).
    virtual void Log(QueryLogEntry entry) = 0;
    // The hot words of the last count, most voted first.
    virtual std::vector<std::string> Hotwords() const = 0;
    // Writes the searches logged so far and counts the hot words again now.
    virtual void RefreshHotwords() = 0;
    virtual FeedFigures Feed() const = 0;
};

} // namespace qarn
