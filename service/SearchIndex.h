#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace qarn {

struct CatalogHit {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
    std::string aich; // AICH root hash, or empty
};

// What a search found; cutShort when its time ran out before it had looked at every candidate.
struct SearchOutcome {
    std::vector<CatalogHit> hits;
    bool cutShort = false;
};

// The folding of searches, applied alike to names and keywords: FoldForSearch (TextFold.h).
std::string FoldCase(std::string_view utf8);

// The in-memory search index over the catalog's names, shared by every connection of a service.
//
// Each file is kept as it stands in the catalog (id, name, size, hash, AICH hash), and its name also folded
// (UTF-8) with its character count, so that a search needs no database read. The names are numbered in id
// order (ordinals); for every three adjacent characters, every two adjacent characters of which one is not
// ASCII and every single non-ASCII character the index holds the sorted ordinals of the names that
// contain it. Keywords of one or two ASCII characters have no list: they are checked on the candidates
// of the other keywords, or on every name from the newest down when they stand alone. A search walks the
// rarest of its keywords' lists from the newest name down, checks each candidate against the other lists and
// then by substring match of every keyword, and ranks what it found.
//
// Names committed after the last rebuild sit in a tail that is checked name by name; when the tail grows
// past a limit the lists are rebuilt over everything.
class SearchIndex final {
public:
    // How many of the newest matches are ranked (see Find).
    static constexpr std::size_t kRankWindow = 5000;
    static constexpr std::size_t kDefaultTailLimit = 4096;

    // `tailLimit`: the lists are rebuilt once more than this many names (and more than an eighth of the
    // indexed ones) wait in the tail. 0 rebuilds on every change.
    explicit SearchIndex(std::size_t tailLimit = kDefaultTailLimit) : tailLimit_(tailLimit) {}
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Takes in the rows of `files` with ids above the highest one taken so far. Reads through `db`, which
    // must not be inside a transaction that may still roll back. Safe to call from several threads.
    void CatchUp(sqlite3* db);
    // Adds one file; ids must grow from call to call. For tests and tools that hold files in memory.
    void Add(std::int64_t id, std::string_view name, std::uint64_t size = 0, std::string_view hash = {},
             std::string_view aich = {});

    // The files whose names contain every term (after case folding), best first: fewest characters
    // first, the newest first among equals. When more than kRankWindow names match (and more than
    // `limit`), only the newest of them are ranked. At most `limit` files.
    std::vector<CatalogHit> Find(const std::vector<std::string>& terms, int limit) const;
    // The same, looking no further once `deadline` has passed: the matches found until then are ranked.
    SearchOutcome Search(const std::vector<std::string>& terms, int limit,
                         std::chrono::steady_clock::time_point deadline) const;
    // The same, ids only.
    std::vector<std::int64_t> FindIds(const std::vector<std::string>& terms, int limit) const;

    std::size_t Size() const;

    // Once it returns, no search answers with these files.
    void Remove(const std::vector<std::int64_t>& ids);
    // Changes whenever the answer of a search may change (files taken in or removed).
    std::uint64_t Generation() const;

private:
    struct Posting {
        const std::uint32_t* begin = nullptr;
        const std::uint32_t* end = nullptr;
        std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    };

    std::vector<std::uint32_t> Matches(const std::vector<std::string>& terms, int limit,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool* cutShort = nullptr) const;
    void Append(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                std::string_view aich);
    std::string_view AichOf(std::uint32_t ordinal) const;
    void MaybeRebuild();
    void Rebuild();
    std::uint32_t SlotOf(std::uint64_t key) const; // kNoSlot when the key has no list
    std::string_view Folded(std::uint32_t ordinal) const {
        return std::string_view(folded_).substr(textStart_[ordinal],
                                                textStart_[ordinal + 1] - textStart_[ordinal]);
    }

    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFU;
    static constexpr std::size_t kHashChars = 32;

    std::size_t tailLimit_;
    mutable std::shared_mutex mutex_;
    std::vector<std::int64_t> ids_;         // by ordinal
    std::vector<std::uint32_t> chars_;      // character count of the original name, by ordinal
    std::vector<std::size_t> textStart_{0}; // folded_ offsets, one more than names
    std::string folded_;
    std::vector<std::size_t> nameStart_{0}; // names_ offsets, one more than names
    std::string names_;                     // the names as stored
    std::vector<std::uint64_t> sizes_;
    std::string hashes_;                                         // kHashChars per file
    std::vector<std::uint32_t> aichOrdinals_;                    // ascending: the files that have one
    std::string aiches_;                                         // kHashChars per entry of aichOrdinals_
    std::uint32_t indexed_ = 0;                                  // ordinals below this are in the lists
    std::unordered_map<std::uint64_t, std::uint32_t> wideSlots_; // keys that are not two ASCII characters
    std::vector<std::size_t> listStart_;                         // by slot, one more than slots
    std::vector<std::uint32_t> lists_;
    std::unordered_set<std::int64_t> removed_;
    std::uint64_t generation_ = 0;
};

} // namespace qarn
