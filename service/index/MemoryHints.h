#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qarn::index_detail {

inline void Prefetch(const void* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// Asks that the whole 2 MiB pages within [data, data + bytes) be backed by huge pages. A search reads rows
// and lists at scattered places of a few hundred megabytes: on 4 KiB pages nearly every row it looks at
// costs a walk of the page tables besides the cache miss. Where the system does not do it, nothing changes.
inline void AdviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (from + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (from + bytes) & ~(kHugePage - 1);
    if (end <= begin) {
        return;
    }
    void* const at = reinterpret_cast<void*>(begin);
    // The pages are written already: besides marking the range, they are gathered into huge pages now
    // (MADV_COLLAPSE, Linux 6.1; older kernels refuse it and the pages stay as they are).
    constexpr int kCollapse = 25;
    ::madvise(at, end - begin, MADV_HUGEPAGE);
    ::madvise(at, end - begin, kCollapse);
#else
    (void)data;
    (void)bytes;
#endif
}

template <typename C> void AdviseHugePages(const C& c) {
    AdviseHugePages(c.data(), c.size() * sizeof(*c.data()));
}

} // namespace qarn::index_detail
