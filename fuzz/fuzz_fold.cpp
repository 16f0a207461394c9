// The search folding on arbitrary bytes, alone and through the search index. It must not fail on any text;
// folding a folded text changes nothing; well-formed UTF-8 stays well-formed and bytes that are not UTF-8
// come through; ASCII comes out lowered. A name found by its own folded text is found.

#include "SearchIndex.h"
#include "TextConv.h"
#include "TextFold.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool IsWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (qarn::NextCodePoint(text, i, qarn::Utf8Reading::Strict) >= qarn::kStrayByte) {
            return false;
        }
    }
    return true;
}

std::size_t StrayBytes(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        count += qarn::NextCodePoint(text, i, qarn::Utf8Reading::Strict) >= qarn::kStrayByte ? 1 : 0;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string folded = qarn::FoldForSearch(text);
    if (qarn::FoldForSearch(folded) != folded) {
        std::abort();
    }
    if (IsWellFormed(text) != IsWellFormed(folded) || StrayBytes(text) != StrayBytes(folded)) {
        std::abort();
    }
    bool ascii = true;
    std::string lowered(text);
    for (char& c : lowered) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (ascii && folded != lowered) {
        std::abort();
    }

    // The text as a name: its own words find it (unless folding leaves nothing of them).
    qarn::SearchIndex index;
    index.Add(1, text);
    if (!folded.empty() && index.FindIds({std::string(text)}, 10).size() != 1) {
        std::abort();
    }
    return 0;
}
