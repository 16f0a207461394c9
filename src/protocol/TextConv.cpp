#include "TextConv.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qarn {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

// Where it pays, texts are read a 64-bit word at a time: eight bytes, and their top bits; or four UTF-16
// code units, and the bits that are set in a unit above 0x7F.
constexpr std::size_t kWord = 8;
constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
constexpr std::size_t kUnitsPerWord = 4;
constexpr std::uint64_t kUnitsAboveAscii = 0xFF80FF80FF80FF80ULL;

std::uint64_t WordAt(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w); // one load
    return w;
}

// How many of the bits kept by kTopBits are set (the bytes' sum, gathered in the top byte).
std::size_t CountTopBits(std::uint64_t w) {
    return static_cast<std::size_t>(((w >> 7) * 0x0101010101010101ULL) >> 56);
}

// Writes eight ASCII bytes (the word at p) as eight code units.
void WidenWord(const unsigned char* p, char16_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        // Each half spread to four 16-bit lanes: byte k moves to bits 16k..16k+7.
        const auto spread = [](std::uint64_t half) {
            half = (half | (half << 16)) & 0x0000FFFF0000FFFFULL;
            return (half | (half << 8)) & 0x00FF00FF00FF00FFULL;
        };
        const std::uint64_t w = WordAt(p);
        const std::uint64_t lo = spread(w & 0xFFFFFFFFULL);
        const std::uint64_t hi = spread(w >> 32);
        std::memcpy(out, &lo, sizeof lo);
        std::memcpy(out + kWord / 2, &hi, sizeof hi);
    } else {
        for (std::size_t k = 0; k < kWord; ++k) {
            out[k] = p[k];
        }
    }
}

// Writes the low bytes of four code units (the word w) as four bytes.
void NarrowWord(std::uint64_t w, char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        w = (w | (w >> 8)) & 0x0000FFFF0000FFFFULL;
        const auto bytes = static_cast<std::uint32_t>(w | (w >> 16));
        std::memcpy(out, &bytes, sizeof bytes);
    } else {
        for (std::size_t k = 0; k < kUnitsPerWord; ++k) {
            out[k] = static_cast<char>(w >> (16 * (kUnitsPerWord - 1 - k)));
        }
    }
}

// Writes `size` ASCII bytes as as many code units.
void WidenAscii(const unsigned char* p, std::size_t size, char16_t* out) {
    std::size_t i = 0;
    for (; i + kWord <= size; i += kWord) {
        WidenWord(p + i, out + i);
    }
    for (; i < size; ++i) {
        out[i] = p[i];
    }
}

// The length of the run of ASCII bytes at the start of the text.
std::size_t AsciiPrefix(const unsigned char* p, std::size_t size) {
    std::size_t i = 0;
    while (i + kWord <= size && (WordAt(p + i) & kTopBits) == 0) {
        i += kWord;
    }
    while (i < size && p[i] < 0x80) {
        ++i;
    }
    return i;
}

// The code units a well-formed text takes: one per byte that starts a sequence (any byte but 10xxxxxx),
// two for one that starts a four-byte sequence (any byte from 0xF0 up).
std::size_t Utf16Units(const unsigned char* p, std::size_t size) {
    std::size_t units = 0;
    std::size_t i = 0;
    for (; i + kWord <= size; i += kWord) {
        const std::uint64_t w = WordAt(p + i);
        const std::uint64_t continuation = w & ~(w << 1) & kTopBits;
        const std::uint64_t fourByteLead = w & (w << 1) & (w << 2) & (w << 3) & kTopBits;
        units += kWord - CountTopBits(continuation) + CountTopBits(fourByteLead);
    }
    for (; i < size; ++i) {
        units += static_cast<std::size_t>((p[i] & 0xC0) != 0x80) + static_cast<std::size_t>(p[i] >= 0xF0);
    }
    return units;
}

