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

#include "CatalogAddress.h"
#include "CatalogStore.h"
#include "Importer.h"
#include "ServiceConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace qarn {

// A PostgreSQL address and the secrets that must stay out of messages.
class PgAddress final {
public:
    explicit PgAddress(std::string uri);
    const std::string& Uri() const { return uri_; }
    // The address as it may be shown.
    const std::string& Shown() const { return shown_; }
    // `text` with every secret of the address replaced by "***".
    std::string Scrub(std::string text) const;

private:
    std::string uri_;
    std::string shown_;
    std::vector<std::string> secrets_;
};

struct PgCloser {
    void operator()(pg_conn* conn) const;
    void operator()(pg_result* result) const;
};
using PgConn = std::unique_ptr<pg_conn, PgCloser>;
using PgResult = std::unique_ptr<pg_result, PgCloser>;

// Opens a connection (giving up after `connectTimeoutSeconds`) and creates or checks the schema when
// `prepareSchema`. Raises ECatalogError whose text names the address without its password.
PgConn PgConnect(const PgAddress& address, int connectTimeoutSeconds, bool prepareSchema);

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

// The serving side: a pool of connections, searches as SQL with the time budget as statement timeout, the
// query log written by each search, hot words counted by a thread, and a listening connection that follows
// the catalog's changes and tells whether the database answers.
class PgCatalogStore final : public CatalogStore {
public:
    explicit PgCatalogStore(const ServiceConfig& config);
    ~PgCatalogStore() override;

    State CurrentState() const override;
    bool WaitReady(std::chrono::milliseconds timeout) override;
    bool WaitCaughtUp(std::chrono::milliseconds timeout) override;
    std::uint64_t Generation() const override { return generation_.load(std::memory_order_acquire); }
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) override;
    std::vector<CatalogHit> FilesWithHash(const std::string& hash) override;
    void Log(QueryLogEntry entry) override;
    std::vector<std::string> Hotwords() const override;
    void RefreshHotwords() override;

private:
    struct Idle {
        PgConn conn;
        std::uint64_t epoch = 0;
    };
    class Lease;

    Lease Acquire();
    // The settings of a connection that serves searches.
    void PrepareServing(pg_conn* conn);
    PgResult Run(const std::string& sql, const std::vector<std::string>& params, const char* what,
                 int timeoutMs);
    void Listen();
    void CountHotwords();
    void MarkUnreachable(const std::string& why);
    // The keys file_grams does not list, of a catalog that lists short ASCII keys; null when it lists none.
    std::shared_ptr<const std::unordered_set<std::string>> Listing();

    PgAddress address_;
    ServiceConfig config_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> reachable_{true};

    std::mutex poolMutex_;
    std::vector<Idle> idle_;
    std::uint64_t epoch_ = 0; // connections of an older epoch predate a lost database and are dropped

    // The short ASCII keys file_grams lists (see PgCatalog), as of the catalog generation read.
    std::mutex listingMutex_;
    std::uint64_t listingGeneration_ = 0;
    std::shared_ptr<const std::unordered_set<std::string>> scanned_; // none: no listing

    std::mutex countMutex_; // one count at a time (the thread's and RefreshHotwords)
    std::int64_t lastPruneDay_ = -1;
    mutable std::mutex hotMutex_;
    std::vector<std::string> hotwords_;

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool stopping_ = false;
    std::thread listener_;
    std::thread counter_;
};

} // namespace qarn
