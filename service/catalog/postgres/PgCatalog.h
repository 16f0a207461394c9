#pragma once

// The catalog in a PostgreSQL database, for any number of services sharing it. The database does the storing,
// indexing and sharing: the files with their names folded as searches fold (TextFold.h), a trigram GIN index
// (pg_trgm) over the folded names for keywords of three characters and more, and a side table of the short
// keys of every name beyond ASCII (each such character, and each pair of adjacent characters one of which is
// such) with a b-tree index carrying each name's length (and, for the keys beyond ASCII, the folded name), so
// that a search of only short keywords, Chinese ones say, reads, checks and ranks the newest names holding
// its keys off that index. The same table lists the names
// of the rare short ASCII keys (one character, or two adjacent ones) of a large first import, those that few
// names hold; the table short_keys_scanned names the others. Short ASCII keywords that are not listed are
// checked on the candidates of the others, or on the newest names down, as the in-memory index does.
// Take-downs, the query log and its votes live there too, and every change to the files is announced (NOTIFY)
// so that each service drops the replies it cached.
//
// The address is a libpq connection URI; its password never appears in a message (RedactCatalogAddress,
// PgAddress::Scrub).

#include "CatalogTypes.h"
#include "Importer.h"
#include "PgConnection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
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
    // A file's identity: its hash (32 hex digits) and size.
    struct Key {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::uint64_t size = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    void FlushCopy();
    void EndCopy();
    void Step(const char* what);
    // The connection the links are copied on: the files' own in an import into an empty catalog.
    pg_conn* CopyConn() const;
    // Into an empty catalog, on a connection of its own: the key rows into a new table with its index, and
    // the new files table's btree indexes.
    void BuildBesideFiles();
    // Ends what the files' connection is doing, drops what the import built beside the catalog, closes it.
    void StopFilesConn();

    PgAddress address_;
    PgConn conn_;
    bool inImport_ = false;
    bool copyEnded_ = false;
    std::int64_t seq_ = 0; // links sent in this import
    std::string copyBuffer_;
    // Into an empty catalog the links go into new files and key tables that then take the old ones' places,
    // ids given here; duplicates and take-downs are told apart here too.
    bool direct_ = false;
    PgConn filesConn_; // fills and indexes the new files table
    std::int64_t nextId_ = 0;
    std::int64_t firstId_ = 0;
    std::string sequence_;
    std::unordered_set<std::string> takenDown_;
    std::unordered_set<Key, KeyHash> seen_;
    // A row of the key table: the key's bytes packed from the top, so that rows compare as the index orders
    // them (bytes as unsigned, a key before those it begins).
    struct KeyRow {
        std::uint64_t gram = 0;
        std::int64_t id = 0;
        std::uint32_t chars = 0;
        std::uint8_t length = 0;
        static KeyRow Of(std::string_view gram, std::int64_t id, std::size_t chars);
        std::string Gram() const;
        bool BeyondAscii() const { return (gram & 0x8080808080808080ULL) != 0; }
        bool operator<(const KeyRow& other) const {
            return std::tie(gram, length, id) < std::tie(other.gram, other.length, other.id);
        }
    };
    std::vector<KeyRow> keyRows_;
    // The folded names the key rows beyond ASCII carry, by id (see kCarriedNameBytes).
    std::unordered_map<std::int64_t, std::string> keyNames_;
    // The names of each short ASCII key so far, until the key turns out too common to list (direct imports).
    std::vector<std::vector<std::int64_t>> keyIds_;
    std::vector<std::uint32_t> chars_; // the length of each name sent, by id from firstId_
    std::vector<std::uint8_t> keyCommon_;
    std::vector<std::uint8_t> keySeen_;
    // The catalog's listing of short ASCII keys, when it has one: 1 for each key it does not list.
    bool listing_ = false;
    std::vector<std::uint8_t> scanned_;
    std::vector<std::pair<std::string, double>> steps_;
    std::chrono::steady_clock::time_point stepStart_;
    std::chrono::steady_clock::duration linkTime_{};
};

} // namespace qarn
