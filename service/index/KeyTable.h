#pragma once

#include "IndexLimits.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarn::index_detail {

// List keys to slot numbers while lists are built (open addressing).
class KeyTable {
public:
    explicit KeyTable(std::size_t expected) {
        Resize(std::bit_ceil(std::max<std::size_t>(64, expected * 2)));
    }

    // The key's slot; a new key gets the next number.
    std::uint32_t Slot(std::uint64_t key) {
        for (std::size_t at = Spot(key);; at = (at + 1) & mask_) {
            if (slots_[at] == kNone) {
                if ((keys_.size() + 1) * 10 > slots_.size() * 7) {
                    Resize(slots_.size() * 2);
                    return Slot(key);
                }
                slots_[at] = static_cast<std::uint32_t>(keys_.size());
                cells_[at] = key;
                keys_.push_back(key);
                return slots_[at];
            }
            if (cells_[at] == key) {
                return slots_[at];
            }
        }
    }
    // A slot for a key that is never looked up here (the caller keeps its own table of such keys).
    std::uint32_t NewSlot(std::uint64_t key) {
        keys_.push_back(key);
        return static_cast<std::uint32_t>(keys_.size() - 1);
    }
    std::uint64_t KeyOf(std::uint32_t slot) const { return keys_[slot]; }
    std::size_t Size() const { return keys_.size(); }

private:
    std::size_t Spot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void Resize(std::size_t capacity) {
        cells_.assign(capacity, 0);
        slots_.assign(capacity, kNone);
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
            std::size_t at = Spot(keys_[slot]);
            while (slots_[at] != kNone) {
                at = (at + 1) & mask_;
            }
            cells_[at] = keys_[slot];
            slots_[at] = static_cast<std::uint32_t>(slot);
        }
    }

    std::vector<std::uint64_t> cells_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> keys_; // by slot
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

} // namespace qarn::index_detail
