#pragma once

#include <string>
#include <string_view>

namespace qarn {

// The LIKE pattern of the names holding `term`: the term between "%" signs, each "%", "_" and backslash
// in it escaped with a backslash (PostgreSQL's default escape; SQLite's statements say ESCAPE).
std::string LikePattern(std::string_view term);

} // namespace qarn
