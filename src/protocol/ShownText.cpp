/*
 * Makes outside text fit to show or keep by walking it one character at a time and replacing just
 * the characters that could mislead or disturb. The UTF-8 functions share one pattern:
 * NextCodePoint moves the index past a character, and the bytes it passed are copied unchanged
 * unless the character needs replacing. TerminalText chains two of these passes.
 */
#include "ShownText.h"

#include "TextConv.h"

#include <cstdio>

namespace qarn {

namespace {

void AppendMark(char32_t cp, std::string& out) {
    char mark[16];
    // At least four digits, so U+061C keeps its zero; even eight digits would fit the buffer.
    std::snprintf(mark, sizeof mark, "[U+%04X]", static_cast<unsigned>(cp));
    out += mark;
}

bool IsControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

} // namespace

bool IsDirectionControl(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
           cp == 0x061C;
}

std::u16string MarkDirectionControls(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char16_t unit : text) {
        // Every direction control lies in the Basic Multilingual Plane, so a surrogate is never one.
        if (!IsDirectionControl(unit)) {
            out += unit;
            continue;
        }
        std::string mark;
        AppendMark(unit, mark);
        // The mark is pure ASCII, so each char widens to one code unit.
        out.append(mark.begin(), mark.end());
    }
    return out;
}

std::string MarkDirectionControls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(utf8, i);
        if (IsDirectionControl(cp)) {
            AppendMark(cp, out);
        } else {
            // Copies the source bytes instead of re-encoding cp, so stray bytes also survive this
            // pass unchanged.
            out.append(utf8.substr(start, i - start));
        }
    }
    return out;
}

std::string EscapeControls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(utf8, i);
        if (IsControl(cp) || cp >= kStrayByte) {
            char escape[8];
            // Values from kStrayByte up carry the offending byte as their offset. A control is
            // escaped by code point, not by byte: U+0085, stored as C2 85, gives a single "\x85".
            const char32_t value = cp >= kStrayByte ? cp - kStrayByte : cp;
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(value));
            out += escape;
        } else {
            out.append(utf8.substr(start, i - start));
        }
    }
    return out;
}

bool IsControlCharacter(char32_t cp) {
    return IsControl(cp) && cp != '\t' && cp != '\n' && cp != '\r';
}

std::string ReplaceControls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        // Strict here, since whatever is accepted is copied through as it stands and the kept text
        // must be well-formed.
        const char32_t cp = NextCodePoint(utf8, i, Utf8Reading::Strict);
        if (cp >= kStrayByte || IsControlCharacter(cp)) {
            out += "\xEF\xBF\xBD"; // U+FFFD
        } else {
            out.append(utf8.substr(start, i - start));
        }
    }
    return out;
}

std::string TerminalText(std::string_view utf8) {
    // The marks are printable ASCII, so the escaping pass leaves them intact.
    return EscapeControls(MarkDirectionControls(utf8));
}

} // namespace qarn
