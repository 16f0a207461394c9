#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qarn::index_detail {

// Calls found(at) for each place `at` where `term` (not empty) stands in `text`, in order, until it returns
// true; returns whether it did. The names checked are short and the terms few, so instead of looking for
// the term's first byte again and again, sixteen places at a time are checked for its first and its last
// byte together, and only where both are found the bytes between. It runs once for every candidate name,
// so it is always inlined into the check (as a header function GCC would otherwise call it).
template <typename Found>
[[gnu::always_inline]] inline bool FindText(std::string_view text, std::string_view term, Found&& found) {
    const std::size_t m = term.size();
    if (text.size() < m) {
        return false;
    }
    const char* p = text.data();
    if (m < 2) {
        for (const char* at = p;
             (at = static_cast<const char*>(
                  std::memchr(at, term[0], text.size() - static_cast<std::size_t>(at - p)))) != nullptr;
             ++at) {
            if (found(static_cast<std::size_t>(at - p))) {
                return true;
            }
        }
        return false;
    }
    const char* inner = term.data() + 1;
    const std::size_t innerSize = m - 2;
    const std::size_t starts = text.size() - m + 1; // the places the term can start at
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(term[0]);
    const __m128i last = _mm_set1_epi8(term[m - 1]);
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        for (; hits != 0; hits &= hits - 1) {
            const auto at = i + static_cast<std::size_t>(std::countr_zero(hits));
            if (std::memcmp(p + at + 1, inner, innerSize) == 0 && found(at)) {
                return true;
            }
        }
    }
#endif
    for (; i < starts; ++i) {
        if (p[i] == term[0] && p[i + m - 1] == term[m - 1] && std::memcmp(p + i + 1, inner, innerSize) == 0 &&
            found(i)) {
            return true;
        }
    }
    return false;
}

// Whether `text` contains `term` (not empty).
[[gnu::always_inline]] inline bool HasText(std::string_view text, std::string_view term) {
    if (term.size() < 2) {
        return text.size() >= term.size() &&
               (term.empty() || std::memchr(text.data(), term[0], text.size()) != nullptr);
    }
    return FindText(text, term, [](std::size_t) { return true; });
}

} // namespace qarn::index_detail
