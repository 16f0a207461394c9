/*
 * Wraps a term for LIKE and escapes its wildcards: 50% becomes %50\%%.
 */
#include "LikePattern.h"

namespace qarn {

std::string LikePattern(std::string_view term) {
    std::string out = "%";
    for (const char c : term) {
        if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '%';
    return out;
}

} // namespace qarn
