#include "Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: halves the lookups of the encoder's inner loop.
struct PairTable {
    std::array<char, 4096 * 2> chars{};
    constexpr PairTable() {
        for (int v = 0; v < 4096; ++v) {
            chars[static_cast<std::size_t>(v) * 2] = kAlphabet[v >> 6];
            chars[static_cast<std::size_t>(v) * 2 + 1] = kAlphabet[v & 63];
        }
    }
};
constexpr PairTable kPairs;

// Every byte value has an entry, so no range test is needed: characters outside the alphabet
// (including "=") decode as 0, exactly like "A".
struct DecodeTable {
    std::array<std::uint32_t, 256> value{};
    constexpr DecodeTable() {
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i);
        }
    }
};
constexpr DecodeTable kDecode;

inline std::uint32_t D(const unsigned char* p, std::size_t i) {
    return kDecode.value[p[i]];
}
// Code units above 255 are outside the alphabet: they count as 0 like every other stray character.
inline std::uint32_t D(const char16_t* p, std::size_t i) {
    return kDecode.value[p[i] > 255 ? 0 : p[i]];
}

template <typename In> std::size_t DecodedLengthOf(const In* text, std::size_t n, std::size_t& pads) {
    pads = 0;
    const std::size_t groups = n / 4; // a trailing incomplete group is ignored
    if (groups == 0) {
        return 0;
    }
    const std::size_t used = groups * 4;
    if (text[used - 1] == '=') {
        pads = text[used - 2] == '=' ? 2 : 1;
    }
    return groups * 3 - pads;
}

template <typename In> std::size_t DecodeInto(const In* p, std::size_t n, unsigned char* d) {
    std::size_t pads = 0;
    const std::size_t length = DecodedLengthOf(p, n, pads);
    const std::size_t groups = n / 4;
    if (groups == 0) {
        return 0;
    }
    for (std::size_t g = 0; g + 1 < groups; ++g, p += 4, d += 3) {
        const std::uint32_t v = (D(p, 0) << 18) | (D(p, 1) << 12) | (D(p, 2) << 6) | D(p, 3);
        d[0] = static_cast<unsigned char>(v >> 16);
        d[1] = static_cast<unsigned char>(v >> 8);
        d[2] = static_cast<unsigned char>(v);
    }
    const std::uint32_t v = (D(p, 0) << 18) | (D(p, 1) << 12) | (D(p, 2) << 6) | D(p, 3);
    const unsigned char last[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v)};
    for (std::size_t i = 0; i < 3 - pads; ++i) {
        d[i] = last[i];
    }
    return length;
}

} // namespace

std::size_t Base64EncodedLength(std::size_t n) {
    return 4 * ((n + 2) / 3);
}

namespace {

template <typename Out> std::size_t EncodeInto(const void* source, std::size_t n, Out* dest) {
    const auto* s = static_cast<const unsigned char*>(source);
    Out* d = dest;
    const std::size_t full = n / 3;
    std::size_t g = 0;
    if constexpr (sizeof(Out) == 1) {
        // Two groups per step, six bytes read as one 64-bit value and eight characters written with two
        // 32-bit stores; the last group or two go through the plain loop below, so nothing is read past n.
        for (; g + 2 < full; g += 2, s += 6, d += 8) {
            // At least nine bytes remain here, so an eight-byte load stays inside the source.
            std::uint64_t w = 0;
            std::memcpy(&w, s, 8);
            if constexpr (std::endian::native == std::endian::little) {
                w = __builtin_bswap64(w);
            }
            const auto a = static_cast<std::uint32_t>(w >> 40);
            const auto b = static_cast<std::uint32_t>((w >> 16) & 0xFFFFFF);
            char out[8];
            std::memcpy(out, &kPairs.chars[(a >> 12) * 2], 2);
            std::memcpy(out + 2, &kPairs.chars[(a & 0xFFF) * 2], 2);
            std::memcpy(out + 4, &kPairs.chars[(b >> 12) * 2], 2);
            std::memcpy(out + 6, &kPairs.chars[(b & 0xFFF) * 2], 2);
            std::memcpy(d, out, 8);
        }
    }
    for (; g < full; ++g, s += 3, d += 4) {
        const std::uint32_t v = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
        const char* hi = &kPairs.chars[(v >> 12) * 2];
        const char* lo = &kPairs.chars[(v & 0xFFF) * 2];
        d[0] = static_cast<Out>(hi[0]);
        d[1] = static_cast<Out>(hi[1]);
        d[2] = static_cast<Out>(lo[0]);
        d[3] = static_cast<Out>(lo[1]);
    }
    switch (n % 3) {
    case 1:
        d[0] = static_cast<Out>(kAlphabet[s[0] >> 2]);
        d[1] = static_cast<Out>(kAlphabet[(s[0] & 0x03) << 4]);
        d[2] = static_cast<Out>('=');
        d[3] = static_cast<Out>('=');
        d += 4;
        break;
    case 2:
        d[0] = static_cast<Out>(kAlphabet[s[0] >> 2]);
        d[1] = static_cast<Out>(kAlphabet[((s[0] & 0x03) << 4) | (s[1] >> 4)]);
        d[2] = static_cast<Out>(kAlphabet[(s[1] & 0x0F) << 2]);
        d[3] = static_cast<Out>('=');
        d += 4;
        break;
    default:
        break;
    }
    return static_cast<std::size_t>(d - dest);
}

} // namespace

