#pragma once

// How segments with lists are made: from rows, or by merging adjacent segments.

#include "Segment.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qarn::index_detail {

// Appends the rows of `from` to `to` but those of `removed`, whose ids go to purged. Once a row is left
// out, `remap` (when given) receives the new ordinal of every row of `from` (kNone: left out); it stays
// empty while the ordinals only shift.
void CopyLive(const Rows& from, const std::vector<std::int64_t>& removed, Rows& to,
              std::vector<std::int64_t>& purged, std::vector<std::uint32_t>* remap);
// A segment with the lists of `rows`.
std::shared_ptr<Segment> BuildLists(Rows rows);
// One segment of `parts` (adjacent, in id order), without the rows of `removed`; their ids go to purged.
// Null when `stop` is set meanwhile.
std::shared_ptr<Segment> MergeLists(const std::vector<const Segment*>& parts,
                                    const std::vector<std::int64_t>& removed,
                                    std::vector<std::int64_t>& purged, const std::atomic<bool>& stop);

} // namespace qarn::index_detail
