#include "SearchIndex.h"

#include "Catalog.h"
#include "TextConv.h"
#include "TextFold.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace qarn {

namespace {

// List keys: every three adjacent characters (a trigram), every two adjacent characters of which one is
// not ASCII (Chinese words are often two characters long) and every single non-ASCII character. Three
// ASCII characters are slot a*128*128+b*128+c directly; the other keys go through a hash map.
constexpr std::uint32_t kDirectSlots = 128 * 128 * 128;
constexpr std::uint64_t kPairMark = 0x1FFFFEULL << 42;
constexpr std::uint64_t kSingleMark = 0x1FFFFFULL << 42;

std::uint64_t TripleKey(char32_t a, char32_t b, char32_t c) {
    return (static_cast<std::uint64_t>(a) << 42) | (static_cast<std::uint64_t>(b) << 21) | c;
}

// The direct slot of a key of three ASCII characters, else kDirectSlots.
std::uint32_t DirectSlot(std::uint64_t key) {
    const auto a = key >> 42;
    const auto b = (key >> 21) & 0x1FFFFF;
    const auto c = key & 0x1FFFFF;
    if (a < 0x80 && b < 0x80 && c < 0x80) {
        return static_cast<std::uint32_t>((a << 14) | (b << 7) | c);
    }
    return kDirectSlots;
}

// Calls f(key) for every list key of a folded text (a key may come more than once).
template <typename F> void ForEachKey(std::string_view folded, F&& f) {
    std::size_t i = 0;
    char32_t p2 = 0;
    char32_t p1 = 0;
    std::size_t seen = 0;
    while (i < folded.size()) {
        const char32_t c = NextCodePoint(folded, i);
        ++seen;
        if (seen >= 3) {
            f(TripleKey(p2, p1, c));
        }
        if (seen >= 2 && (p1 >= 0x80 || c >= 0x80)) {
            f(kPairMark | (static_cast<std::uint64_t>(p1) << 21) | c);
        }
        if (c >= 0x80) {
            f(kSingleMark | c);
        }
        p2 = p1;
        p1 = c;
    }
}

// The keys a term must find in a name: its trigrams, or for a shorter term its pair or single character
// when they are not ASCII. Empty for one or two ASCII characters (no list holds them).
std::vector<std::uint64_t> TermKeys(std::string_view folded) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < folded.size();) {
        chars.push_back(NextCodePoint(folded, i));
    }
    std::vector<std::uint64_t> keys;
    if (chars.size() >= 3) {
        for (std::size_t k = 2; k < chars.size(); ++k) {
            keys.push_back(TripleKey(chars[k - 2], chars[k - 1], chars[k]));
        }
    } else if (chars.size() == 2 && (chars[0] >= 0x80 || chars[1] >= 0x80)) {
        keys.push_back(kPairMark | (static_cast<std::uint64_t>(chars[0]) << 21) | chars[1]);
    } else if (chars.size() == 1 && chars[0] >= 0x80) {
        keys.push_back(kSingleMark | chars[0]);
    }
    return keys;
}

} // namespace

std::string FoldCase(std::string_view utf8) {
    return FoldForSearch(utf8);
}

void SearchIndex::CatchUp(sqlite3* db) {
    std::int64_t last = 0;
    {
        std::shared_lock lock(mutex_);
        last = ids_.empty() ? std::numeric_limits<std::int64_t>::min() : ids_.back();
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, name, size, hash, aich FROM files WHERE id > ? ORDER BY id", -1,
                           &raw, nullptr) != SQLITE_OK) {
        throw ECatalogError(std::string("search index: ") + sqlite3_errmsg(db));
    }
    SqliteStmt stmt(raw);
    sqlite3_bind_int64(raw, 1, last);
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) {
        return;
    }
    std::unique_lock lock(mutex_);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(raw)) {
        const std::int64_t id = sqlite3_column_int64(raw, 0);
        if (!ids_.empty() && id <= ids_.back()) {
            continue; // another connection took it in meanwhile
        }
        const auto text = [raw](int col) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
            return std::string_view(t != nullptr ? t : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
        };
        Append(id, text(1), static_cast<std::uint64_t>(sqlite3_column_int64(raw, 2)), text(3), text(4));
    }
    if (rc != SQLITE_DONE) {
        throw ECatalogError(std::string("search index: ") + sqlite3_errmsg(db));
    }
    MaybeRebuild();
}

void SearchIndex::Add(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                      std::string_view aich) {
    std::unique_lock lock(mutex_);
    if (!ids_.empty() && id <= ids_.back()) {
        throw ECatalogError("search index: ids must grow");
    }
    Append(id, name, size, hash, aich);
    MaybeRebuild();
}

std::size_t SearchIndex::Size() const {
    std::shared_lock lock(mutex_);
    return ids_.size();
}

