#pragma once

// A segment of the index, the snapshot searches read, and what a step of the intake or a merge changes.

#include "IndexLimits.h"
#include "IndexRows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qarn::index_detail {

struct ListEntry {
    std::uint64_t key;
    std::uint32_t count;
    std::uint32_t where; // the ordinal itself when count is 1, else the index of the list's first head
};

struct BlockHead {
    std::uint32_t first;  // the block's first ordinal
    std::uint32_t offset; // where its width byte and packed gaps start in postings
};

struct Segment {
    Rows rows;
    bool indexed = false; // else the tail: no lists, every name is checked
    std::vector<ListEntry> directory;
    std::vector<BlockHead> heads;
    std::vector<std::uint8_t> postings; // followed by 8 zero bytes, so that any read of a word stays inside

    const ListEntry* Find(std::uint64_t key) const {
        const auto it = std::lower_bound(directory.begin(), directory.end(), key,
                                         [](const ListEntry& e, std::uint64_t k) { return e.key < k; });
        return it != directory.end() && it->key == key ? &*it : nullptr;
    }
    // The entries with keys in [low, high).
    std::pair<const ListEntry*, const ListEntry*> Range(std::uint64_t low, std::uint64_t high) const {
        const auto less = [](const ListEntry& e, std::uint64_t k) { return e.key < k; };
        const auto begin = std::lower_bound(directory.begin(), directory.end(), low, less);
        const auto end = std::lower_bound(begin, directory.end(), high, less);
        return {directory.data() + (begin - directory.begin()), directory.data() + (end - directory.begin())};
    }
    static std::uint32_t Blocks(const ListEntry& e) { return (e.count + kBlock - 1) / kBlock; }
    // Writes the ordinals of block `block` of list `e` to out; returns how many.
    std::uint32_t Decode(const ListEntry& e, std::uint32_t block, std::uint32_t* out) const {
        if (e.count == 1) {
            out[0] = e.where;
            return 1;
        }
        const BlockHead& head = heads[e.where + block];
        const std::uint32_t n = std::min(kBlock, e.count - block * kBlock);
        const std::uint8_t* data = postings.data() + head.offset;
        const unsigned width = *data++;
        std::uint32_t value = head.first;
        out[0] = value;
        if (width == 0) {
            for (std::uint32_t i = 1; i < n; ++i) {
                out[i] = ++value;
            }
            return n;
        }
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        for (std::uint32_t i = 1; i < n; ++i) {
            const std::size_t bit = static_cast<std::size_t>(i - 1) * width;
            std::uint64_t word = 0;
            std::memcpy(&word, data + bit / 8, sizeof word);
            value += static_cast<std::uint32_t>((word >> (bit % 8)) & mask) + 1;
            out[i] = value;
        }
        return n;
    }
    std::size_t MemoryBytes() const {
        return sizeof(Segment) + rows.MemoryBytes() + directory.capacity() * sizeof(ListEntry) +
               heads.capacity() * sizeof(BlockHead) + postings.capacity();
    }
};

struct Snapshot {
    std::vector<std::shared_ptr<const Segment>> segments; // in id order; those of the tail last
    std::shared_ptr<const std::vector<std::int64_t>> removed = std::make_shared<std::vector<std::int64_t>>();
    std::size_t rows = 0;     // in the segments
    std::size_t deadRows = 0; // of those, the removed ones
    std::uint64_t generation = 0;

    // Whether a segment holds the file `id`.
    bool Holds(std::int64_t id) const {
        const auto it = std::lower_bound(segments.begin(), segments.end(), id,
                                         [](const auto& s, std::int64_t v) { return s->rows.LastId() < v; });
        return it != segments.end() && (*it)->rows.Ordinal(id) != kNone;
    }
};

// One step of the index's life: segments replaced (a run of them, or none to append), rows new to the
// index and removed files whose rows were dropped.
struct Change {
    std::vector<const Segment*> replaced;
    std::vector<std::shared_ptr<const Segment>> with;
    std::vector<std::int64_t> added;  // ascending
    std::vector<std::int64_t> purged; // ascending
};

struct Match {
    const Segment* segment;
    std::uint32_t ordinal;
    std::int64_t id;
    std::size_t chars;
    bool words; // every term begins a word of the name
};

} // namespace qarn::index_detail
