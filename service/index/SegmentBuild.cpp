/*
 * Makes segments with lists in two ways: from plain rows, by gathering each name's keys and
 * sorting row ordinals under them, or from existing segments, by decoding their lists and joining
 * them key by key without deriving keys again. Both ways write the lists in ascending key order
 * and end in Seal; until the caller publishes the result, no search can see it. One copying step
 * leaves out removed rows for merges and for the unindexed tail alike, and reports the dropped ids
 * for the caller's Change.
 */
#include "SegmentBuild.h"

#include "KeyTable.h"
#include "ListKeys.h"
#include "ListWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qarn::index_detail {

// Copies in whole runs between dropped rows. `removed` must be ascending, and calls sharing
// `purged` must go in id order, since Publish runs set_difference over it. `remap` must come in
// empty and stays empty when nothing is dropped, which tells MergeLists that a plain offset will
// do. With 10 rows already in `to` and ordinal 2 of 5 removed, it becomes 10, 11, kNone, 12, 13.
void CopyLive(const Rows& from, const std::vector<std::int64_t>& removed, Rows& to,
              std::vector<std::int64_t>& purged, std::vector<std::uint32_t>* remap) {
    if (from.Empty()) {
        return;
    }
    std::uint32_t run = 0; // the first row not copied yet
    auto it = removed.empty() ? removed.end() : std::lower_bound(removed.begin(), removed.end(), from.Id(0));
    for (; it != removed.end() && *it <= from.LastId(); ++it) {
        const std::uint32_t o = from.Ordinal(*it);
        // A removed id may have no row here: ids can have gaps within a segment.
        if (o == kNone) {
            continue;
        }
        if (remap != nullptr) {
            // Needs to.Count() as it is before AppendRows below; afterwards each entry would be
            // too high by the run's length.
            for (std::uint32_t k = run; k < o; ++k) {
                remap->push_back(to.Count() + (k - run));
            }
            remap->push_back(kNone);
        }
        to.AppendRows(from, run, o);
        purged.push_back(*it);
        run = o + 1;
    }
    if (remap != nullptr && !remap->empty()) {
        for (std::uint32_t k = run; k < from.Count(); ++k) {
            remap->push_back(to.Count() + (k - run));
        }
    }
    to.AppendRows(from, run, from.Count());
}

namespace {

void Seal(Segment& segment) {
    // Must come after the last list is written: Decode loads eight bytes at a time, even where
    // fewer are left of the final list.
    segment.postings.resize(segment.postings.size() + sizeof(std::uint64_t), 0);
    segment.rows.ShrinkToFit();
    segment.directory.shrink_to_fit();
    segment.heads.shrink_to_fit();
    segment.postings.shrink_to_fit();
    AdviseHugePages(segment.directory);
    AdviseHugePages(segment.heads);
    AdviseHugePages(segment.postings);
}

// Builds of at least kDirectRows rows look the keys of ASCII characters (the last two may be kEnd) up in
// a table of all of them, followed by the word keys of such characters (the first a letter or digit).
constexpr std::size_t kDirectSide = 129;
constexpr std::size_t kTripleSlots = 128 * kDirectSide * kDirectSide;
constexpr std::size_t kWordFirsts = 36; // 0-9 and a-z
constexpr std::size_t kDirectSlots = kTripleSlots + kWordFirsts * kDirectSide * kDirectSide;
constexpr std::uint32_t kDirectRows = 4096;

// A key packs three 21-bit characters, the first on top, with kWordMark as a flag above them.
// Plain "abc" gives (97 * 129 + 98) * 129 + 99 = 1626918; as a word key its first character counts
// as 10 and kTripleSlots is added, giving 2309199. kNone sends the key to the hash table.
std::uint32_t DirectIndex(std::uint64_t key) {
    const bool word = (key & kWordMark) != 0;
    std::uint64_t a = (key & ~kWordMark) >> 42;
    std::uint64_t b = (key >> 21) & 0x1FFFFF;
    std::uint64_t c = key & 0x1FFFFF;
    if (a >= 0x80 || (b >= 0x80 && b != kEnd) || (c >= 0x80 && c != kEnd)) {
        return kNone;
    }
    // Brings kEnd down to 128, the one index per position that ASCII leaves free.
    b = std::min<std::uint64_t>(b, 0x80);
    c = std::min<std::uint64_t>(c, 0x80);
    std::size_t base = 0;
    if (word) {
        if (a >= '0' && a <= '9') {
            a -= '0';
        } else if (a >= 'a' && a <= 'z') {
            a = a - 'a' + 10;
        } else {
            return kNone; // folded names have no capitals; any other key is looked up by hashing
        }
        base = kTripleSlots;
    }
    return static_cast<std::uint32_t>(base + (a * kDirectSide + b) * kDirectSide + c);
}

} // namespace

