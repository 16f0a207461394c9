// Reading the cloud-play page's playurl: the desktop client's escapes (two to four hex digits, no length
// marker), the standard UTF-8 form, and addresses that are no file link at all.

#include "PlayUrl.h"
#include "WebQuery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qarn {
namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF";
// The client's form of "ed2k://|file|" and of "|SIZE|HASH|/" around a name, written out by hand.
constexpr char kHead[] = "ed2k%3A%2F%2F%7Cfile%7C";
std::string Tail(const std::string& size = "734003200") {
    return "%7C" + size + "%7C" + kHash + "%7C%2F";
}
std::string Link(const std::string& name, const std::string& size = "734003200") {
    return "ed2k://|file|" + name + "|" + size + "|" + kHash + "|/";
}

struct ReadCase {
    const char* what;
    std::string raw;
    std::optional<std::string> link; // the link text read, nullopt: malformed
    std::string name = {};           // the file name it gives, when read
};

class ReadPlayUrlTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPlayUrlTest, ReadsTheLinkOrRefusesIt) {
    const ReadCase& c = GetParam();
    const auto reading = ReadPlayUrl(c.raw);
    if (!c.link) {
        EXPECT_FALSE(reading) << "read as " << reading->text;
        return;
    }
    ASSERT_TRUE(reading) << c.raw;
    EXPECT_EQ(reading->text, *c.link);
    EXPECT_EQ(reading->link.name, c.name);
    EXPECT_EQ(reading->link.hash, kHash);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPlayUrlTest,
    ::testing::Values(
        ReadCase{"Latin name", kHead + std::string("Sintel.2010.avi") + Tail(), Link("Sintel.2010.avi"),
                 "Sintel.2010.avi"},
        // 中 U+4E2D could also read U+04E2 and "D"; 文 U+6587 as U+0658 and "7".
        ReadCase{"Chinese", kHead + std::string("%4E2D%6587.avi") + Tail(), Link("中文.avi"), "中文.avi"},
        // A name starting with a digit: "%7C1" could be U+07C1 or U+7C1x; only "|" keeps the link whole.
        ReadCase{"digit after a bar", kHead + std::string("1080p.mkv") + Tail("12"), Link("1080p.mkv", "12"),
                 "1080p.mkv"},
        ReadCase{"hex letters after a bar", kHead + std::string("ABC.mkv") + Tail(), Link("ABC.mkv"),
                 "ABC.mkv"},
        // "%7EA2" is "~A2" or 红 U+7EA2: one common Chinese character beats three signs.
        ReadCase{"tilde or hanzi", kHead + std::string("%7EA2.mkv") + Tail(), Link("红.mkv"), "红.mkv"},
        // "~12": U+7E12 is a rare character, so the signs win.
        ReadCase{"tilde and digits", kHead + std::string("1%7E12.mkv") + Tail(), Link("1~12.mkv"),
                 "1~12.mkv"},
        // "[2012]" against U+5B20 and an unmatched "]"; "[BD]" against 宽 U+5BBD and an unmatched "]".
        ReadCase{"bracketed year", kHead + std::string("%5B2012%5DFilm.mkv") + Tail(), Link("[2012]Film.mkv"),
                 "[2012]Film.mkv"},
        ReadCase{"bracketed tag", kHead + std::string("%5BBD%5DFilm.mkv") + Tail(), Link("[BD]Film.mkv"),
                 "[BD]Film.mkv"},
        ReadCase{"hanzi in brackets", kHead + std::string("%5B%5BB6%5D.mkv") + Tail(), Link("[家].mkv"),
                 "[家].mkv"},
        // × U+00D7 followed by "10": U+D710 is a Hangul syllable outside the common set.
        ReadCase{"multiplication sign", kHead + std::string("1920%D71080.mkv") + Tail(),
                 Link("1920×1080.mkv"), "1920×1080.mkv"},
        ReadCase{"Hangul", kHead + std::string("%D55C%AD6D.avi") + Tail(), Link("한국.avi"), "한국.avi"},
        ReadCase{"Cyrillic before a digit", kHead + std::string("%4141.avi") + Tail(), Link("Д1.avi"),
                 "Д1.avi"},
        ReadCase{"Latin-1 letters", kHead + std::string("%E9t%E9.avi") + Tail(), Link("été.avi"), "été.avi"},
        ReadCase{"astral character", kHead + std::string("%D83D%DE00.avi") + Tail(), Link("😀.avi"), "😀.avi"},
        // Without a low surrogate after it, "%D83D" cannot be one: Ø and "3D".
        ReadCase{"no lone surrogate", kHead + std::string("%D83D.avi") + Tail(), Link("Ø3D.avi"), "Ø3D.avi"},
        // The link's own escapes: a space is "%20" in the link, so "%2520" in the address.
        ReadCase{"escapes inside the link", kHead + std::string("a%2520b%2525.avi") + Tail(),
                 Link("a%20b%25.avi"), "a b%.avi"},
        ReadCase{"plus is a space", kHead + std::string("a+b.avi") + Tail(), Link("a b.avi"), "a b.avi"},
        ReadCase{"extra fields",
                 kHead + std::string("a.avi") + Tail().substr(0, Tail().size() - 3) + "h%3DXYZ%7C%2F",
                 "ed2k://|file|a.avi|734003200|" + std::string(kHash) + "|h=XYZ|/", "a.avi"},
        ReadCase{"upper-case scheme", "ED2K%3A%2F%2F%7CFILE%7Ca.avi" + Tail(),
                 "ED2K://|FILE|a.avi|734003200|" + std::string(kHash) + "|/", "a.avi"},
        // The standard form, as the pages write it (either case of hex digits).
        ReadCase{"UTF-8 form", "ed2k%3A%2F%2F%7Cfile%7C%E4%B8%AD%E6%96%87.avi" + Tail(), Link("中文.avi"),
                 "中文.avi"},
        ReadCase{"UTF-8 form, lower case",
                 "ed2k%3a%2f%2f%7cfile%7c%e4%b8%ad.avi%7c734003200%7c" + std::string(kHash) + "%7c%2f",
                 Link("中.avi"), "中.avi"},
        ReadCase{"unescaped link", Link("a.avi"), Link("a.avi"), "a.avi"},
        ReadCase{"empty", "", std::nullopt},
        ReadCase{"web address", "http%3A%2F%2Fexample.org%2F", std::nullopt},
        ReadCase{"server link", "ed2k%3A%2F%2F%7Cserver%7C1.2.3.4%7C4661%7C%2F", std::nullopt},
        ReadCase{"no hash", kHead + std::string("a.avi%7C12%7C%2F"), std::nullopt},
        ReadCase{"short hash", kHead + std::string("a.avi%7C12%7C0123%7C%2F"), std::nullopt},
        ReadCase{"size zero", kHead + std::string("a.avi") + Tail("0"), std::nullopt},
        ReadCase{"empty name", kHead + Tail(), std::nullopt},
        ReadCase{"no end", kHead + std::string("a.avi%7C12%7C") + kHash, std::nullopt},
        ReadCase{"bad escape", kHead + std::string("a%ZZ.avi") + Tail(), std::nullopt},
        ReadCase{"escape cut off", kHead + std::string("a.avi") + Tail() + "%", std::nullopt},
        ReadCase{"raw non-ASCII", kHead + std::string("中.avi") + Tail(), std::nullopt},
        ReadCase{"control character", kHead + std::string("a%0A.avi") + Tail(), std::nullopt},
        ReadCase{"longer than the limit", kHead + std::string(kMaxPlayUrlBytes, 'a') + Tail(), std::nullopt}),
    [](const auto& info) {
        std::string name;
        for (const char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// "`68" is also 恨 U+6068 in the client's form; the pages' own form leaves one reading.
TEST(ReadPlayUrlTest, ThePagesOwnFormReadsBackExactly) {
    for (const std::string name : {"$G`68J.avi", "÷.avi", "中文 [BD].mkv", "~A2.mkv", "%41.txt"}) {
        const std::string link = Link(name);
        const auto reading = ReadPlayUrl(PagePlayUrl(link));
        ASSERT_TRUE(reading) << name;
        EXPECT_EQ(reading->text, link);
        EXPECT_EQ(reading->form, PlayUrlReading::Form::Utf8);
    }
    // The standard form of other encoders is read by the rule: here the client's reading wins.
    EXPECT_EQ(ReadPlayUrl(PercentEncodeUtf8(Link("$G`68J.avi")))->link.name, "$G恨J.avi");
}

TEST(ReadPlayUrlTest, TellsWhichFormItRead) {
    EXPECT_EQ(ReadPlayUrl(kHead + std::string("%4E2D.avi") + Tail())->form, PlayUrlReading::Form::Client);
    EXPECT_EQ(ReadPlayUrl(kHead + std::string("%E4%B8%AD.avi") + Tail())->form, PlayUrlReading::Form::Utf8);
}

TEST(ReadPlayUrlTest, TheLongestAddressIsRead) {
    // The longest address read, where almost every escape has two or three readings to follow.
    std::string name;
    std::string expected;
    while (name.size() + 200 < kMaxPlayUrlBytes) {
        name += "%7EA2%5B1A%5DB%E9t";
        expected += "红[1A]Bét";
    }
    const auto reading = ReadPlayUrl(kHead + name + Tail());
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->link.name, expected);
}

// The client's own examples of its encoding, and the standard one of the pages.
TEST(PlayUrlEncodingTest, ClientFormAndStandardForm) {
    EXPECT_EQ(ClientUrlEncode("a b"), "a+b");
    EXPECT_EQ(ClientUrlEncode("ed2k://|file|"), "ed2k%3A%2F%2F%7Cfile%7C");
    EXPECT_EQ(ClientUrlEncode("A-Z_a.z~0"), "A-Z_a.z%7E0");
    EXPECT_EQ(ClientUrlEncode("\xC3\xA9\xC4\x80\n"), "%E9%100%0A");
    EXPECT_EQ(ClientUrlEncode("中"), "%4E2D");
    EXPECT_EQ(ClientUrlEncode("\xF0\x9F\x98\x80"), "%D83D%DE00");
    EXPECT_EQ(PercentEncodeUtf8("中 a~-._|&=+%"), "%E4%B8%AD%20a~-._%7C%26%3D%2B%25");
    // The pages' own form: lower-case hex, and a hex digit right after an escape escaped too.
    EXPECT_EQ(PagePlayUrl("`68 中Ab|B"), "%60%36%38%20%e4%b8%ad%41b%7c%42");

    const Ed2kLink link{"红 [BD].mkv", 12, kHash};
    const std::string address = ClientUrlEncode(FormatEd2kLink(link));
    EXPECT_EQ(address, kHead + std::string("%7EA2%2520%5BBD%5D.mkv") + Tail("12"));
    EXPECT_TRUE(IsClientAddressOf(address, link));
    // The client writes "~A2" and 红 the same way.
    EXPECT_TRUE(IsClientAddressOf(address, Ed2kLink{"~A2 [BD].mkv", 12, kHash}));
    EXPECT_FALSE(IsClientAddressOf(address, Ed2kLink{"红 [BD].mkv", 13, kHash}));
    EXPECT_FALSE(IsClientAddressOf(address, Ed2kLink{"红 [BD].avi", 12, kHash}));
    EXPECT_FALSE(IsClientAddressOf(PercentEncodeUtf8(FormatEd2kLink(link)), link));
}

TEST(PlayUrlCostTest, UsualCharactersCostLeast) {
    EXPECT_EQ(CharacterCost(U'a'), 0);
    EXPECT_EQ(CharacterCost(U'~'), 0);
    EXPECT_EQ(CharacterCost(U'中'), 0);
    EXPECT_LT(CharacterCost(U'縣'), CharacterCost(U'\u5B10')); // common in Taiwan's set
    EXPECT_EQ(CharacterCost(U'あ'), 0);
    EXPECT_EQ(CharacterCost(U'한'), 0);
    EXPECT_EQ(CharacterCost(U'【'), 0);
    EXPECT_LT(CharacterCost(U'Д'), CharacterCost(U'\u4141')); // Cyrillic before Han extension A
    EXPECT_LT(CharacterCost(U'\u5B10'), CharacterCost(U'\u05B1'));
    EXPECT_GT(CharacterCost(U'\u0007'), CharacterCost(U'\u0E91'));
    EXPECT_GT(CharacterCost(U'\uE000'), CharacterCost(U'\u0E91'));
    EXPECT_GT(CharacterCost(0x110000), CharacterCost(U'\u0E91'));
}

// --- the query string ---------------------------------------------------------------------------------

TEST(WebQueryTest, QueryOfATarget) {
    EXPECT_EQ(QueryOf("/"), "");
    EXPECT_EQ(QueryOf("/?q=a"), "q=a");
    EXPECT_EQ(QueryOf("/home.html?playurl=x?y#frag"), "playurl=x?y");
    EXPECT_EQ(QueryOf("/#?q=a"), "");
}

TEST(WebQueryTest, ParametersFirstOneWinsValuesStayRaw) {
    const QueryString q("q=%E4%B8%AD+a&&p=2&q=second&flag&%70layurl=ed2k%3A&=empty&x=");
    EXPECT_EQ(q.Raw("q"), "%E4%B8%AD+a");
    EXPECT_EQ(q.Text("q"), "中 a");
    EXPECT_EQ(q.Text("p"), "2");
    EXPECT_EQ(q.Raw("flag"), "");
    EXPECT_EQ(q.Raw("playurl"), "ed2k%3A"); // the name is decoded, the value is not
    EXPECT_EQ(q.Raw("x"), "");
    EXPECT_EQ(q.Raw(""), "empty");
    EXPECT_EQ(q.Raw("missing"), std::nullopt);
    EXPECT_EQ(QueryString("").Raw("q"), std::nullopt);
}

TEST(WebQueryTest, FormDecodeGivesUtf8) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"%e4%B8%aD", "中"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%FF", replacement},                                   // not UTF-8
        {"%C3%28", replacement + "("},                          // a sequence cut short
        {"%ED%A0%80", replacement + replacement + replacement}, // an encoded surrogate
        {"%00", std::string(1, '\0')},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(FormDecode(raw), text) << raw;
    }
}

} // namespace
} // namespace qarn
