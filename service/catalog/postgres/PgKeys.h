#pragma once

// The short keys the PostgreSQL catalog lists names under: the keys beyond ASCII of every name, and the
// short ASCII keys of the names of a large first import.

#include "ShortKeys.h"
#include "TextConv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::pg {

// The keys of a folded text beyond ASCII: each such character, and each pair of adjacent characters one of
// which is such; sorted, each once.
inline std::vector<std::string> GramsOf(const std::vector<char32_t>& chars) {
    std::vector<std::string> grams;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (IsShortKey(chars[i])) {
            std::string one;
            AppendUtf8(chars[i], one);
            grams.push_back(std::move(one));
        }
        if (i + 1 < chars.size() && IsShortKey(chars[i], chars[i + 1])) {
            std::string two;
            AppendUtf8(chars[i], two);
            AppendUtf8(chars[i + 1], two);
            grams.push_back(std::move(two));
        }
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
}

// The short ASCII keys of a folded text, each once: every ASCII character, and every pair of adjacent ASCII
// characters, as codes (kAsciiKeyCount of them). A name holds an ASCII keyword of one or two characters
// exactly when it holds the keyword as a key. file_grams lists the names of the rare keys too, those that
// fewer than kListedShare of the names of the first large import held: a search for one reads them off
// the index instead of checking the newest names down until enough match.
constexpr std::size_t kAsciiKeyCount = 128 * 128 + 128;

template <typename F> void AsciiKeyCodes(std::string_view folded, std::vector<std::uint8_t>& seen, F each) {
    thread_local std::vector<std::size_t> codes;
    codes.clear();
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const auto c = static_cast<unsigned char>(folded[i]);
        if (c >= 0x80) {
            continue;
        }
        codes.push_back(128 * 128 + c);
        if (i + 1 < folded.size() && static_cast<unsigned char>(folded[i + 1]) < 0x80) {
            codes.push_back(c * 128 + static_cast<unsigned char>(folded[i + 1]));
        }
    }
    for (const std::size_t code : codes) {
        if (seen[code] == 0) {
            seen[code] = 1;
            each(code);
        }
    }
    for (const std::size_t code : codes) {
        seen[code] = 0;
    }
}

inline std::string AsciiKey(std::size_t code) {
    if (code >= 128 * 128) {
        return std::string(1, static_cast<char>(code - 128 * 128));
    }
    return {static_cast<char>(code / 128), static_cast<char>(code % 128)};
}

inline bool AllAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

} // namespace qarn::pg
