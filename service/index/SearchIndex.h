#pragma once

#include "CatalogTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qarn {

// The folding of searches, applied alike to names and keywords: FoldForSearch (TextFold.h).
std::string FoldCase(std::string_view utf8);
// The vote key of a search's keyword text: the text folded as searches fold it, or empty (no vote) when it
// is longer than kMaxHotwordChars.
std::string VoteKeyOf(const std::string& text);
// Whether every one of the folded terms begins a word of the folded name (see SearchIndex::Search).
bool EveryTermBeginsWord(std::string_view foldedName, const std::vector<std::string>& foldedTerms);

// One file as the index takes it in; its texts need only last until the call that hands it over returns.
struct IndexRow {
    std::int64_t id = 0;
    std::string_view name;
    std::uint64_t size = 0;
    std::string_view hash;
    std::string_view aich; // empty when the file has none
};
using IndexRowSink = std::function<void(const IndexRow&)>;
// Hands `take` the rows with ids above `after`, in id order.
using IndexRowReader = std::function<void(std::int64_t after, const IndexRowSink& take)>;

namespace index_detail {
class Rows;
struct Segment;
struct Snapshot;
struct Change;
struct Match;
} // namespace index_detail

// The in-memory search index over the catalog's names, shared by every connection of a service.
//
// The names sit in segments, each an immutable run of files in id order (id, name, size, hash, AICH hash
// when there is one, and the name folded for matching), numbered within the segment by ordinals. A segment's
// lists hold, for every three adjacent characters (a name's last one or two ASCII characters padded with an
// end mark), every two adjacent characters of which one is not ASCII and every single non-ASCII character,
// the ascending ordinals of the names that contain it, compressed. A keyword of one or two ASCII characters
// is found through the lists of the three-character keys that begin with it. Word keys list the names in
// which a word of ASCII letters or digits begins with the three characters (ListKeys.h).
//
// A search takes the current snapshot (the list of segments and the removed ids) and never waits for the
// index to change: taking in rows and building lists happen on the caller's thread of CatchUp or Add,
// which build new segments aside and then swap in a new snapshot. New rows first join an unindexed tail
// that searches check name by name; once the tail is long enough its lists are built into a segment of
// its own. Segments of similar size are merged (dropping removed files) on a thread of the index's own,
// so that they stay few without holding up searches or the intake.
class SearchIndex final {
public:
    // How many of the newest matches of each group are ranked (see Search).
    static constexpr std::size_t kRankWindow = 5000;
    static constexpr std::size_t kDefaultTailLimit = 4096;

    // `tailLimit`: the tail gets lists once this many names wait in it. 0 builds lists on every change.
    explicit SearchIndex(std::size_t tailLimit = kDefaultTailLimit);
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Takes in the rows `read` hands over with ids above the highest one taken so far; they are searchable
    // when it returns (those of a long read already while it reads). The reader is asked for the rows with
    // ids above that one and should hand over committed rows only. Builds lists and merges segments on the
    // calling thread, which should therefore be a background one. Calls from several threads take turns.
    // Whatever the reader raises comes out of CatchUp, the rows handed over before it taken in.
    void CatchUp(const IndexRowReader& read);
    // Adds one file; ids must grow from call to call. For tests and tools that hold files in memory.
    void Add(std::int64_t id, std::string_view name, std::uint64_t size = 0, std::string_view hash = {},
             std::string_view aich = {});
    // Takes files down: once it returns, no search that starts afterwards returns these ids, including ids
    // not taken in yet. Never waits for CatchUp or Add. Their rows are dropped at the next build or merge.
    void Remove(const std::vector<std::int64_t>& ids);

    // The files whose names contain every term (after folding), best first: first those in which every
    // term begins a word (WordStart.h), then the others; within each group the fewest characters first,
    // the newest first among equals. The first group is looked for through the whole index; of the
    // others, when more than kRankWindow names match (and more than `limit`), only the newest of them are
    // ranked (the same holds for the first group, which then fills the answer alone). At most `limit`
    // files. Past `deadline` the search stops looking and ranks what it found so far (cutShort).
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) const;
    // The same without a time limit.
    std::vector<CatalogHit> Find(const std::vector<std::string>& terms, int limit) const;
    // The same, ids only.
    std::vector<std::int64_t> FindIds(const std::vector<std::string>& terms, int limit) const;

    // The files a search can return: taken in and not removed.
    std::size_t Size() const;
    // Changes whenever a search's answer may change (rows taken in, files removed), never otherwise.
    std::uint64_t Generation() const;
    // Rows taken in and files removed since the index was made (for the service's metrics).
    std::uint64_t RowsTaken() const { return taken_.load(std::memory_order_relaxed); }
    std::uint64_t RowsRemoved() const { return removedCount_.load(std::memory_order_relaxed); }
    // The bytes held by the current snapshot (capacity of its arrays).
    std::size_t MemoryBytes() const;
    // Waits until the merges of segments, which run in the background, are done for now (for tools and
    // tests that measure the index).
    void Settle();

private:
    using Snapshot = index_detail::Snapshot;
    using Match = index_detail::Match;

    std::shared_ptr<const Snapshot> Load() const;
    // Swaps in `next` when `seen` is still current.
    bool Swap(const std::shared_ptr<const Snapshot>& seen, std::shared_ptr<const Snapshot> next);
    void Publish(const index_detail::Change& change);
    std::vector<Match> Matches(const std::vector<std::string>& terms, int limit,
                               std::chrono::steady_clock::time_point deadline, bool& cutShort,
                               std::shared_ptr<const Snapshot>& snapshot) const;
    void Append(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                std::string_view aich);
    void PublishTail(bool final);
    bool MergeOnce(bool indexed);
    void WantMerges();
    void MergeLoop();

    std::size_t tailLimit_;
    mutable std::mutex snapshotMutex_; // held only to read or swap current_
    std::shared_ptr<const Snapshot> current_;
    // One intake at a time (CatchUp, Add); the rows read but not yet published wait in pending_.
    std::mutex intakeMutex_;
    std::unique_ptr<index_detail::Rows> pending_;
    std::int64_t lastId_;
    bool tookAny_ = false;
    // The merges of segments with lists run on merger_, started when first needed.
    std::mutex mergeMutex_;
    std::condition_variable mergeWake_;
    std::condition_variable mergeIdle_;
    bool mergeWanted_ = false;
    bool mergeBusy_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> removedCount_{0};
    std::thread merger_;
};

} // namespace qarn
