#pragma once

// The short keys of a folded text, under which both the in-memory index and the PostgreSQL catalog list
// names: each character beyond ASCII, and each pair of adjacent characters one of which is beyond ASCII.
// (Keywords of one or two ASCII characters are found otherwise: through the index's trigram keys, or the
// PostgreSQL catalog's listing of short ASCII keys.)

#include "TextConv.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace qarn {

// Whether the character `c` alone is a short key.
constexpr bool IsShortKey(char32_t c) {
    return c >= 0x80;
}
// Whether the adjacent characters `a` and `b` are a short key.
constexpr bool IsShortKey(char32_t a, char32_t b) {
    return a >= 0x80 || b >= 0x80;
}

// The code points of a UTF-8 text, as NextCodePoint reads them.
inline std::vector<char32_t> CodePoints(std::string_view utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        out.push_back(NextCodePoint(utf8, i));
    }
    return out;
}

} // namespace qarn
