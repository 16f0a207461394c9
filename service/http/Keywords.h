#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// The keywords of a search text: split on white space (ASCII, no-break and ideographic spaces), as UTF-8.
std::vector<std::string> SplitKeywords(std::u16string_view text);

} // namespace qarn
