#pragma once

#include <string>
#include <string_view>

namespace qarn {

// UTF-8 <-> UTF-16. Invalid UTF-8 sequences become U+FFFD; unpaired surrogates in UTF-16 are written
// as their three-byte forms so that no code unit is lost.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Single-byte <-> UTF-16, one code unit per byte (the ASCII texts of the wire; bytes above 127 map to
// U+0080..U+00FF, code units above 255 narrow to '?').
std::u16string WidenBytes(std::string_view bytes);
std::string NarrowBytes(std::u16string_view text);

} // namespace qarn
