#pragma once

// The catalog in a PostgreSQL database, the catalog of record that any number of services follow: the files,
// take-downs, imports, the query log and its votes. Each service searches its own in-memory index, which it
// loads from the files at its start and then keeps in step with the catalog's commits (PgCatalogStore); the
// database builds no search index of its own. This part is what the import, remove and stats commands use.
//
// The address is a libpq connection URI; its password never appears in a message (RedactCatalogAddress,
// PgAddress::Scrub).

#include "CatalogTypes.h"
#include "Importer.h"
#include "PgConnection.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qarn {

// The catalog's contents as the import, remove and stats commands change and read them: one connection.
class PgCatalog final : public ImportTarget {
public:
    // Waits up to `wait` for a database that takes writes (a failover may be under way), saying so on
    // stderr; raises ECatalogError when none came.
    explicit PgCatalog(const std::string& uri, std::chrono::seconds wait = std::chrono::seconds(0));
    ~PgCatalog() override;

    void BeginImport() override;
    Outcome AddLink(const Ed2kLink& link) override;
    void FinishImport(std::int64_t at, ImportStats& stats) override;
    void RollbackImport() override;

    // As Catalog::TakeDown.
    std::vector<CatalogHit> TakeDown(const std::vector<std::string>& hashes);
    CatalogStats ReadStats();
    std::int64_t QueryLogEntries(bool cutShortOnly);

    // The steps of the last import with their seconds, in order (for the benchmark).
    const std::vector<std::pair<std::string, double>>& ImportSteps() const { return steps_; }

private:
    void EndCopy();
    // Into a catalog that has files: the links copied aside go in but for duplicates and take-downs.
    void InsertIncoming(ImportStats& stats);
    // COMMIT; ECommitUnknown, with `again` (what running the command again does), when the connection was
    // lost before its answer came.
    void Commit(const char* what, const char* again);
    void Step(const char* what);

    PgAddress address_;
    PgConn conn_;
    bool inImport_ = false;
    bool copyEnded_ = false;
    std::int64_t seq_ = 0; // links sent in this import
    std::string copyBuffer_;
    // Into an empty catalog the links are copied into the files directly; duplicates and take-downs are
    // settled here.
    bool direct_ = false;
    // A file's identity: its hash (32 hex digits) and size.
    struct Key {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::uint64_t size = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            // The hash digits are as good as random already.
            return static_cast<std::size_t>(key.high ^ (key.low * 0x9E3779B97F4A7C15ULL) ^
                                            (key.size * 0xC2B2AE3D27D4EB4FULL));
        }
    };
    std::unordered_set<Key, KeyHash> seen_;
    std::unordered_set<std::string> takenDown_;
    std::vector<std::pair<std::string, double>> steps_;
    std::chrono::steady_clock::time_point stepStart_;
    std::chrono::steady_clock::duration linkTime_{};
};

} // namespace qarn