void SearchIndex::Append(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                         std::string_view aich) {
    // Folded first: should the folding fail (its tables missing), the index stays as it was.
    const std::string folded = FoldCase(name);
    ids_.push_back(id);
    names_ += name;
    nameStart_.push_back(names_.size());
    sizes_.push_back(size);
    // The catalog holds 32 characters; anything else (only possible through Add) is cut or padded.
    hashes_ += hash.substr(0, kHashChars);
    hashes_.append(kHashChars - std::min(hash.size(), kHashChars), ' ');
    // Only the files that carry an AICH hash take room for one.
    if (aich.size() == kHashChars) {
        aichOrdinals_.push_back(static_cast<std::uint32_t>(ids_.size() - 1));
        aiches_ += aich;
    }
    chars_.push_back(static_cast<std::uint32_t>(CountCodePoints(folded)));
    folded_ += folded;
    textStart_.push_back(folded_.size());
    ++generation_;
}

void SearchIndex::MaybeRebuild() {
    const std::size_t tail = ids_.size() - indexed_;
    if (tail > 0 && tail >= tailLimit_ && tail >= indexed_ / 8) {
        Rebuild();
    }
}

std::uint32_t SearchIndex::SlotOf(std::uint64_t key) const {
    if (const std::uint32_t direct = DirectSlot(key); direct != kDirectSlots) {
        return direct;
    }
    const auto it = wideSlots_.find(key);
    return it == wideSlots_.end() ? kNoSlot : it->second;
}

void SearchIndex::Rebuild() {
    const auto n = static_cast<std::uint32_t>(ids_.size());
    wideSlots_.clear();
    std::vector<std::size_t> counts(kDirectSlots, 0);
    std::vector<std::uint32_t> lastSeen(kDirectSlots, kNoSlot);
    auto slotFor = [&](std::uint64_t key) {
        if (const std::uint32_t direct = DirectSlot(key); direct != kDirectSlots) {
            return direct;
        }
        const auto [it, added] = wideSlots_.try_emplace(key, static_cast<std::uint32_t>(counts.size()));
        if (added) {
            counts.push_back(0);
            lastSeen.push_back(kNoSlot);
        }
        return it->second;
    };
    // Two passes: count each list's length (a name counts once per key), then fill the lists.
    for (std::uint32_t o = 0; o < n; ++o) {
        ForEachKey(Folded(o), [&](std::uint64_t key) {
            const std::uint32_t slot = slotFor(key);
            if (lastSeen[slot] != o) {
                lastSeen[slot] = o;
                ++counts[slot];
            }
        });
    }
    listStart_.assign(counts.size() + 1, 0);
    for (std::size_t s = 0; s < counts.size(); ++s) {
        listStart_[s + 1] = listStart_[s] + counts[s];
    }
    lists_.assign(listStart_.back(), 0);
    std::vector<std::size_t> cursor(listStart_.begin(), listStart_.end() - 1);
    std::fill(lastSeen.begin(), lastSeen.end(), kNoSlot);
    for (std::uint32_t o = 0; o < n; ++o) {
        ForEachKey(Folded(o), [&](std::uint64_t key) {
            const std::uint32_t slot = SlotOf(key);
            if (lastSeen[slot] != o) {
                lastSeen[slot] = o;
                lists_[cursor[slot]++] = o;
            }
        });
    }
    indexed_ = n;
}

std::vector<CatalogHit> SearchIndex::Find(const std::vector<std::string>& terms, int limit) const {
    return Search(terms, limit, std::chrono::steady_clock::time_point::max()).hits;
}

void SearchIndex::Remove(const std::vector<std::int64_t>& ids) {
    std::unique_lock lock(mutex_);
    removed_.insert(ids.begin(), ids.end());
    ++generation_;
}

std::uint64_t SearchIndex::Generation() const {
    std::shared_lock lock(mutex_);
    return generation_;
}

SearchOutcome SearchIndex::Search(const std::vector<std::string>& terms, int limit,
                                  std::chrono::steady_clock::time_point deadline) const {
    std::shared_lock lock(mutex_);
    SearchOutcome outcome;
    const std::vector<std::uint32_t> ordinals = Matches(terms, limit, deadline, &outcome.cutShort);
    std::vector<CatalogHit>& hits = outcome.hits;
    hits.reserve(ordinals.size());
    for (const std::uint32_t o : ordinals) {
        CatalogHit hit;
        hit.id = ids_[o];
        hit.name.assign(names_, nameStart_[o], nameStart_[o + 1] - nameStart_[o]);
        hit.size = sizes_[o];
        hit.hash.assign(hashes_, o * kHashChars, kHashChars);
        hit.aich = AichOf(o);
        hits.push_back(std::move(hit));
    }
    return outcome;
}

std::string_view SearchIndex::AichOf(std::uint32_t ordinal) const {
    const auto it = std::lower_bound(aichOrdinals_.begin(), aichOrdinals_.end(), ordinal);
    if (it == aichOrdinals_.end() || *it != ordinal) {
        return {};
    }
    return std::string_view(aiches_).substr(static_cast<std::size_t>(it - aichOrdinals_.begin()) * kHashChars,
                                            kHashChars);
}

