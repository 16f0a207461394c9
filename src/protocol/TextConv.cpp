#include "TextConv.h"

namespace qarn {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

// The lenient reading of Utf8ToUtf16 from utf8[i] on, appended to `out` one unit at a time.
void AppendUtf8AsUtf16(std::string_view utf8, std::size_t i, std::u16string& out) {
    while (i < utf8.size()) {
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(utf8, i);
        const auto lead = static_cast<unsigned char>(utf8[start]);
        if (i == start + 1 && lead >= 0x80) {
            out.push_back(kReplacement);
            // A lead byte whose sequence runs past the end of the text: the text ends here.
            const std::size_t len = lead >= 0xF8   ? 0
                                    : lead >= 0xF0 ? 4
                                    : lead >= 0xE0 ? 3
                                    : lead >= 0xC0 ? 2
                                                   : 0;
            if (len != 0 && start + len > utf8.size()) {
                return;
            }
        } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else if (cp > 0x10FFFF) {
            out.push_back(kReplacement);
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
}

} // namespace

std::size_t CountCodePoints(std::string_view utf8, Utf8Reading reading) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++n) {
        NextCodePoint(utf8, i, reading);
    }
    return n;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    // Most texts are ASCII: found with one comparison a byte, then widened.
    std::size_t ascii = 0;
    while (ascii < utf8.size() && static_cast<unsigned char>(utf8[ascii]) < 0x80) {
        ++ascii;
    }
    if (ascii == utf8.size()) {
        std::u16string out(utf8.size(), u'\0');
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            out[i] = static_cast<char16_t>(utf8[i]);
        }
        return out;
    }
    // The units the rest takes if it is well formed: one per byte that starts a sequence, two for a
    // four-byte sequence.
    std::size_t units = ascii;
    for (const char ch : utf8.substr(ascii)) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b & 0xC0) != 0x80) {
            units += b >= 0xF0 ? 2 : 1;
        }
    }
    std::u16string out(units, u'\0');
    char16_t* o = out.data();
    // Sequences of the shape the count assumed fill the string exactly; at the first other one (a stray
    // byte, a value that gives no surrogate pair from four bytes) the general reading takes over.
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            *o++ = c;
            ++p;
            continue;
        }
        char32_t cp = 0;
        std::size_t extra = 0;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            break;
        }
        if (static_cast<std::size_t>(end - p) <= extra) {
            break;
        }
        bool whole = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            whole = whole && (p[k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if (!whole || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            break;
        }
        if (extra == 3) {
            cp -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(cp);
        }
        p += extra + 1;
    }
    if (p != end) {
        out.resize(static_cast<std::size_t>(o - out.data()));
        AppendUtf8AsUtf16(
            utf8, static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(utf8.data())), out);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    // Replies off the wire are ASCII: narrow them in one pass that also notes whether any unit was wider
    // (no early exit, so that the compiler can do many units at a time).
    {
        std::string out(utf16.size(), '\0');
        char16_t seen = 0;
        for (std::size_t i = 0; i < utf16.size(); ++i) {
            seen |= utf16[i];
            out[i] = static_cast<char>(utf16[i]);
        }
        if (seen < 0x80) {
            return out;
        }
    }
    const auto pairAt = [utf16](std::size_t i) {
        return utf16[i] >= 0xD800 && utf16[i] <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
               utf16[i + 1] <= 0xDFFF;
    };
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t c = utf16[i];
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (pairAt(i)) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    std::string out(bytes, '\0');
    char* o = out.data();
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp < 0x80) {
            *o++ = static_cast<char>(cp);
            continue;
        }
        if (pairAt(i)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x800) {
            *o++ = static_cast<char>(0xC0 | (cp >> 6));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (cp >> 12));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (cp >> 18));
            *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u16string WidenBytes(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = static_cast<unsigned char>(bytes[i]);
    }
    return out;
}

std::string NarrowBytes(std::u16string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = text[i] < 256 ? static_cast<char>(text[i]) : '?';
    }
    return out;
}

} // namespace qarn
