#pragma once

// The query string of a GET request to the web pages, read as browsers write it (application/x-www-form-
// urlencoded): "name=value" pairs separated by "&", "+" for a space, %XX for a byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// The query part of a request target: what follows the first "?", up to a "#" (empty when there is none).
std::string_view QueryOf(std::string_view target);

class QueryString final {
public:
    explicit QueryString(std::string_view query);

    // The value of the first parameter of this name as it stands, still encoded; nullopt when absent.
    std::optional<std::string_view> Raw(std::string_view name) const;
    // The same, decoded (see FormDecode); nullopt when absent.
    std::optional<std::string> Text(std::string_view name) const;

private:
    struct Param {
        std::string name; // decoded
        std::string_view value;
    };
    std::vector<Param> params_;
};

// "+" as a space and %XX (either case) as the byte; a "%" without two hex digits stands for itself. The
// result is UTF-8: bytes that do not form UTF-8 become U+FFFD.
std::string FormDecode(std::string_view raw);

} // namespace qarn