std::vector<std::int64_t> SearchIndex::FindIds(const std::vector<std::string>& terms, int limit) const {
    std::shared_lock lock(mutex_);
    std::vector<std::int64_t> ids;
    for (const std::uint32_t o : Matches(terms, limit, std::chrono::steady_clock::time_point::max())) {
        ids.push_back(ids_[o]);
    }
    return ids;
}

// The ordinals of the best matches, best first; the caller holds the lock.
std::vector<std::uint32_t> SearchIndex::Matches(const std::vector<std::string>& terms, int limit,
                                                std::chrono::steady_clock::time_point deadline,
                                                bool* cutShort) const {
    if (limit <= 0) {
        return {};
    }
    std::vector<std::string> folded;
    folded.reserve(terms.size());
    for (const auto& term : terms) {
        // A keyword of nothing but characters the folding drops (such as zero-width spaces) asks for
        // nothing; a search of only such keywords finds nothing.
        if (std::string f = FoldCase(term); !f.empty()) {
            folded.push_back(std::move(f));
        }
    }
    if (folded.empty() && !terms.empty()) {
        return {};
    }
    // The lists every match must be on; a key without a list means no indexed name matches.
    std::vector<Posting> lists;
    bool noIndexedMatch = false;
    for (const auto& term : folded) {
        for (const std::uint64_t key : TermKeys(term)) {
            const std::uint32_t slot = SlotOf(key);
            if (slot == kNoSlot || slot + 1 >= listStart_.size() ||
                listStart_[slot] == listStart_[slot + 1]) {
                noIndexedMatch = true;
                break;
            }
            lists.push_back({lists_.data() + listStart_[slot], lists_.data() + listStart_[slot + 1]});
        }
    }
    std::sort(lists.begin(), lists.end(), [](const Posting& a, const Posting& b) {
        return a.size() != b.size() ? a.size() < b.size() : a.begin < b.begin;
    });
    lists.erase(std::unique(lists.begin(), lists.end(),
                            [](const Posting& a, const Posting& b) { return a.begin == b.begin; }),
                lists.end());
    // The rarest list drives; two more narrow its candidates before the substring check.
    constexpr std::size_t kListsChecked = 3;
    if (lists.size() > kListsChecked) {
        lists.resize(kListsChecked);
    }

    const std::size_t window = std::max(static_cast<std::size_t>(limit), kRankWindow);
    std::vector<std::uint32_t> matches;
    std::uint32_t checked = 0;
    bool late = false;
    auto verify = [&](std::uint32_t o) {
        if ((++checked & 255U) == 0 && std::chrono::steady_clock::now() > deadline) {
            late = true;
        }
        if (!removed_.empty() && removed_.count(ids_[o]) != 0) {
            return false;
        }
        const std::string_view name = Folded(o);
        for (const auto& term : folded) {
            if (name.find(term) == std::string_view::npos) {
                return false;
            }
        }
        return true;
    };
    const auto n = static_cast<std::uint32_t>(ids_.size());
    for (std::uint32_t o = n; o-- > indexed_ && matches.size() < window && !late;) {
        if (verify(o)) {
            matches.push_back(o);
        }
    }
    if (!noIndexedMatch && matches.size() < window) {
        if (lists.empty()) {
            for (std::uint32_t o = indexed_; o-- > 0 && matches.size() < window && !late;) {
                if (verify(o)) {
                    matches.push_back(o);
                }
            }
        } else {
            // Lists are ascending; walking down, the part of each other list above the candidate is done.
            std::vector<const std::uint32_t*> ends;
            for (std::size_t k = 1; k < lists.size(); ++k) {
                ends.push_back(lists[k].end);
            }
            for (const std::uint32_t* p = lists[0].end;
                 p != lists[0].begin && matches.size() < window && !late;) {
                const std::uint32_t o = *--p;
                bool onAll = true;
                for (std::size_t k = 1; k < lists.size() && onAll; ++k) {
                    const std::uint32_t* at = std::upper_bound(lists[k].begin, ends[k - 1], o);
                    ends[k - 1] = at;
                    onAll = at != lists[k].begin && *(at - 1) == o;
                }
                if (onAll && verify(o)) {
                    matches.push_back(o);
                }
            }
        }
    }
    if (cutShort != nullptr) {
        *cutShort = late;
    }
    const auto better = [this](std::uint32_t a, std::uint32_t b) {
        return chars_[a] != chars_[b] ? chars_[a] < chars_[b] : a > b;
    };
    const std::size_t keep = std::min(matches.size(), static_cast<std::size_t>(limit));
    std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(keep), matches.end(),
                      better);
    matches.resize(keep);
    return matches;
}

} // namespace qarn
