/*
 * Reads and writes ed2k file links. FindEd2kLinks cuts candidates out of free text and hands them
 * to ParseEd2kLink, which splits the raw text at its bars and only then decodes and checks the
 * name, size and hash. Malformed input is reported as nullopt or counted, not thrown.
 * FormatEd2kLink goes the other way and escapes what would break the split, so that a parsed link
 * can be written and read again.
 */
#include "Ed2kLink.h"

#include "TextConv.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace qarn {

namespace {

constexpr std::string_view kFilePrefix = "ed2k://|file|";

// Only text is folded, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

int HexValue(char c) {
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

// "%" followed by two hex digits is an escape; any other "%" stands for itself (file names carry it).
std::string PercentDecode(std::string_view text) {
    // One pass, and decoded output is not looked at again: "%2541" becomes "%41", not "A". The
    // bytes may form invalid UTF-8, which ParseEd2kLink checks afterwards.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters, so a "%" in one of the last two places is copied as
        // it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Well-formed UTF-8 without control characters (C0, DEL, C1).
bool IsCleanUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // The loop has no step of its own: ASCII advances i here, and NextCodePoint moves it past
        // a longer sequence below.
        if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        // Anything else that reads is U+0080 or above.
        if (const char32_t c = NextCodePoint(text, i, Utf8Reading::Strict); c <= 0x9F || c >= kStrayByte) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, which still fits 64 unsigned bits. The
    // limit of 9223372036854775807 is then enforced by the comparison after the conversion.
    // Leading zeros count towards the nineteen.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> ParseHash(std::string_view text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    std::string out(text);
    for (char& c : out) {
        if (HexValue(c) < 0) {
            return std::nullopt;
        }
        // Upper case is the one stored form, so links that differ only in the case of their hash
        // compare equal.
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

} // namespace

std::optional<Ed2kLink> ParseEd2kLink(std::string_view text) {
    if (!StartsWithNoCase(text, kFilePrefix) || text.size() < kFilePrefix.size() + 2 ||
        text.substr(text.size() - 2) != "|/") {
        return std::nullopt;
    }
    // NAME|SIZE|HASH[|extra...] between the prefix and the closing "|/".
    std::string_view rest = text.substr(kFilePrefix.size(), text.size() - kFilePrefix.size() - 2);
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t bar = rest.find('|');
        // At the last field bar is npos, and substr then takes all that remains. An empty rest
        // still yields one empty field, so the count below rejects it.
        fields.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(bar + 1);
    }
    if (fields.size() < 3) {
        return std::nullopt;
    }
    // Extra fields are checked but not kept. "HASH||/" fails here, because the second bar opens an
    // empty field.
    for (std::size_t i = 3; i < fields.size(); ++i) {
        if (fields[i].empty() || fields[i].find('/') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    Ed2kLink link;
    // Decoding comes after the split, so a "%7C" in the name turns into a bar without being taken
    // for a separator.
    link.name = PercentDecode(fields[0]);
    if (link.name.empty() || !IsCleanUtf8(link.name)) {
        return std::nullopt;
    }
    const auto size = ParseSize(fields[1]);
    const auto hash = ParseHash(fields[2]);
    if (!size || !hash) {
        return std::nullopt;
    }
    link.size = *size;
    link.hash = *hash;
    return link;
}

Ed2kScan FindEd2kLinks(std::string_view text) {
    Ed2kScan scan;
    std::size_t pos = 0;
    // Looks for the rarer "//|" and steps back five characters to the "ed2k:" before it; i must be
    // at least 5 for that to stay inside the text.
    auto findStart = [&text](std::size_t from) {
        for (std::size_t i = text.find("//|", from); i != std::string_view::npos;
             i = text.find("//|", i + 1)) {
            if (i >= 5 && StartsWithNoCase(text.substr(i - 5), kFilePrefix)) {
                return i - 5;
            }
        }
        return std::string_view::npos;
    };
    while ((pos = findStart(pos)) != std::string_view::npos) {
        // A link ends at the first "|/" before the end of its line and before the next link.
        std::size_t limit = text.find_first_of("\r\n", pos);
        if (limit == std::string_view::npos) {
            limit = text.size();
        }
        const std::size_t next = findStart(pos + kFilePrefix.size());
        limit = std::min(limit, next);
        const std::string_view candidate = text.substr(pos, limit - pos);
        // The search starts after the name's first character: a name may begin with "/".
        const std::size_t end = candidate.find("|/", kFilePrefix.size());
        if (end == std::string_view::npos) {
            ++scan.malformed;
            // limit lies beyond the prefix just matched, so the scan moves on, and a link starting
            // exactly at limit is still found.
            pos = limit;
            continue;
        }
        if (auto link = ParseEd2kLink(candidate.substr(0, end + 2))) {
            scan.links.push_back(std::move(*link));
        } else {
            ++scan.malformed;
        }
        pos += end + 2;
    }
    return scan;
}

std::string FormatEd2kLink(const Ed2kLink& link) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kFilePrefix);
    for (const char ch : link.name) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters where
        // char is signed.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '%' || c == '|') {
            out.push_back('%');
            // High digit first: a space, 0x20, is written "%20", and a "|", 0x7C, "%7C". Escaping
            // "%" itself keeps a name that contains "%41" from being decoded to "A" on reading.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    out += '|';
    out += std::to_string(link.size);
    out += '|';
    out += link.hash;
    out += "|/";
    return out;
}

} // namespace qarn
