#pragma once

// Where words begin in a folded name, for the ranking that puts the names in which every keyword begins a
// word first. A word is a run of ASCII letters or a run of ASCII digits; every other character (a space,
// punctuation, any character beyond ASCII, Chinese among them, which has no spaces) stands alone. So a
// keyword begins a word where it starts the name, follows a character that is not of its first
// character's kind ("moon" in "the.moon", "264" in "x264", "p" in "720p", "moon" after "电影"), or starts
// with a character that is neither an ASCII letter nor a digit ("电影", ".mkv"): such a keyword begins a
// word wherever it stands.

#include "HasText.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn::index_detail {

enum class CharKind : std::uint8_t { Letter, Digit, Other };

// The kind of a character (a code point, or the first byte of its UTF-8 form: every byte of a character
// beyond ASCII is beyond ASCII too).
constexpr CharKind KindOf(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return CharKind::Letter;
    }
    return c >= '0' && c <= '9' ? CharKind::Digit : CharKind::Other;
}
constexpr CharKind KindOf(char byte) {
    return KindOf(static_cast<char32_t>(static_cast<unsigned char>(byte)));
}

// Whether a word of letters or digits begins at the character `c` that follows `before` (0 at the name's
// start). Elsewhere a keyword begins a word only when it starts with neither a letter nor a digit.
constexpr bool WordBeginsAt(char32_t before, char32_t c) {
    const CharKind kind = KindOf(c);
    return kind != CharKind::Other && KindOf(before) != kind;
}

// Whether `term` (folded, not empty) begins a word wherever it stands: its first character is neither an
// ASCII letter nor a digit.
inline bool BeginsWordAnywhere(std::string_view term) {
    return term.empty() || KindOf(term[0]) == CharKind::Other;
}

// Whether the folded text `text` holds `term` (folded, not empty) where a word begins; `held`, when given,
// is set to whether it holds the term at all.
[[gnu::always_inline]] inline bool HasWordStart(std::string_view text, std::string_view term,
                                                bool* held = nullptr) {
    if (BeginsWordAnywhere(term)) {
        const bool has = HasText(text, term);
        if (held != nullptr) {
            *held = has;
        }
        return has;
    }
    // The term starts with an ASCII byte, so every place it is found at starts a character.
    bool any = false;
    const bool begins = FindText(text, term, [text, &any](std::size_t at) {
        any = true;
        const auto byte = [text](std::size_t i) {
            return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
        };
        return WordBeginsAt(at == 0 ? 0 : byte(at - 1), byte(at));
    });
    if (held != nullptr) {
        *held = any;
    }
    return begins;
}

} // namespace qarn::index_detail
