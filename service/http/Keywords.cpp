/*
 * Scans the text once, skipping a run of spaces and then taking the run up to the next one, so
 * terms keep their order and repeats stay.
 */
#include "Keywords.h"

#include "TextConv.h"

namespace qarn {

namespace {

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::vector<std::string> SplitKeywords(std::u16string_view text) {
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !IsSpace(text[i])) {
            ++i;
        }
        // Trailing spaces leave the second loop nothing to take; without this test " a " would
        // give "a" and an empty term.
        if (i > start) {
            terms.push_back(Utf16ToUtf8(text.substr(start, i - start)));
        }
    }
    return terms;
}

} // namespace qarn
