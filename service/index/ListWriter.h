/*
 * Packs one list into blocks of at most kBlock ordinals. Add gathers ordinals in a buffer, and
 * each full buffer becomes a head plus bit-packed gaps. Finish writes the remainder and returns
 * the entry that leads to the blocks. Writers on one segment must run one after another, since a
 * list's heads are found by counting on from its first.
 */
#pragma once

#include "Segment.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace qarn::index_detail {

// Appends one list, ascending ordinals, to a segment's heads and postings.
class ListWriter {
public:
    explicit ListWriter(Segment& segment)
        : segment_(segment), firstHead_(static_cast<std::uint32_t>(segment.heads.size())) {}

    void Add(std::uint32_t o) {
        buffer_[n_++] = o;
        ++count_;
        if (n_ == kBlock) {
            Flush();
        }
    }
    std::uint32_t Count() const { return count_; }
    // The list's directory entry; count_ must not be 0.
    ListEntry Finish(std::uint64_t key) {
        // A lone ordinal travels in the entry itself, where longer lists hold their first head's
        // index; ListCursor tells them apart by the count.
        if (count_ == 1) {
            return {key, 1, buffer_[0]};
        }
        if (n_ > 0) {
            Flush();
        }
        return {key, count_, firstHead_};
    }

private:
    void Flush() {
        auto& out = segment_.postings;
        if (out.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw ECatalogError("search index: segment lists too long");
        }
        // The head keeps the first ordinal whole, so the packed part holds only the gaps after it.
        segment_.heads.push_back({buffer_[0], static_cast<std::uint32_t>(out.size())});
        std::uint32_t widest = 0;
        for (std::uint32_t i = 1; i < n_; ++i) {
            // Ordinals must strictly ascend, so gaps are stored less one: 5, 6, 9 give 0 and 2,
            // hence width 2. A consecutive run has width 0 and needs just the width byte.
            widest |= buffer_[i] - buffer_[i - 1] - 1;
        }
        const auto width = static_cast<unsigned>(std::bit_width(widest));
        std::uint8_t packed[1 + kBlock * sizeof(std::uint32_t)];
        packed[0] = static_cast<std::uint8_t>(width);
        std::size_t length = 1;
        if (width > 0) {
            std::uint64_t pending = 0;
            unsigned bits = 0;
            for (std::uint32_t i = 1; i < n_; ++i) {
                pending |= static_cast<std::uint64_t>(buffer_[i] - buffer_[i - 1] - 1) << bits;
                bits += width;
                // Fewer than 32 bits are left over each time, so adding up to 32 more cannot
                // overflow pending.
                if (bits >= 32) {
                    const auto low = static_cast<std::uint32_t>(pending);
                    std::memcpy(packed + length, &low, sizeof low);
                    length += sizeof low;
                    pending >>= 32;
                    bits -= 32;
                }
            }
            // Leftover bits are rounded up to whole bytes: 11 bits take two.
            for (; bits > 0; bits = bits > 8 ? bits - 8 : 0, pending >>= 8) {
                packed[length++] = static_cast<std::uint8_t>(pending);
            }
        }
        out.insert(out.end(), packed, packed + length);
        n_ = 0;
    }

    Segment& segment_;
    std::uint32_t firstHead_;
    std::uint32_t count_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t buffer_[kBlock];
};

} // namespace qarn::index_detail
