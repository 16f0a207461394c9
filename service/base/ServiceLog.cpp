#include "ServiceLog.h"

#include <cstdio>

namespace qarn {

void LogServiceLine(std::string_view line) {
    std::string text = "qarn-service: ";
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string LoggablePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::size_t kMax = 200;
    std::string out;
    for (const char ch : path.substr(0, kMax)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    if (path.size() > kMax) {
        out += "...";
    }
    return out;
}

} // namespace qarn
