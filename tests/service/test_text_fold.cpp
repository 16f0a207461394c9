// The folding of names and keywords for search: the function on its own, and what it does to searches
// through the catalog and its index.

#include "Catalog.h"
#include "SearchIndex.h"
#include "ServiceTestSupport.h"
#include "TextFold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <sstream>
#include <thread>

namespace qarn {
namespace {

using test::HashFor;
using test::TempDir;
using ::testing::UnorderedElementsAreArray;

struct FoldRow {
    const char* what;
    std::string in;
    std::string out;
};

const FoldRow kFoldCases[] = {
    {"empty", "", ""},
    {"ASCII letters lowered, nothing else changes", "Big.Buck.BUNNY (AND) 50%_off C++ \t~",
     "big.buck.bunny (and) 50%_off c++ \t~"},
    {"full width", "ＳＩＮＴＥＬ ｓｉｎｔｅｌ ２０１０", "sintel sintel 2010"},
    {"accented capitals", "CAFÉ Ÿ Ł Ω", "café ÿ ł ω"},
    {"sharp s, both cases", "Straße STRAẞE", "strasse strasse"},
    {"final sigma", "ΣΊΣΥΦΟΣ σίσυφος", "σίσυφοσ σίσυφοσ"},
    {"Cyrillic", "ПРИВЕТ Ёж", "привет ёж"},
    {"ligatures, circled and Roman numerals", "ﬁle ① Ⅻ", "file 1 xii"},
    {"half-width katakana", "ｶﾀｶﾅ", "カタカナ"},
    {"a decomposed letter is composed", "Cafe\u0301", "café"},
    {"zero-width characters are dropped", "Sin\u200Btel\u00AD", "sintel"},
    {"Traditional Chinese becomes Simplified", "紅樓夢", "红楼梦"},
    {"Simplified Chinese stays", "红楼梦 好看的电影", "红楼梦 好看的电影"},
    {"character by character, not by phrase", "計畫 乾坤 頭髮", "计画 干坤 头发"},
    {"a chain of variants goes to its end", "薴", "苎"},
    {"compatibility ideographs first become the unified ones", "\uF900", "岂"},
    {"mixed scripts and widths", "紅樓夢ＤＶＤ版 Ｅｐ.01 É", "红楼梦dvd版 ep.01 é"},
    {"emoji and symbols stay", "😀 × ♪", "😀 × ♪"},
    // Bytes that are not UTF-8 stand for themselves; the text on either side is folded.
    {"stray bytes", "A\xff\xc3(B\xe4", "a\xff\xc3(b\xe4"},
    {"stray byte inside wide text", "ＡＢ\xffＣ",
     "ab\xff"
     "c"},
    {"an encoded surrogate", "\xed\xa0\x80Ｘ", "\xed\xa0\x80x"},
    {"an overlong form", "\xc0\xafＥ",
     "\xc0\xaf"
     "e"},
    {"a cut sequence at the end", "紅\xe6\xa8", "红\xe6\xa8"},
    // Between two stray bytes a run that folds to nothing stays, lest the bytes meet as U+2021.
    {"a dropped character between stray bytes", "\xe2\x80\u200B\xa1 \u200B", "\xe2\x80\u200B\xa1 "},
};

// Runs first in its own process (ctest runs each test alone): the tables load under several threads at once.
TEST(TextFoldTest, FoldsAlikeFromSeveralThreadsAtOnce) {
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&result] {
            for (const auto& c : kFoldCases) {
                result.push_back(FoldForSearch(c.in));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), std::size(kFoldCases));
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i], kFoldCases[i].out) << kFoldCases[i].what;
        }
    }
}

TEST(TextFoldTest, FoldingTable) {
    for (const auto& c : kFoldCases) {
        SCOPED_TRACE(c.what);
        const std::string folded = FoldForSearch(c.in);
        EXPECT_EQ(folded, c.out);
        // Folding a folded text changes nothing.
        EXPECT_EQ(FoldForSearch(folded), folded);
    }
    EXPECT_EQ(FoldCase("ＳＩＮＴＥＬ 紅樓夢"), "sintel 红楼梦");
}

// The fast path for ASCII gives what NFKC_Casefold gives.
TEST(TextFoldTest, AsciiFastPathAgreesWithIcu) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCCasefoldInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string all;
    for (int c = 0; c < 0x80; ++c) {
        all.push_back(static_cast<char>(c));
    }
    for (std::size_t i = 0; i <= all.size(); ++i) {
        const std::string text = i < all.size() ? all.substr(i, 1) : all;
        std::string expected;
        icu::StringByteSink<std::string> sink(&expected);
        status = U_ZERO_ERROR;
        nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
        ASSERT_TRUE(U_SUCCESS(status));
        EXPECT_EQ(FoldForSearch(text), expected) << "byte " << i;
    }
}

