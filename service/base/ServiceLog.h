#pragma once

#include <string>
#include <string_view>

namespace qarn {

// One line on stderr, written in one piece so that lines of concurrent requests never interleave.
void LogServiceLine(std::string_view line);

// A request path fit for the log: at most 200 bytes, bytes outside printable ASCII as %XX.
std::string LoggablePath(std::string_view path);

} // namespace qarn
