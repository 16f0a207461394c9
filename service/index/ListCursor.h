#pragma once

#include "Segment.h"

#include <cstdint>

namespace qarn::index_detail {

// Answers "is ordinal o on the list?" for falling o.
class ListCursor {
public:
    ListCursor(const Segment& segment, const ListEntry& entry)
        : segment_(&segment), entry_(&entry), blocks_(Segment::Blocks(entry)) {}

    bool Contains(std::uint32_t o) {
        if (entry_->count == 1) {
            return entry_->where == o;
        }
        if (n_ == 0 || buffer_[0] > o) {
            // The block holding o is the last one (below the one at hand) that starts at or before o.
            const BlockHead* heads = segment_->heads.data() + entry_->where;
            const std::uint32_t end = n_ == 0 ? blocks_ : block_;
            const BlockHead* after = std::upper_bound(
                heads, heads + end, o, [](std::uint32_t v, const BlockHead& h) { return v < h.first; });
            if (after == heads) {
                return false;
            }
            block_ = static_cast<std::uint32_t>(after - heads - 1);
            n_ = segment_->Decode(*entry_, block_, buffer_);
            at_ = n_ - 1;
        }
        // The candidates fall within the block too: step down from the last one asked about.
        while (buffer_[at_] > o) {
            --at_;
        }
        return buffer_[at_] == o;
    }

private:
    const Segment* segment_;
    const ListEntry* entry_;
    std::uint32_t blocks_;
    std::uint32_t block_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t at_ = 0; // buffer_[at_] <= the last ordinal asked about
    std::uint32_t buffer_[kBlock];
};

} // namespace qarn::index_detail