// Texts of characters that need no normalizer take a short way; it must end where ICU's way ends. A
// combining mark after the character sends the same text the long way.
TEST(TextFoldTest, ShortWayAgreesWithTheNormalizerForEveryCharacter) {
    std::size_t differences = 0;
    for (char32_t c = 0x80; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        std::string text;
        AppendUtf8(c, text);
        const std::string shortWay = FoldForSearch(text + "x");
        const std::string longWay = FoldForSearch(text + "x\u0301");
        if (longWay != shortWay + "\u0301" && ++differences <= 10) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": " << shortWay << " / "
                          << longWay;
        }
    }
    EXPECT_EQ(differences, 0U);
}

std::vector<std::string> Split(const std::string& query) {
    std::vector<std::string> terms;
    std::istringstream in(query);
    for (std::string t; in >> t;) {
        terms.push_back(t);
    }
    return terms;
}

// Through the service's search path: names imported into a catalog, keywords in every form.
TEST(TextFoldTest, SearchesFindNamesInEveryForm) {
    const std::vector<std::string> names = {
        "Sintel.2010.1080p.mkv",
        "ＳＩＮＴＥＬ Ｔｒａｉｌｅｒ.mp4",
        "紅樓夢 第一回.mp3",
        "红楼梦 第二回.mp3",
        "Straße der Sehnsucht.avi",
        "CAFÉ TACUBA.flac",
        "Café Tacuba live.flac",
        "ΣΊΣΥΦΟΣ.pdf",
        "頭髮 hair.mkv",
        "ｶﾀｶﾅ.txt",
        "Unrelated.iso",
        "計畫書.pdf",
    };
    TempDir dir;
    Catalog catalog(dir / "c.db");
    catalog.BeginImport();
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(catalog.AddLink({names[i], 1000, HashFor(i + 1)}), Catalog::Added::New);
    }
    catalog.CommitImport();

    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    const std::vector<std::string> sintels = {names[0], names[1]};
    const std::vector<std::string> dreams = {names[2], names[3]};
    const std::vector<std::string> cafes = {names[5], names[6]};
    const Case cases[] = {
        {"ＳＩＮＴＥＬ", sintels},
        {"sintel", sintels},
        {"SinTel ｔｒａｉｌｅｒ", {names[1]}},
        {"紅樓夢", dreams},
        {"红楼梦", dreams},
        {"樓", dreams},
        {"楼梦 第一", {names[2]}},
        {"紅楼 二回", {names[3]}},
        {"STRASSE", {names[4]}},
        {"straße", {names[4]}},
        {"ẞ", {names[4]}},
        {"café", cafes},
        {"CAFÉ", cafes},
        {"ＣＡＦＥ\u0301", cafes},
        {"σίσυφος", {names[7]}},
        {"头发", {names[8]}},
        {"カタカナ", {names[9]}},
        {"ｶﾀ", {names[9]}},
        // Dropped characters ask for nothing.
        {"sin\u200Btel", sintels},
        {"\u200B", {}},
        {"\u200B 1080p", {names[0]}},
        {"紅樓夢 café", {}},
        // A keyword is folded alone as it is inside a name: "畫" finds "計畫" (a phrase OpenCC would turn
        // into "计划").
        {"畫", {names[11]}},
        {"计画", {names[11]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> found;
        for (const auto& hit : catalog.Search(Split(c.query), 100)) {
            found.push_back(hit.name);
        }
        // Rows show the names exactly as imported.
        EXPECT_THAT(found, UnorderedElementsAreArray(c.names));
    }
}

// Names are not always UTF-8 when they come through SearchIndex::Add; they never throw, and their stray
// bytes match the same bytes in a keyword.
TEST(TextFoldTest, TextThatIsNotUtf8NeitherCrashesNorThrows) {
    // Four names: the last one's coming puts all of them in the lists.
    SearchIndex index(4);
    index.Add(1, "ABC\xff"
                 "DEF");
    index.Add(2, "\xed\xa0\x80ＳＵＲＲＯＧＡＴＥ");
    index.Add(3, "紅\xe6\xa8樓");
    index.Add(4, "\xc3");
    EXPECT_THAT(index.FindIds({"abc"}, 10), ::testing::ElementsAre(1));
    EXPECT_THAT(index.FindIds({"\xff"
                               "d"},
                              10),
                ::testing::ElementsAre(1));
    EXPECT_THAT(index.FindIds({"surrogate"}, 10), ::testing::ElementsAre(2));
    EXPECT_THAT(index.FindIds({"\xed\xa0\x80s"}, 10), ::testing::ElementsAre(2));
    EXPECT_THAT(index.FindIds({"红"}, 10), ::testing::ElementsAre(3));
    EXPECT_THAT(index.FindIds({"\xe6\xa8楼"}, 10), ::testing::ElementsAre(3));
    EXPECT_THAT(index.FindIds({"\xc3"}, 10), ::testing::ElementsAre(4));
}

} // namespace
} // namespace qarn
