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
    explicit PgCatalog(const std::string& uri);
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
    void Step(const char* what);

    PgAddress address_;
    PgConn conn_;
    bool inImport_ = false;
    bool copyEnded_ = false;
    std::int64_t seq_ = 0; // links sent in this import
    std::string copyBuffer_;
    std::vector<std::pair<std::string, double>> steps_;
    std::chrono::steady_clock::time_point stepStart_;
    std::chrono::steady_clock::duration linkTime_{};
};

} // namespace qarn