std::shared_ptr<Segment> BuildLists(Rows rows) {
    auto segment = std::make_shared<Segment>();
    segment->rows = std::move(rows);
    segment->indexed = true;
    const Rows& r = segment->rows;
    const std::uint32_t n = r.Count();
    // The keys of each row (each once) as slot numbers, row after row, then sorted by slot. Keys of ASCII
    // characters (most keys of Latin names) find their slot in a table of every such key, the others (and
    // all of a small build) by hashing.
    KeyTable table(n >= kDirectRows ? r.TextBytes() / 16 + 64 : r.TextBytes() / 4 + 64);
    std::vector<std::uint32_t> direct;
    // The table takes 2729124 entries of four bytes, about 11 MB to fill whatever the number of
    // rows.
    if (n >= kDirectRows) {
        direct.assign(kDirectSlots, kNone);
    }
    std::vector<std::uint32_t> lastRow;
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> seq;
    seq.reserve(r.TextBytes() + 2 * static_cast<std::size_t>(n));
    std::vector<std::size_t> rowEnd(n);
    for (std::uint32_t o = 0; o < n; ++o) {
        ForEachKey(r.Folded(o), [&](std::uint64_t key) {
            std::uint32_t slot = kNone;
            const std::uint32_t d = direct.empty() ? kNone : DirectIndex(key);
            // DirectIndex depends on the key alone, so a key gets its slot either here or by
            // hashing, never both, and its list is not split.
            if (d != kNone) {
                if (direct[d] == kNone) {
                    direct[d] = table.NewSlot(key);
                }
                slot = direct[d];
            } else {
                slot = table.Slot(key);
            }
            // Relies on new slots being numbered without gaps, so that an unseen one equals the
            // current length.
            if (slot == lastRow.size()) {
                lastRow.push_back(kNone);
                starts.push_back(0);
            }
            // A name such as "aaaa" yields the key "aaa" twice; its ordinal may enter the list
            // only once, as lists ascend strictly.
            if (lastRow[slot] != o) {
                lastRow[slot] = o;
                ++starts[slot];
                seq.push_back(slot);
            }
        });
        rowEnd[o] = seq.size();
    }
    std::size_t total = 0;
    // Turns counts into start offsets: 2, 3, 1 become 0, 2, 5, and the total 6 appended below ends
    // the last slot's range.
    for (auto& s : starts) {
        total += std::exchange(s, total);
    }
    starts.push_back(total);
    std::vector<std::uint32_t> flat(seq.size());
    {
        std::vector<std::size_t> cursor(starts.begin(), starts.end() - 1);
        std::uint32_t o = 0;
        // A counting sort: rows are visited in ascending order, so each slot's ordinals come out
        // ascending without sorting them.
        for (std::size_t k = 0; k < seq.size(); ++k) {
            // A loop rather than a single step, because a row without keys ends where the one
            // before it does.
            while (k >= rowEnd[o]) {
                ++o;
            }
            flat[cursor[seq[k]]++] = o;
        }
    }
    // Gives the memory back before the lists are written; clear() would keep the capacity.
    std::vector<std::uint32_t>().swap(seq);
    std::vector<std::uint32_t> order(table.Size());
    for (std::uint32_t slot = 0; slot < order.size(); ++slot) {
        order[slot] = slot;
    }
    // Slots follow first use, but Find and Range search the directory by binary search and need
    // ascending keys.
    std::sort(order.begin(), order.end(),
              [&table](std::uint32_t a, std::uint32_t b) { return table.KeyOf(a) < table.KeyOf(b); });
    segment->directory.reserve(order.size());
    segment->postings.reserve(flat.size());
    for (const std::uint32_t slot : order) {
        ListWriter writer(*segment);
        for (std::size_t k = starts[slot]; k < starts[slot + 1]; ++k) {
            writer.Add(flat[k]);
        }
        segment->directory.push_back(writer.Finish(table.KeyOf(slot)));
    }
    Seal(*segment);
    return segment;
}

// The parts must be in id order, so that their lists, put one after the other, still ascend.
// Returns null when stopped; the caller must then discard `purged` too, which is already filled.
std::shared_ptr<Segment> MergeLists(const std::vector<const Segment*>& parts,
                                    const std::vector<std::int64_t>& removed,
                                    std::vector<std::int64_t>& purged, const std::atomic<bool>& stop) {
    auto segment = std::make_shared<Segment>();
    segment->indexed = true;
    // A part's ordinal o becomes base + o, or remap[o] (kNone: dropped) once a row of it is dropped.
    std::vector<std::uint32_t> base(parts.size());
    std::vector<std::vector<std::uint32_t>> remap(parts.size());
    std::size_t entries = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        base[p] = segment->rows.Count();
        CopyLive(parts[p]->rows, removed, segment->rows, purged, &remap[p]);
        entries += parts[p]->directory.size();
    }
    segment->directory.reserve(entries);
    std::size_t postings = 0;
    for (const Segment* part : parts) {
        postings += part->postings.size();
    }
    segment->postings.reserve(postings);
    // The directories merged by key; each list is the parts' lists one after the other.
    std::vector<std::size_t> at(parts.size(), 0);
    std::uint32_t buffer[kBlock];
    for (std::size_t lists = 0;; ++lists) {
        if (lists % 4096 == 0 && stop.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        std::uint64_t key = std::numeric_limits<std::uint64_t>::max();
        bool any = false;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (at[p] < parts[p]->directory.size()) {
                key = std::min(key, parts[p]->directory[at[p]].key);
                // Tells the end of all directories apart from a key that happens to equal the
                // starting maximum.
                any = true;
            }
        }
        if (!any) {
            break;
        }
        ListWriter writer(*segment);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const Segment& part = *parts[p];
            if (at[p] >= part.directory.size() || part.directory[at[p]].key != key) {
                continue;
            }
            const ListEntry& e = part.directory[at[p]++];
            for (std::uint32_t b = 0; b < Segment::Blocks(e); ++b) {
                const std::uint32_t n = part.Decode(e, b, buffer);
                for (std::uint32_t i = 0; i < n; ++i) {
                    // With parts of 3 and 2 rows and nothing dropped, the bases are 0 and 3:
                    // ordinals 0 and 2 of the first and 1 of the second become 0, 2, 4.
                    const std::uint32_t o = remap[p].empty() ? base[p] + buffer[i] : remap[p][buffer[i]];
                    if (o != kNone) {
                        writer.Add(o);
                    }
                }
            }
        }
        // A key found only in dropped rows gets no directory entry.
        if (writer.Count() > 0) {
            segment->directory.push_back(writer.Finish(key));
        }
    }
    Seal(*segment);
    return segment;
}

} // namespace qarn::index_detail
