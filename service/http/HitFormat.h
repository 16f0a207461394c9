#pragma once

// The texts of a search hit that the service makes from a catalog entry.

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

// "700.2 MB": binary units, one decimal from KB up.
std::string FormatSize(std::uint64_t bytes);
// Lower-case extension without the dot, or empty.
std::string FileExtension(std::string_view name);
// The display title: the name without its extension, dots and underscores as spaces when the name has no
// spaces, at most 60 characters.
std::string ShortTitle(std::string_view name);
// ShortTitle(name) in `out`, whose earlier content is replaced (its buffer is reused).
void ShortTitleInto(std::string& out, std::string_view name);

} // namespace qarn
