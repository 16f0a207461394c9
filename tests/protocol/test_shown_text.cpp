// Outside text as it is shown: direction controls as visible marks, and for a terminal control characters as
// escapes, while everything else stays as it was sent.

#include "ShownText.h"
#include "TextConv.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

struct ShownCase {
    const char* what;
    std::string text;
    std::string marked;   // MarkDirectionControls
    std::string escaped;  // EscapeControls
    std::string terminal; // TerminalText
};

const ShownCase kCases[] = {
    {"a disguised program", "Holiday.Photos\u202Egpj.exe", "Holiday.Photos[U+202E]gpj.exe",
     "Holiday.Photos\u202Egpj.exe", "Holiday.Photos[U+202E]gpj.exe"},
    {"every direction control", "\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
     "[U+202A][U+202B][U+202C][U+202D][U+202E][U+2066][U+2067][U+2068][U+2069][U+200E][U+200F][U+061C]",
     "\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
     "[U+202A][U+202B][U+202C][U+202D][U+202E][U+2066][U+2067][U+2068][U+2069][U+200E][U+200F][U+061C]"},
    {"neighbours that are no direction control", "\u2029\u202F\u2065\u206A\u200D\u061B\u05D0",
     "\u2029\u202F\u2065\u206A\u200D\u061B\u05D0", "\u2029\u202F\u2065\u206A\u200D\u061B\u05D0",
     "\u2029\u202F\u2065\u206A\u200D\u061B\u05D0"},
    {"an escape sequence", "hot\x1b]0;owned\x07word\x1b[2J", "hot\x1b]0;owned\x07word\x1b[2J",
     "hot\\x1B]0;owned\\x07word\\x1B[2J", "hot\\x1B]0;owned\\x07word\\x1B[2J"},
    {"line ends, tabs, DEL and C1",
     "a\tb\nc\rd\x7f"
     "e\u009bf\u0085",
     "a\tb\nc\rd\x7f"
     "e\u009bf\u0085",
     "a\\x09b\\x0Ac\\x0Dd\\x7Fe\\x9Bf\\x85", "a\\x09b\\x0Ac\\x0Dd\\x7Fe\\x9Bf\\x85"},
    {"bytes that are not UTF-8",
     "a\x9b"
     "b\xff",
     "a\x9b"
     "b\xff",
     "a\\x9Bb\\xFF", "a\\x9Bb\\xFF"},
    {"Chinese, markup and a link stay", "好看的电影 <b>&amp; ed2k://|file|a|1|/",
     "好看的电影 <b>&amp; ed2k://|file|a|1|/", "好看的电影 <b>&amp; ed2k://|file|a|1|/",
     "好看的电影 <b>&amp; ed2k://|file|a|1|/"},
    {"nothing", "", "", "", ""},
};

TEST(ShownTextTest, MarksAndEscapes) {
    for (const ShownCase& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MarkDirectionControls(c.text), c.marked);
        EXPECT_EQ(EscapeControls(c.text), c.escaped);
        EXPECT_EQ(TerminalText(c.text), c.terminal);
        // The UTF-16 form, as the window shows names, marks the same characters.
        if (c.text.find('\xff') == std::string::npos && c.text.find('\x9b') == std::string::npos) {
            EXPECT_EQ(Utf16ToUtf8(MarkDirectionControls(Utf8ToUtf16(c.text))), c.marked);
        }
    }
}

TEST(ShownTextTest, SurrogatePairsAreKeptWhole) {
    const std::u16string emoji = u"\U0001F600\u202E\U0002070E";
    EXPECT_EQ(MarkDirectionControls(emoji), u"\U0001F600[U+202E]\U0002070E");
}

} // namespace
} // namespace qarn
