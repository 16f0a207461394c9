#pragma once

// The compact forms a row keeps its texts in, and the helpers that read and write them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qarn::index_detail {

inline bool IsUpperHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

inline unsigned HexDigit(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
}

constexpr char kBase32Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

inline bool IsBase32(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

inline unsigned Base32Digit(char c) {
    return c >= 'A' ? static_cast<unsigned>(c - 'A') : static_cast<unsigned>(c - '2' + 26);
}

// 32 base32 digits (160 bits) as 20 bytes, the first digit in the top bits of the first byte.
inline void AppendBase32Bytes(std::string& out, std::string_view digits) {
    for (std::size_t k = 0; k < digits.size(); k += 8) {
        std::uint64_t bits = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            bits = (bits << 5) | Base32Digit(digits[k + j]);
        }
        for (int shift = 32; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((bits >> shift) & 0xFF));
        }
    }
}

inline std::string Base32Text(std::string_view bytes) {
    std::string digits;
    digits.reserve(bytes.size() / 5 * 8);
    for (std::size_t k = 0; k + 5 <= bytes.size(); k += 5) {
        std::uint64_t bits = 0;
        for (std::size_t j = 0; j < 5; ++j) {
            bits = (bits << 8) | static_cast<unsigned char>(bytes[k + j]);
        }
        for (int shift = 35; shift >= 0; shift -= 5) {
            digits.push_back(kBase32Digits[(bits >> shift) & 0x1F]);
        }
    }
    return digits;
}

inline void AppendVarint(std::string& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline std::size_t ReadVarint(std::string_view in, std::size_t& at) {
    std::size_t value = 0;
    for (unsigned shift = 0; at < in.size(); shift += 7) {
        const auto b = static_cast<unsigned char>(in[at++]);
        value |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            break;
        }
    }
    return value;
}

// The characters of UTF-8 text: its bytes but the continuation bytes (10xxxxxx), counted eight at a time.
inline std::size_t Utf8Chars(std::string_view text) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t continuations = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, sizeof w);
        // A 1 in the low bit of each continuation byte, summed by the multiplication into the top byte.
        const std::uint64_t marks = (w & ~(w << 1) & kHigh) >> 7;
        continuations += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
    }
    for (; i < text.size(); ++i) {
        continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 ? 1 : 0;
    }
    return text.size() - continuations;
}

// The folded length L of a kCasedName record of `total` bytes, from total = L + ceil(L / 8).
inline std::size_t CasedFoldedLength(std::size_t total) {
    return total - (total + 8) / 9;
}

} // namespace qarn::index_detail
