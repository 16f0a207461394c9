/*
 * Splits a raw query string into parameters and decodes them to valid UTF-8. The constructor cuts
 * the pairs apart and decodes only the names; Raw looks a value up as sent, and Text passes it
 * through FormDecode on each call.
 */
#include "WebQuery.h"

#include "TextConv.h"

namespace qarn {

namespace {

// Bytes that are not UTF-8 (strictly read) as U+FFFD.
std::string ValidUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const char32_t cp = NextCodePoint(bytes, i, Utf8Reading::Strict);
        AppendUtf8(cp >= kStrayByte ? char32_t{0xFFFD} : cp, out);
    }
    return out;
}

} // namespace

std::string_view QueryOf(std::string_view target) {
    // The fragment is cut first, so a "?" inside it does not count: "/a#b?c" has an empty query.
    const auto hash = target.find('#');
    if (hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

QueryString::QueryString(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        Param param;
        param.name = FormDecode(pair.substr(0, eq));
        // A view into the caller's text, which must outlive this object. A name without "=" is
        // kept with an empty value.
        param.value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        params_.push_back(std::move(param));
    }
}

std::optional<std::string_view> QueryString::Raw(std::string_view name) const {
    for (const auto& param : params_) {
        if (param.name == name) {
            return param.value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> QueryString::Text(std::string_view name) const {
    if (const auto raw = Raw(name)) {
        return FormDecode(*raw);
    }
    return std::nullopt;
}

std::string FormDecode(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        // A cut-off "%4" at the end fails this test and is kept as typed.
        if (c == '%' && i + 2 < raw.size()) {
            const int hi = HexDigitValue(raw[i + 1]);
            const int lo = HexDigitValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    // Checked only after all bytes are decoded, since one character may be spread over several
    // %XX.
    return ValidUtf8(bytes);
}

} // namespace qarn