namespace {

// Two output characters per 12 input bits as they stand inside a JSON string: "/" is written \/. Each
// entry holds four bytes (the two characters, escapes included, then filler) and the count that counts, side
// by side so that one cache line serves both.
struct EscapedPair {
    char chars[4] = {};
    std::uint32_t length = 0;
};
struct EscapedPairTable {
    std::array<EscapedPair, 4096> pairs{};
    constexpr EscapedPairTable() {
        for (int v = 0; v < 4096; ++v) {
            EscapedPair& p = pairs[static_cast<std::size_t>(v)];
            for (const char c : {kAlphabet[v >> 6], kAlphabet[v & 63]}) {
                if (c == '/') {
                    p.chars[p.length++] = '\\';
                }
                p.chars[p.length++] = c;
            }
        }
    }
};
constexpr EscapedPairTable kEscapedPairs;

// Always four bytes stored, so that no branch depends on an escape; the caller's room allows for it.
inline char* PutEscapedPair(char* d, std::uint32_t v) {
    const EscapedPair& p = kEscapedPairs.pairs[v];
    std::memcpy(d, p.chars, 4);
    return d + p.length;
}

} // namespace

std::size_t Base64EncodeJsonEscaped(const void* source, std::size_t n, char* dest) {
    const auto* s = static_cast<const unsigned char*>(source);
    char* d = dest;
    const std::size_t full = n / 3;
    std::size_t g = 0;
    // Two groups per step from one eight-byte load, as in EncodeInto; at least nine bytes remain, so the
    // load stays inside the source.
    for (; g + 2 < full; g += 2, s += 6) {
        std::uint64_t w = 0;
        std::memcpy(&w, s, 8);
        if constexpr (std::endian::native == std::endian::little) {
            w = __builtin_bswap64(w);
        }
        const auto a = static_cast<std::uint32_t>(w >> 40);
        const auto b = static_cast<std::uint32_t>((w >> 16) & 0xFFFFFF);
        d = PutEscapedPair(d, a >> 12);
        d = PutEscapedPair(d, a & 0xFFF);
        d = PutEscapedPair(d, b >> 12);
        d = PutEscapedPair(d, b & 0xFFF);
    }
    for (; g < full; ++g, s += 3) {
        const std::uint32_t v = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
        d = PutEscapedPair(d, v >> 12);
        d = PutEscapedPair(d, v & 0xFFF);
    }
    const std::size_t rest = n % 3;
    if (rest != 0) {
        char tail[4];
        Base64EncodeBuffer(s, rest, tail);
        for (const char c : tail) {
            if (c == '/') {
                *d++ = '\\';
            }
            *d++ = c;
        }
    }
    return static_cast<std::size_t>(d - dest);
}

std::size_t Base64EncodeBuffer(const void* source, std::size_t n, char* dest) {
    return EncodeInto(source, n, dest);
}

std::u16string Base64EncodeWide(const void* bytes, std::size_t n) {
    std::u16string out(Base64EncodedLength(n), u'\0');
    EncodeInto(bytes, n, out.data());
    return out;
}

std::string Base64Encode(const void* bytes, std::size_t n) {
    std::string out(Base64EncodedLength(n), '\0');
    Base64EncodeBuffer(bytes, n, out.data());
    return out;
}

std::string Base64Encode(const std::string& bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}

std::string Base64Encode(const std::u16string& text) {
    std::string narrow(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        narrow[i] = text[i] < 256 ? static_cast<char>(text[i]) : '?';
    }
    return Base64Encode(narrow.data(), narrow.size());
}

std::size_t Base64DecodedLength(const char* text, std::size_t n, std::size_t& pads) {
    return DecodedLengthOf(reinterpret_cast<const unsigned char*>(text), n, pads);
}

std::size_t Base64DecodedLength(const char* text, std::size_t n) {
    std::size_t pads = 0;
    return Base64DecodedLength(text, n, pads);
}

std::size_t Base64DecodeBuffer(const char* text, std::size_t n, void* dest) {
    return DecodeInto(reinterpret_cast<const unsigned char*>(text), n, static_cast<unsigned char*>(dest));
}

std::string Base64DecodeBytes(const char16_t* text, std::size_t n) {
    std::size_t pads = 0;
    std::string out(DecodedLengthOf(text, n, pads), '\0');
    DecodeInto(text, n, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string Base64DecodeBytes(const char* text, std::size_t n) {
    std::string out(Base64DecodedLength(text, n), '\0');
    Base64DecodeBuffer(text, n, out.data());
    return out;
}

std::u16string Base64Decode(const char* text, std::size_t n) {
    const std::string bytes = Base64DecodeBytes(text, n);
    std::u16string out(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = static_cast<unsigned char>(bytes[i]);
    }
    return out;
}

std::u16string Base64Decode(const std::string& text) {
    return Base64Decode(text.data(), text.size());
}
