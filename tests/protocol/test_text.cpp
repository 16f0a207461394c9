// The text conversions: each reading of UTF-8 on well-formed text and on every kind of byte that is not
// UTF-8, the UTF-16 to UTF-8 direction with unpaired surrogates, and the single-byte forms.

#include "TextConv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qarn;

// Every code point the reading gives, in order.
std::vector<char32_t> Read(std::string_view utf8, Utf8Reading reading) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        out.push_back(NextCodePoint(utf8, i, reading));
    }
    return out;
}

constexpr char32_t Stray(unsigned char byte) {
    return kStrayByte + byte;
}

// One row of a conversion's table: what it shows, the text in and the text that must come out.
template <class From, class To> struct Conversion {
    const char* what;
    From in;
    To out;
};

template <class From, class To>
void ExpectConversions(To (*convert)(std::basic_string_view<typename From::value_type>),
                       const std::vector<Conversion<From, To>>& table) {
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(convert(c.in), c.out);
    }
}

TEST(Utf8Reading, EachReadingOfWellFormedAndMalformedBytes) {
    struct Case {
        const char* what;
        std::string utf8;
        std::vector<char32_t> keepBytes;
        std::vector<char32_t> strict;
    };
    const std::vector<Case> cases = {
        {"ASCII", "aZ~", {U'a', U'Z', U'~'}, {U'a', U'Z', U'~'}},
        {"two, three and four bytes",
         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
         {0xE9, 0x4E2D, 0x1F600},
         {0xE9, 0x4E2D, 0x1F600}},
        {"stray continuation byte", "a\x80z", {U'a', Stray(0x80), U'z'}, {U'a', Stray(0x80), U'z'}},
        {"bytes that start nothing", "\xF8\xFF", {Stray(0xF8), Stray(0xFF)}, {Stray(0xF8), Stray(0xFF)}},
        {"lead byte without its continuation",
         "\xE4z\xB8",
         {Stray(0xE4), U'z', Stray(0xB8)},
         {Stray(0xE4), U'z', Stray(0xB8)}},
        {"sequence cut short by the end", "\xE4\xB8", {Stray(0xE4), Stray(0xB8)}, {Stray(0xE4), Stray(0xB8)}},
        {"overlong forms",
         "\xC0\x80\xE0\x81\x81",
         {0x0, 0x41},
         {Stray(0xC0), Stray(0x80), Stray(0xE0), Stray(0x81), Stray(0x81)}},
        {"encoded surrogate", "\xED\xA0\x80", {0xD800}, {Stray(0xED), Stray(0xA0), Stray(0x80)}},
        {"above U+10FFFF",
         "\xF4\x90\x80\x80",
         {0x110000},
         {Stray(0xF4), Stray(0x90), Stray(0x80), Stray(0x80)}},
        {"lead bytes F5 to F7",
         "\xF7\x80\x80\x80",
         {0x1C0000},
         {Stray(0xF7), Stray(0x80), Stray(0x80), Stray(0x80)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(c.utf8, Utf8Reading::KeepBytes), c.keepBytes);
        EXPECT_EQ(Read(c.utf8, Utf8Reading::Strict), c.strict);
        EXPECT_EQ(CountCodePoints(c.utf8), c.keepBytes.size());
    }
}

TEST(Utf8Reading, SequencesAndStrayBytesWriteBackAsTheyWere) {
    const std::string text = "Caf\xC3\xA9 \xFF\xE4\xB8 \xF0\x9F\x98\x80 \xED\xA0\x80\x80 \xF7\xBF\xBF";
    std::string written;
    for (const char32_t c : Read(text, Utf8Reading::KeepBytes)) {
        AppendUtf8(c, written);
    }
    EXPECT_EQ(written, text);
}

TEST(Utf8ToUtf16, ConvertsAndReplacesWhatIsNotUtf8) {
    ExpectConversions<std::string, std::u16string>(
        Utf8ToUtf16,
        {
            {"empty", "", u""},
            {"ASCII", "plain text 123", u"plain text 123"},
            {"Chinese and Latin", "\xE5\xA5\xBD\xE7\x9C\x8B Caf\xC3\xA9", u"\u597D\u770B Caf\u00E9"},
            {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80!", u"\xD83D\xDE00!"},
            {"stray bytes", "a\x80\xFFz", u"a\uFFFD\uFFFDz"},
            {"lead byte without its continuation", "\xE4zzz", u"\uFFFDzzz"},
            {"sequence cut short by the end ends the text", "ok\xE4z", u"ok\uFFFD"},
            {"overlong form taken as written", "\xC1\x81", u"A"},
            {"encoded surrogate taken as written", "\xED\xB0\x80", u"\xDC00"},
            {"above U+10FFFF", "\xF4\x90\x80\x80z", u"\uFFFDz"},
            {"malformed after a long well-formed stretch",
             "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\x80\xE4\xB8\xAD", u"\u4E2D\u4E2D\u4E2D\uFFFD\u4E2D"},
        });
}

// Long texts go through the conversions a 64-bit word at a time: each piece below, between runs of ASCII of
// every length from 0 to 17, must come out as it does alone, wherever it falls in a word.
std::string AsciiRun(std::size_t length) {
    static const std::string kFiller = "Ab1~\x7F\x01 xyz/XYZ.-_\"\\";
    return kFiller.substr(0, length);
}

TEST(Utf8ToUtf16, PiecesBetweenAsciiRunsOfEveryLength) {
    const std::vector<Conversion<std::string, std::u16string>> pieces = {
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE4\xB8\xAD", u"\u4E2D"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"stray continuation byte", "\x80", u"\uFFFD"},
        {"byte that starts nothing", "\xFF", u"\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
    };
    for (const auto& piece : pieces) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t between = 0; between <= 17; ++between) {
                SCOPED_TRACE(std::string(piece.what) + ", ASCII runs of " + std::to_string(before) + " and " +
                             std::to_string(between));
                const std::string a = AsciiRun(before);
                const std::string b = AsciiRun(between);
                const std::u16string wa = WidenBytes(a);
                const std::u16string wb = WidenBytes(b);
                EXPECT_EQ(Utf8ToUtf16(a + piece.in + b + piece.in + a), wa + piece.out + wb + piece.out + wa);
                // A sequence cut short by the end still ends the text after long runs.
                EXPECT_EQ(Utf8ToUtf16(a + piece.in + b + "\xE4\xB8"), wa + piece.out + wb + u"\uFFFD");
            }
        }
    }
    EXPECT_EQ(Utf8ToUtf16(AsciiRun(17) + AsciiRun(17)), WidenBytes(AsciiRun(17) + AsciiRun(17)));
}

