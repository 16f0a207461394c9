/*
 * Makes a hit's size text, extension and display title from a catalog entry's byte count and name.
 * ShortTitle wraps ShortTitleInto, which relies on FileExtension to decide what to cut off the
 * name.
 */
#include "HitFormat.h"

#include "TextConv.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace qarn {

std::string FormatSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // From 1023.95 up, one decimal would print as 1024.0, so the next unit is taken: 1048575 bytes
    // are 1023.999 KB and become "1.0 MB".
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal, rounded as printf's "%.1f" rounds (the exact value, halves to even), without its cost.
    char text[48];
    char* end = std::to_chars(text, text + 32, value, std::chars_format::fixed, 1).ptr;
    *end++ = ' ';
    std::memcpy(end, kUnits[unit], 2);
    return std::string(text, end + 2);
}

std::string FileExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A leading dot, a trailing dot or more than 8 characters after the last dot means no
    // extension: ".profile" gives none, "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot - 1 > 8) {
        return {};
    }
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || u >= 0x80) {
            return {};
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

std::string ShortTitle(std::string_view name) {
    std::string title;
    ShortTitleInto(title, name);
    return title;
}

void ShortTitleInto(std::string& title, std::string_view name) {
    constexpr std::size_t kMaxChars = 60;
    const std::string ext = FileExtension(name);
    // Lower-casing keeps the extension's length, so its size plus the dot is what to cut.
    title.assign(ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1));
    if (title.find(' ') == std::string::npos) {
        for (char& c : title) {
            if (c == '.' || c == '_') {
                c = ' ';
            }
        }
    }
    if (CountCodePoints(title) > kMaxChars) {
        // Cuts between code points, never inside a UTF-8 sequence: a title of 70 keeps 59 and the
        // ellipsis makes 60.
        std::size_t cut = 0;
        for (std::size_t chars = 0; chars < kMaxChars - 1; ++chars) {
            NextCodePoint(title, cut);
        }
        title.resize(cut);
        title += "\xE2\x80\xA6"; // U+2026
    }
}

} // namespace qarn
