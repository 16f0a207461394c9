#pragma once

// The program's text conversions: UTF-8, UTF-16, code points, and the single-byte form of the wire's ASCII
// texts. Every conversion of text between these forms goes through here.
//
// Readers of UTF-8 differ only in what they make of bytes that are not UTF-8; the caller chooses:
//   Utf8Reading::KeepBytes  lenient: overlong forms, encoded surrogates and values up to 0x1FFFFF are taken
//                           as written; a byte that starts no complete sequence stands for itself
//                           (kStrayByte + the byte), so that text compares and encodes back byte for byte
//                           (the search index, the keyword counts);
//   Utf8Reading::Strict     well-formed UTF-8 only (RFC 3629: no overlong forms, no surrogates, nothing
//                           above U+10FFFF); any other byte reads as a stray byte (file links);
//   Utf8ToUtf16             the lenient reading, with U+FFFD for every stray byte and every value above
//                           U+10FFFF, and a sequence cut short by the end of the text ending the text
//                           (settings, service texts, anything typed in).

#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

enum class Utf8Reading { KeepBytes, Strict };

// A byte that the reading takes as no part of a sequence reads as kStrayByte + the byte: above Unicode's
// range, so it is never mistaken for a character, and AppendUtf8 writes it back as the byte.
inline constexpr char32_t kStrayByte = 0x1FFE00;

// Reads the code point at utf8[i] (i < size) and moves i past it; a stray byte moves i by one.
inline char32_t NextCodePoint(std::string_view utf8, std::size_t& i,
                              Utf8Reading reading = Utf8Reading::KeepBytes) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const bool strict = reading == Utf8Reading::Strict;
    std::size_t len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0 && (!strict || b0 >= 0xC2)) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0 && (!strict || b0 <= 0xF4)) {
        len = 4;
        c = b0 & 0x07;
    } else {
        ++i;
        return kStrayByte + b0;
    }
    if (i + len > utf8.size()) {
        ++i;
        return kStrayByte + b0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(utf8[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kStrayByte + b0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (strict && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                   (len == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
        ++i;
        return kStrayByte + b0;
    }
    i += len;
    return c;
}

// How many code points NextCodePoint reads in the text (a stray byte counts as one).
std::size_t CountCodePoints(std::string_view utf8, Utf8Reading reading = Utf8Reading::KeepBytes);

// Appends the UTF-8 form of one code point: surrogates as three bytes, values up to 0x1FFFFF as four, a
// stray byte (kStrayByte + byte) as that byte.
inline void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < kStrayByte) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(cp - kStrayByte));
    }
}

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// UTF-8 to UTF-16 (see the top of this file for what becomes of bytes that are not UTF-8). Sized exactly;
// runs of ASCII are checked and widened eight bytes at a time.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate is written in its three-byte form, so that no code unit is lost
// (such a text is then not valid UTF-8). Sized exactly, with one pass for texts that are all ASCII.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Single-byte <-> UTF-16, one code unit per byte (the ASCII texts of the wire; bytes above 127 map to
// U+0080..U+00FF, code units above 255 narrow to '?').
std::u16string WidenBytes(std::string_view bytes);
std::string NarrowBytes(std::u16string_view text);

} // namespace qarn