TEST(Utf16ToUtf8, UnitsBetweenAsciiRunsOfEveryLength) {
    const std::vector<Conversion<std::u16string, std::string>> pieces = {
        {"below 0x800", u"\u00E9", "\xC3\xA9"},
        {"first unit above ASCII", u"\u0080", "\xC2\x80"},
        {"three bytes", u"\u4E2D", "\xE4\xB8\xAD"},
        {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"unpaired surrogate", u"\xD800", "\xED\xA0\x80"},
        {"a unit whose low byte is ASCII", u"\u0141", "\xC5\x81"},
    };
    for (const auto& piece : pieces) {
        for (std::size_t before = 0; before <= 9; ++before) {
            for (std::size_t after = 0; after <= 9; ++after) {
                SCOPED_TRACE(std::string(piece.what) + ", ASCII runs of " + std::to_string(before) + " and " +
                             std::to_string(after));
                const std::string a = AsciiRun(before);
                const std::string b = AsciiRun(after);
                EXPECT_EQ(Utf16ToUtf8(WidenBytes(a) + piece.in + WidenBytes(b)), a + piece.out + b);
            }
        }
    }
    EXPECT_EQ(Utf16ToUtf8(WidenBytes(AsciiRun(17) + AsciiRun(17))), AsciiRun(17) + AsciiRun(17));
}

TEST(Utf16ToUtf8, KeepsEveryCodeUnit) {
    ExpectConversions<std::u16string, std::string>(
        Utf16ToUtf8, {
                         {"empty", u"", ""},
                         {"ASCII", u"abc/\\\"", "abc/\\\""},
                         {"two and three bytes", u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
                         {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                         {"unpaired high surrogate", u"a\xD800z", "a\xED\xA0\x80z"},
                         {"unpaired low surrogate first", u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},
                     });
}

TEST(SingleByteText, OneCodeUnitPerByte) {
    EXPECT_EQ(WidenBytes("A\x7F\x80\xFF"), u"A\x7F\x80\xFF");
    EXPECT_EQ(NarrowBytes(u"A\xFF\x100\u4E2D"), "A\xFF??");
}

} // namespace