// The lenient reading of Utf8ToUtf16 from utf8[i] on, appended to `out` one unit at a time.
void AppendUtf8AsUtf16(std::string_view utf8, std::size_t i, std::u16string& out) {
    while (i < utf8.size()) {
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(utf8, i);
        const auto lead = static_cast<unsigned char>(utf8[start]);
        if (i == start + 1 && lead >= 0x80) {
            out.push_back(kReplacement);
            // A lead byte whose sequence runs past the end of the text: the text ends here.
            const std::size_t len = lead >= 0xF8   ? 0
                                    : lead >= 0xF0 ? 4
                                    : lead >= 0xE0 ? 3
                                    : lead >= 0xC0 ? 2
                                                   : 0;
            if (len != 0 && start + len > utf8.size()) {
                return;
            }
        } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else if (cp > 0x10FFFF) {
            out.push_back(kReplacement);
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
}

} // namespace

std::size_t CountCodePoints(std::string_view utf8, Utf8Reading reading) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++n) {
        NextCodePoint(utf8, i, reading);
    }
    return n;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    // Most texts are ASCII: found eight bytes a comparison, then widened eight at a time.
    const std::size_t ascii = AsciiPrefix(begin, size);
    if (ascii == size) {
        std::u16string out(size, u'\0');
        WidenAscii(begin, size, out.data());
        return out;
    }
    std::u16string out(ascii + Utf16Units(begin + ascii, size - ascii), u'\0');
    WidenAscii(begin, ascii, out.data());
    char16_t* o = out.data() + ascii;
    // Sequences of the shape the count assumed fill the string exactly; at the first other one (a stray
    // byte, a value that gives no surrogate pair from four bytes) the general reading takes over.
    const auto* p = begin + ascii;
    const auto* const end = begin + size;
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            // Runs of ASCII between other characters (file names, numbers) go eight at a time too.
            if (end - p >= static_cast<std::ptrdiff_t>(kWord) && (WordAt(p) & kTopBits) == 0) {
                WidenWord(p, o);
                o += kWord;
                p += kWord;
            } else {
                *o++ = c;
                ++p;
            }
            continue;
        }
        char32_t cp = 0;
        std::size_t extra = 0;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            break;
        }
        if (static_cast<std::size_t>(end - p) <= extra) {
            break;
        }
        bool whole = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            whole = whole && (p[k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if (!whole || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            break;
        }
        if (extra == 3) {
            cp -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(cp);
        }
        p += extra + 1;
    }
    if (p != end) {
        out.resize(static_cast<std::size_t>(o - out.data()));
        AppendUtf8AsUtf16(utf8, static_cast<std::size_t>(p - begin), out);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    // Replies off the wire are ASCII: narrow them four units a word in one pass that also notes whether any
    // unit was wider (no early exit: the pass has no branch but the loop's).
    {
        std::string out(utf16.size(), '\0');
        std::uint64_t seenWords = 0;
        std::size_t i = 0;
        for (; i + kUnitsPerWord <= utf16.size(); i += kUnitsPerWord) {
            std::uint64_t w;
            std::memcpy(&w, utf16.data() + i, sizeof w);
            seenWords |= w;
            NarrowWord(w, out.data() + i);
        }
        char16_t seen = 0;
        for (; i < utf16.size(); ++i) {
            seen |= utf16[i];
            out[i] = static_cast<char>(utf16[i]);
        }
        if ((seenWords & kUnitsAboveAscii) == 0 && seen < 0x80) {
            return out;
        }
    }
    const auto pairAt = [utf16](std::size_t i) {
        return utf16[i] >= 0xD800 && utf16[i] <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
               utf16[i + 1] <= 0xDFFF;
    };
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t c = utf16[i];
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (pairAt(i)) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    std::string out(bytes, '\0');
    char* o = out.data();
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp < 0x80) {
            *o++ = static_cast<char>(cp);
            continue;
        }
        if (pairAt(i)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x800) {
            *o++ = static_cast<char>(0xC0 | (cp >> 6));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (cp >> 12));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (cp >> 18));
            *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u16string WidenBytes(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = static_cast<unsigned char>(bytes[i]);
    }
    return out;
}

std::string NarrowBytes(std::u16string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = text[i] < 256 ? static_cast<char>(text[i]) : '?';
    }
    return out;
}

} // namespace qarn
