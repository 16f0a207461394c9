#include "SearchIndex.h"
#include "ServiceTestSupport.h"
#include "ShortKeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace qarn {
namespace {

using test::AichFor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The index folds as FoldForSearch does (its own table is in test_text_fold.cpp).
// The short keys, shared with the PostgreSQL catalog: characters beyond ASCII alone, and pairs of adjacent
// characters of which one is beyond ASCII.
TEST(ShortKeysTest, CharactersAndPairsBeyondAscii) {
    struct Case {
        std::u32string chars;
        bool key;
    };
    const Case cases[] = {
        {U"a", false},  {U"7", false},   {U"\x7F", false}, {U"\x80", true},   {U"é", true},
        {U"电", true},  {U"😀", true},    {U"ab", false},   {U"a\x7F", false}, {U"a电", true},
        {U"电a", true}, {U"电影", true}, {U"é1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars.size() == 1 ? static_cast<std::uint32_t>(c.chars[0])
                                         : c.chars[0] * 0x100000 + c.chars[1]);
        EXPECT_EQ(c.chars.size() == 1 ? IsShortKey(c.chars[0]) : IsShortKey(c.chars[0], c.chars[1]), c.key);
    }
}

TEST(ShortKeysTest, CodePointsReadsUtf8AsNextCodePointDoes) {
    EXPECT_THAT(CodePoints(""), ElementsAre());
    EXPECT_THAT(CodePoints("a电é😀"), ElementsAre(U'a', U'电', U'é', U'😀'));
    // A byte that starts no sequence stands for itself.
    EXPECT_THAT(CodePoints("x\xFFy"), ElementsAre(U'x', kStrayByte + 0xFF, U'y'));
}

TEST(FoldCaseTest, FoldsCaseWidthAndCompatibilityForms) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"Big.Buck.BUNNY 1080P", "big.buck.bunny 1080p"},
        {"CAFÉ Crème ÀÖØÞ × ß", "café crème àöøþ × ss"},
        {"ĀĂĄĆ Ł Ń Ž Ÿ İ", "āăąć ł ń ž ÿ i\u0307"},
        {"ΑΒΓ Ω Ά Έ Ό Ώ σς", "αβγ ω ά έ ό ώ σσ"},
        {"ПРИВЕТ Ёж Ђ", "привет ёж ђ"},
        {"ＡＢＣ ｘｙｚ", "abc xyz"},
        {"好看的电影720P", "好看的电影720p"},
        {"😀 emoji stays", "😀 emoji stays"},
        {"*\"(AND NEAR):-", "*\"(and near):-"},
        // Bytes that are not UTF-8 pass through unchanged.
        {"A\xff\xc3(B\xe4", "a\xff\xc3(b\xe4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(FoldCase(c.in), c.out);
    }
}

std::vector<std::string> Split(const std::string& query) {
    std::vector<std::string> terms;
    std::istringstream in(query);
    for (std::string t; in >> t;) {
        terms.push_back(t);
    }
    return terms;
}

// Whether the folded `term` stands in the folded `name` where it does not go on a word of ASCII letters
// or one of ASCII digits.
bool StartsAWord(const std::string& name, const std::string& term) {
    const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = name.find(term); at != std::string::npos; at = name.find(term, at + 1)) {
        const bool inside = at > 0 && ((letter(name[at - 1]) && letter(name[at])) ||
                                       (digit(name[at - 1]) && digit(name[at])));
        if (!inside) {
            return true;
        }
    }
    return false;
}

// What Find must answer, computed the slow way: every name not removed checked; of the names in which every
// term starts a word, and of the others, the newest up to the window; those of the first kind first, then
// the shortest, then the newest; cut. `foldedNames`, when given, are the names case-folded (in the same
// order).
std::vector<std::int64_t> ScanFind(const std::vector<std::pair<std::int64_t, std::string>>& names,
                                   const std::vector<std::string>& terms, int limit,
                                   const std::set<std::int64_t>& removed = {},
                                   const std::vector<std::string>* foldedNames = nullptr) {
    if (limit <= 0) {
        return {};
    }
    struct Match {
        bool words;
        std::size_t chars;
        std::int64_t id;
    };
    std::vector<Match> matches;
    const std::size_t window =
        std::max<std::size_t>(static_cast<std::size_t>(limit), SearchIndex::kRankWindow);
    std::vector<std::string> folded;
    for (const auto& term : terms) {
        folded.push_back(FoldCase(term));
    }
    std::size_t taken[2] = {0, 0};
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (removed.count(it->first) != 0) {
            continue;
        }
        const std::string name = foldedNames != nullptr
                                     ? (*foldedNames)[static_cast<std::size_t>(names.rend() - it - 1)]
                                     : FoldCase(it->second);
        bool all = true;
        bool words = true;
        for (const auto& term : folded) {
            all = all && name.find(term) != std::string::npos;
            words = words && StartsAWord(name, term);
        }
        if (all && taken[words ? 1 : 0]++ < window) {
            const std::size_t chars =
                static_cast<std::size_t>(std::count_if(name.begin(), name.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                }));
            matches.push_back({words, chars, it->first});
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.words != b.words) {
            return a.words;
        }
        return a.chars != b.chars ? a.chars < b.chars : a.id > b.id;
    });
    std::vector<std::int64_t> ids;
    for (std::size_t k = 0; k < matches.size() && k < static_cast<std::size_t>(limit); ++k) {
        ids.push_back(matches[k].id);
    }
    return ids;
}

const std::vector<std::string>& kNames = test::kSearchNames;

// The same answers whether the names sit in the lists, in the tail or partly in each.
class SearchIndexModeTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        index_ = std::make_unique<SearchIndex>(GetParam());
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            index_->Add(static_cast<std::int64_t>(i + 1), kNames[i]);
        }
    }
    std::vector<std::int64_t> Find(const std::string& query, int limit = 1000) {
        return index_->FindIds(Split(query), limit);
    }
    std::unique_ptr<SearchIndex> index_;
};

TEST_P(SearchIndexModeTest, FindsNamesThatContainEveryTerm) {
    struct Case {
        const char* query;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        {"buck 1080p", {2}},
        {"buck avi", {3}},
        {"buck sintel", {}},
        {"bunny cu", {3}},
        {"BUNNY", {2, 3}},
        {"bUnNy", {2, 3}},
        {"电影", {1, 6}},
        {"影", {1, 6}},
        {"好看 电影", {1}},
        {"的电影7", {1}},
        {"电影720p", {1}},
        {"动画 720P", {}},
        {"CAFÉ", {10}},
        {"café", {10}},
        {"привет", {11}},
        {"МИР", {11}},
        {"\"quoted\"", {4}},
        {"\"", {4}},
        {"\"\"", {}},
        {"*star*", {5}},
        {"*", {5}},
        {"-", {5, 8}},
        {"AND", {5}},
        {"NEAR(", {}},
        {"(", {3, 5}},
        {":", {8}},
        {"dream:", {8}},
        {"C++", {5}},
        {"%", {9}},
        {"_", {9}},
        {"\\", {}},
        {"'", {3}},
        {"sintel OR buck", {}},
        {"z", {}},
        {"q", {4}},
        {"zz", {}},
        {"x", {9}},
        {"V", {1, 2, 3, 7, 8, 11}},
        // One or two ASCII characters, at the end of a name too.
        {"t", {3, 4, 5, 8, 9, 10}},
        {"3", {6}},
        {"p4", {4}},
        {"gv", {8}},
        {"xt", {9}},
        {"0p", {1, 2}},
        {"a.", {10}},
        {"t xt", {9}},
        {"v 0p", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_THAT(Find(c.query), UnorderedElementsAreArray(c.ids));
    }
}

TEST_P(SearchIndexModeTest, RanksShortestFirstThenNewestAndCaps) {
    EXPECT_THAT(Find("电影"), ElementsAre(6, 1));
    EXPECT_THAT(Find("bunny"), ElementsAre(2, 3));
    EXPECT_THAT(Find("i", 3).size(), 3U);
    EXPECT_THAT(Find("mkv", 2), ElementsAre(7, 1));
    EXPECT_TRUE(Find("mkv", 0).empty());
    EXPECT_TRUE(Find("mkv", -1).empty());
    // No terms: every name, shortest first.
    EXPECT_EQ(index_->FindIds({}, 1000).size(), kNames.size());
}

TEST_P(SearchIndexModeTest, NamesAddedLaterAreFound) {
    index_->Add(100, "Sintel.mkv");
    index_->Add(205, "电影.mkv");
    EXPECT_THAT(Find("sintel"), ElementsAre(100, 4));
    EXPECT_THAT(Find("电影"), ElementsAre(205, 6, 1));
    EXPECT_THROW(index_->Add(205, "again.mkv"), std::runtime_error);
    EXPECT_THROW(index_->Add(7, "older.mkv"), std::runtime_error);
    EXPECT_EQ(index_->Size(), kNames.size() + 2);
}

TEST_P(SearchIndexModeTest, HitsCarryTheFilesAsStored) {
    struct Case {
        std::int64_t id;
        const char* name;
        std::uint64_t size;
        std::string hash;
        const char* query;
        std::string storedHash;
        std::string aich = {};
        std::string storedAich = {};
    };
    const std::string hex = "0123456789ABCDEF0123456789ABCDEF";
    const std::string base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const std::string lowerBase32 = "abcdefghijklmnopqrstuvwxyz234567";
    const Case cases[] = {
        // A name that folds beyond ASCII case, one that folds by ASCII case alone, one that is its own
        // folded form; stray bytes; ids that skip, far apart, and the greatest; hashes as the catalog has
        // them and others (kept as text, cut or padded to 32 characters); AICH hashes as the catalog has
        // them, other text of their length (kept as it is) and of another length (none).
        {40, "Ünïcode NAME.iso", 1073741824, hex, "üNÏ", hex, base32, base32},
        {41, "UPPER and lower.MKV", 5, "FFFFFFFFFFFFFFFF0000000000000000", "upper AND",
         "FFFFFFFFFFFFFFFF0000000000000000", "77777777777777777777777777777777",
         "77777777777777777777777777777777"},
        {45, "all lower (no capitals).avi", 7, "0123456789abcdef0123456789abcdef", "capitals",
         "0123456789abcdef0123456789abcdef", lowerBase32, lowerBase32},
        {1000, "Short hash.txt", 1, "ABC", "short hash", "ABC" + std::string(29, ' '), "ABC", ""},
        {std::int64_t{1} << 40, "Far id \xff\xc3(B\x80.bin", 2, hex + "0123456789", "far id \xff\xc3(b\x80",
         hex, AichFor(1), AichFor(1)},
        {std::numeric_limits<std::int64_t>::max(), "LAST", 3, "", "last", std::string(32, ' '),
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const auto& c : cases) {
        index_->Add(c.id, c.name, c.size, c.hash, c.aich);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hits = index_->Find(Split(c.query), 10);
        ASSERT_EQ(hits.size(), 1U);
        EXPECT_EQ(hits[0].id, c.id);
        EXPECT_EQ(hits[0].name, c.name);
        EXPECT_EQ(hits[0].size, c.size);
        EXPECT_EQ(hits[0].hash, c.storedHash);
        EXPECT_EQ(hits[0].aich, c.storedAich);
    }
    const auto bunnies = index_->Find({"bunny"}, 10);
    ASSERT_EQ(bunnies.size(), 2U);
    EXPECT_EQ(bunnies[0].aich, "");
    EXPECT_EQ(bunnies[0].name, kNames[1]);
    EXPECT_EQ(bunnies[1].name, kNames[2]);
    index_->Remove({std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()});
    EXPECT_TRUE(Find("far").empty());
    EXPECT_TRUE(Find("last").empty());
    EXPECT_THAT(Find("short"), ElementsAre(1000));
}

TEST_P(SearchIndexModeTest, BytesThatAreNoUtf8CountAsOneCharacterEach) {
    index_->Add(50, "qq\x80\x80\x80");     // five characters
    index_->Add(51, "qq\xe4\xbd\xa0.");    // four: "qq", a Chinese character, "."
    index_->Add(52, "qq\xbd\xa0\xbd\xa0"); // six
    EXPECT_THAT(Find("qq"), ElementsAre(51, 50, 52));
}

TEST_P(SearchIndexModeTest, RemovedFilesAreNeverFoundAgain) {
    const auto before = index_->Generation();
    index_->Remove({2, 6, 500}); // 500 is not taken in yet
    EXPECT_NE(index_->Generation(), before);
    EXPECT_EQ(index_->Size(), kNames.size() - 2);
    EXPECT_THAT(Find("bunny"), ElementsAre(3));
    EXPECT_THAT(Find("电影"), ElementsAre(1));
    EXPECT_THAT(Find("mkv"), UnorderedElementsAre(1, 7));
    // Taking down again changes nothing.
    const auto after = index_->Generation();
    index_->Remove({2, 6});
    EXPECT_EQ(index_->Generation(), after);
    // A file taken down before it came in stays down, through the builds and merges of later names.
    index_->Add(500, "Sintel.mkv");
    for (int i = 0; i < 20; ++i) {
        index_->Add(501 + i, "sintel extra " + std::to_string(i));
    }
    EXPECT_TRUE(Find("sintel.mkv").empty());
    EXPECT_EQ(index_->Size(), kNames.size() - 2 + 20);
    EXPECT_THAT(Find("bunny"), ElementsAre(3));
    index_->Remove({3, 520});
    EXPECT_TRUE(Find("bunny").empty());
    EXPECT_EQ(Find("sintel extra").size(), 19U);
    EXPECT_EQ(index_->Size(), kNames.size() - 3 + 19);
}

// 0: lists rebuilt on every change; 4: the first names in lists, later ones in the tail; huge: tail only.
INSTANTIATE_TEST_SUITE_P(Modes, SearchIndexModeTest, ::testing::Values(0, 4, 1000000));

// The order of the hits: the names in which every keyword begins a word first, then the others; within
// each, the shortest first and the newest among equals. Each case's names are taken in oldest first, in
// each of the index's modes.
class RankingTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RankingTest, KeywordsThatBeginWordsComeFirst) {
    struct Case {
        const char* query;
        std::vector<std::string> names; // oldest first
        std::vector<std::string> order; // the expected hits, best first
    };
    const Case cases[] = {
        // An inside-word match, however new and short, comes after a word beginning.
        {"moon",
         {"Moon 1990.mkv", "Honeymooners 01.mkv", "Honeymoon.mkv"},
         {"Moon 1990.mkv", "Honeymoon.mkv", "Honeymooners 01.mkv"}},
        {"lost", {"Lost Highway.avi", "Glosted.avi"}, {"Lost Highway.avi", "Glosted.avi"}},
        // A keyword begins a word; it need not end one.
        {"moon", {"Honeymoon", "Moonlight.mkv"}, {"Moonlight.mkv", "Honeymoon"}},
        // Word beginnings: after the start, spaces, punctuation, a change between letters and digits, any
        // character beyond ASCII; a keyword that starts with punctuation begins a word anywhere.
        {"moon",
         {"xmoon.1", "the.moon", "[moon]", "2001moon", "电影moon", "a-moon", "moonx", "amoon"},
         {"moonx", "a-moon", "电影moon", "[moon]", "2001moon", "the.moon", "amoon", "xmoon.1"}},
        {"264", {"x264.mkv", "1264.mkv", "h.264.mkv"}, {"x264.mkv", "h.264.mkv", "1264.mkv"}},
        {"p", {"a720p", "apple", "up", "px"}, {"px", "a720p", "up", "apple"}},
        {"080", {"1080p.mkv", "s080.mkv"}, {"s080.mkv", "1080p.mkv"}},
        {".mkv", {"a.mkv", "bb.mkv"}, {"a.mkv", "bb.mkv"}},
        // Several keywords: every one must begin a word, in any order.
        {"star war",
         {"The Star Wars Saga.mkv", "Wars of the Stars.avi", "Star Swarm.mkv", "Superstar Swarm.mkv"},
         {"Wars of the Stars.avi", "The Star Wars Saga.mkv", "Star Swarm.mkv", "Superstar Swarm.mkv"}},
        // Old against new: among word beginnings of one length the newest first, and a shorter old name
        // before a longer new one.
        {"lost",
         {"Lost.1.avi", "Lost.2.avi", "Lost.Highway.avi", "Lost.3.avi"},
         {"Lost.3.avi", "Lost.2.avi", "Lost.1.avi", "Lost.Highway.avi"}},
        // Chinese has no spaces: every Chinese keyword begins a word, and the shortest name comes first.
        {"电影",
         {"好看的电影720P.mkv", "电影原声.mp3", "xx电影"},
         {"xx电影", "电影原声.mp3", "好看的电影720P.mkv"}},
        {"电影 720p",
         {"电影720p", "好看的电影1720p", "电影.720P.mkv"},
         {"电影720p", "电影.720P.mkv", "好看的电影1720p"}},
        // Folded forms: case, full width, Traditional Chinese.
        {"MOON", {"HONEYMOON", "ＭＯＯＮ ｌｉｇｈｔ"}, {"ＭＯＯＮ ｌｉｇｈｔ", "HONEYMOON"}},
        {"電影", {"好看的电影", "電影"}, {"電影", "好看的电影"}},
        {"crème", {"Café Crème", "CRÈME"}, {"CRÈME", "Café Crème"}},
        // A character beyond ASCII ends a word of ASCII letters as any other character does.
        {"me", {"some", "crème"}, {"crème", "some"}},
        // One or two characters.
        {"s0", {"as01e02", "s01e02", "S01"}, {"S01", "s01e02", "as01e02"}},
        {"e", {"ae", "e1", "1e"}, {"1e", "e1", "ae"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        SearchIndex index(GetParam());
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            index.Add(static_cast<std::int64_t>(i + 1), c.names[i]);
        }
        std::vector<std::string> got;
        for (const CatalogHit& hit : index.Find(Split(c.query), 1000)) {
            got.push_back(hit.name);
        }
        EXPECT_EQ(got, c.order);
    }
}

// A popular keyword: more newer names hold it inside a word than the window ranks, and a few older ones
// hold it where a word begins, among many names that do not hold it at all. The older ones come first,
// wherever they stand (under a cap too, and with files taken down), and the newest of the others follow.
TEST_P(RankingTest, WordBeginningsAreFoundBeyondTheNewestMatches) {
    // Counters written in letters no query below holds.
    const auto code = [](int n) {
        std::string text;
        for (int k = 0; k < 5; ++k, n /= 8) {
            text += "bcdfghjk"[n % 8];
        }
        return text;
    };
    struct Case {
        const char* query;
        std::vector<std::string> words; // oldest first, each among names that do not match
        const char* inside;             // the newer names: this, a space and a counter
        std::vector<std::string> order; // the first hits
    };
    const Case cases[] = {
        {"moon",
         {"Moon 1990.avi", "the moon", "Moonlight"},
         "Honeymooners",
         {"the moon", "Moonlight", "Moon 1990.avi"}},
        {"mo", {"x mo", "Mo.avi", "mob"}, "Hmo", {"mob", "x mo", "Mo.avi"}},
        {"m", {"x m", "m1", "Mx.avi"}, "Hm", {"m1", "x m", "Mx.avi"}},
        {"264", {"x264.avi", "h.264"}, "1264", {"h.264", "x264.avi"}},
        {"star war",
         {"The Star Wars Saga", "Wars, Stars"},
         "Superstar Swarm",
         {"Wars, Stars", "The Star Wars Saga"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        SearchIndex index(GetParam() == 1000000 ? 1000000 : 4096);
        std::int64_t id = 0;
        std::vector<std::int64_t> wordIds;
        for (const std::string& name : c.words) {
            index.Add(++id, name);
            wordIds.push_back(id);
            for (int k = 0; k < 2000; ++k) {
                index.Add(++id, "Sunrise " + code(k) + ".avi");
            }
        }
        const std::int64_t firstInside = id + 1;
        const int inside = static_cast<int>(SearchIndex::kRankWindow) + 500;
        for (int k = 0; k < inside; ++k) {
            index.Add(++id, std::string(c.inside) + " " + code(k) + ".avi");
        }
        index.Settle();
        const std::vector<std::string> terms = Split(c.query);
        const auto hits = index.Find(terms, 1000);
        ASSERT_EQ(hits.size(), 1000U);
        const std::size_t n = c.order.size();
        for (std::size_t k = 0; k < hits.size(); ++k) {
            if (k < n) {
                EXPECT_EQ(hits[k].name, c.order[k]) << k;
            } else {
                EXPECT_EQ(hits[k].name.rfind(std::string(c.inside) + " ", 0), 0U) << k;
                // Of the others only the newest window is ranked.
                EXPECT_GT(hits[k].id, id - static_cast<std::int64_t>(SearchIndex::kRankWindow)) << k;
            }
        }
        EXPECT_THAT(index.FindIds(terms, 2), ElementsAre(hits[0].id, hits[1].id));
        // With the best of them taken down, the next ones move up.
        index.Remove({hits[0].id});
        const auto left = index.Find(terms, 1000);
        ASSERT_EQ(left.size(), 1000U);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            EXPECT_EQ(left[k].name, c.order[k + 1]) << k;
        }
        EXPECT_GE(left[n - 1].id, firstInside);
        // A limit above the window: every word beginning, then the newest others.
        const auto wide = index.FindIds(terms, 5200);
        ASSERT_EQ(wide.size(), 5200U);
        std::vector<std::int64_t> kept = wordIds;
        const auto best = std::find(kept.begin(), kept.end(), hits[0].id);
        ASSERT_NE(best, kept.end());
        kept.erase(best);
        EXPECT_THAT(
            std::vector<std::int64_t>(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n - 1)),
            UnorderedElementsAreArray(kept));
        EXPECT_EQ(wide.back(), id - 5199 + static_cast<std::int64_t>(n - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RankingTest, ::testing::Values(0, 4, 1000000));

TEST(SearchIndexTest, OnlyTheNewestMatchesAreRanked) {
    // Lists over the first 5000 names, the rest in the tail.
    SearchIndex index(SearchIndex::kRankWindow);
    std::vector<std::pair<std::int64_t, std::string>> names;
    // The oldest names are the shortest, but more than a window of newer ones match as well.
    const int total = static_cast<int>(SearchIndex::kRankWindow) + 500;
    for (int i = 1; i <= total; ++i) {
        names.emplace_back(i, (i <= 500 ? "spring " : "spring longer title ") + std::to_string(i));
        index.Add(names.back().first, names.back().second);
    }
    const auto ids = index.FindIds({"spring"}, 10);
    EXPECT_EQ(ids, ScanFind(names, {"spring"}, 10));
    ASSERT_EQ(ids.size(), 10U);
    EXPECT_GT(ids.front(), 500);
    // A limit above the window widens the window.
    const auto all = index.FindIds({"spring"}, total);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(all.front(), 9); // "spring 1" to "spring 9" are the shortest, the newest of them first
}

// Random names and queries, the index against the plain scan, in each of the index's modes, with files
// taken down along the way (some before they come in).
TEST(SearchIndexTest, AgreesWithAPlainScanOnRandomQueries) {
    const std::vector<std::string> alphabet = {"a", "b", "c",  "A",  "B",  "e",  "é",  "É", "1",  "0", " ",
                                               ".", "-", "电", "影", "好", "看", "的", "*", "\"", "П", "п"};
    // Letters that are rare in the names, so that keywords of one or two ASCII characters come both rare
    // and common.
    const std::vector<std::string> rare = {"q", "x", "Z", "k", "7"};
    // Lists over 1999 names and one in the tail; lists every few hundred names, merged; many small
    // segments and merges; tail only.
    for (const std::size_t tailLimit :
         {std::size_t{1999}, std::size_t{300}, std::size_t{7}, std::size_t{1000000}}) {
        SCOPED_TRACE(tailLimit);
        std::mt19937 rng(static_cast<unsigned>(7 + tailLimit));
        std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
        std::uniform_int_distribution<std::size_t> rareLetter(0, rare.size() - 1);
        std::uniform_int_distribution<int> permille(0, 999);
        std::uniform_int_distribution<int> nameLength(1, 14);
        std::uniform_int_distribution<int> gap(1, 3);
        SearchIndex index(tailLimit);
        std::vector<std::pair<std::int64_t, std::string>> names;
        std::vector<std::string> foldedNames;
        std::set<std::int64_t> removed;
        std::int64_t id = 0;
        for (int i = 0; i < 2000; ++i) {
            std::string name;
            for (int k = nameLength(rng); k > 0; --k) {
                name += permille(rng) < 8 ? rare[rareLetter(rng)] : alphabet[letter(rng)];
            }
            id += gap(rng);
            names.emplace_back(id, name);
            foldedNames.push_back(FoldCase(name));
            index.Add(id, name);
            if (i % 97 == 96) {
                // Two files taken in, one that may come later.
                std::vector<std::int64_t> down = {names[rng() % names.size()].first,
                                                  names[rng() % names.size()].first, id + 2};
                index.Remove(down);
                removed.insert(down.begin(), down.end());
            }
        }
        std::uniform_int_distribution<std::size_t> pickName(0, names.size() - 1);
        std::uniform_int_distribution<int> termCount(1, 3);
        std::uniform_int_distribution<int> termLength(1, 4);
        std::uniform_int_distribution<int> shortLength(1, 2);
        std::uniform_int_distribution<int> limitPick(0, 3);
        const int limits[] = {1, 7, 100, 1000};
        std::size_t nonEmpty = 0;
        for (int q = 0; q < 500; ++q) {
            std::vector<std::string> terms;
            for (int t = termCount(rng); t > 0; --t) {
                std::string term;
                if (q % 4 != 0) {
                    // A piece of an existing name, cut at a character boundary; every fourth of them one or
                    // two ASCII characters.
                    const bool shortAscii = q % 4 == 3;
                    const std::string& name = names[pickName(rng)].second;
                    std::vector<std::size_t> starts;
                    for (std::size_t b = 0; b < name.size(); ++b) {
                        const auto c = static_cast<unsigned char>(name[b]);
                        if ((c & 0xC0) != 0x80 && c != ' ' && (!shortAscii || c < 0x80)) {
                            starts.push_back(b);
                        }
                    }
                    if (starts.empty()) {
                        continue;
                    }
                    std::size_t from = starts[rng() % starts.size()];
                    const int length = shortAscii ? shortLength(rng) : termLength(rng);
                    for (int k = length; k > 0 && from < name.size() && name[from] != ' ' &&
                                         (!shortAscii || static_cast<unsigned char>(name[from]) < 0x80);) {
                        term += name[from++];
                        if (from >= name.size() || (static_cast<unsigned char>(name[from]) & 0xC0) != 0x80) {
                            --k;
                        }
                    }
                } else {
                    for (int k = termLength(rng); k > 0; --k) {
                        const std::string& l = k % 2 == 0 ? rare[rareLetter(rng)] : alphabet[letter(rng)];
                        if (l != " ") {
                            term += l;
                        }
                    }
                }
                if (!term.empty()) {
                    terms.push_back(term);
                }
            }
            const int limit = limits[limitPick(rng)];
            const auto expected = ScanFind(names, terms, limit, removed, &foldedNames);
            nonEmpty += expected.empty() ? 0 : 1;
            std::string shown;
            for (const auto& t : terms) {
                shown += "[" + t + "]";
            }
            SCOPED_TRACE(shown + " limit " + std::to_string(limit));
            ASSERT_EQ(index.FindIds(terms, limit), expected);
        }
        // The queries must exercise hits, not only misses.
        EXPECT_GT(nonEmpty, 250U);
        std::size_t live = 0;
        for (const auto& [fileId, name] : names) {
            live += removed.count(fileId) == 0 ? 1 : 0;
        }
        EXPECT_EQ(index.Size(), live);
    }
}

// Names as catalogs have them (several words, 30 to 100 bytes, some in Chinese, capitals), more matches than
// the ranking window for the common words, keywords of several lengths, one to three of them: the ranked
// ids against the plain scan. Long names take the substring check through its sixteen-bytes-at-a-time part;
// the window fills part of the way through a block of a list; words of different keywords share letters,
// so that the lists that narrow the candidates matter.
TEST(SearchIndexTest, AgreesWithAPlainScanOnLongNamesPastTheRankWindow) {
    const std::vector<std::string> common = {"Spring", "Tears", "Ocean", "Linux",  "Alice", "edition",
                                             "动画",   "高清",  "合集",  "纪录片", "ss",    "ea"};
    const std::vector<std::string> resolutions = {"480p", "720P", "1080p", "2160p"};
    std::mt19937 rng(20261216);
    std::vector<std::string> rare;
    static constexpr char kConsonants[] = "bcdfgklmnprst";
    static constexpr char kVowels[] = "aeiou";
    for (int i = 0; i < 400; ++i) {
        std::string word;
        for (int k = 2 + static_cast<int>(rng() % 3); k > 0; --k) {
            word += kConsonants[rng() % 13];
            word += kVowels[rng() % 5];
        }
        if (i % 5 == 0) {
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        }
        rare.push_back(word);
    }
    const auto nameOf = [&](std::uint32_t words) {
        std::string name;
        for (; words > 0; --words) {
            name += rng() % 3 == 0 ? common[rng() % common.size()] : rare[rng() % rare.size()];
            name += rng() % 7 == 0 ? " " : ".";
        }
        return name + resolutions[rng() % resolutions.size()] + (rng() % 2 == 0 ? ".mkv" : ".MP4");
    };
    // Lists every 2500 names (merged as they come), the last names in the tail.
    SearchIndex index(2500);
    std::vector<std::pair<std::int64_t, std::string>> names;
    std::vector<std::string> foldedNames;
    std::set<std::int64_t> removed;
    const auto add = [&](std::int64_t id, const std::string& name) {
        names.emplace_back(id, name);
        foldedNames.push_back(FoldCase(name));
        index.Add(id, name);
    };
    // Where the substring check changes its way of working: a keyword that ends the name, one across the
    // first sixteen bytes, one that fills the name, one two bytes long at the very end.
    add(1, "0123456789abcdefghijSpring");
    add(2, "0123456789abcdSpringxyz.mkv");
    add(3, "Spring");
    add(4, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxzq");
    for (std::int64_t id = 5; id <= 16000; ++id) {
        add(id, nameOf(3 + static_cast<std::uint32_t>(rng() % 6)));
        if (id % 1001 == 0) {
            const std::vector<std::int64_t> down = {id - 3, id - 400};
            index.Remove(down);
            removed.insert(down.begin(), down.end());
        }
    }
    std::vector<std::vector<std::string>> queries = {
        {"spring"},
        {"tears", "1080p"},
        {"动画", "720p"},
        {"合集"},
        {"ss"},
        {"ea", "ss"},
        {"zq"},
        {"ijspring"},
        {"abcdspringxyz"},
        {"edition", "linux", "2160p"},
        {"纪录片", "ocean"},
        {"mkv"},
        {"p"},
        {"0p", "mkv"},
    };
    // Words and pieces of generated names: rare ones, two-letter and longer.
    for (int q = 0; q < 40; ++q) {
        const std::string& name = foldedNames[rng() % foldedNames.size()];
        std::vector<std::string> terms;
        for (int t = 1 + q % 3; t > 0; --t) {
            const std::size_t from = rng() % (name.size() - 2);
            std::string piece = name.substr(from, 2 + rng() % 9);
            // Whole characters only, no separators.
            while (!piece.empty() && (static_cast<unsigned char>(piece[0]) & 0xC0) == 0x80) {
                piece.erase(0, 1);
            }
            while (!piece.empty() && (static_cast<unsigned char>(piece.back()) & 0x80) != 0) {
                piece.pop_back();
            }
            if (piece.find_first_of(" .") == std::string::npos && !piece.empty()) {
                terms.push_back(piece);
            }
        }
        if (!terms.empty()) {
            queries.push_back(terms);
        }
    }
    std::size_t pastWindow = 0;
    for (const auto& terms : queries) {
        std::string shown;
        for (const auto& t : terms) {
            shown += "[" + t + "]";
        }
        for (const int limit : {1000, 37, 6000}) {
            SCOPED_TRACE(shown + " limit " + std::to_string(limit));
            const auto expected = ScanFind(names, terms, limit, removed, &foldedNames);
            ASSERT_EQ(index.FindIds(terms, limit), expected);
            if (limit == 6000 && expected.size() > SearchIndex::kRankWindow) {
                ++pastWindow;
            }
        }
    }
    // Some keywords match more names than the window holds.
    EXPECT_GE(pastWindow, 3U);
    const auto edge = index.FindIds({"spring"}, 6000);
    for (const std::int64_t id : {1, 2, 3}) {
        EXPECT_NE(std::find(edge.begin(), edge.end(), id), edge.end()) << id;
    }
    EXPECT_THAT(index.FindIds({"zq"}, 10), ::testing::Contains(4));
}

TEST(SearchIndexTest, ATimeLimitCutsTheSearchShort) {
    SearchIndex index(1000);
    const int total = 20000;
    for (int i = 1; i <= total; ++i) {
        index.Add(i, "spring " + std::to_string(i));
    }
    const auto complete = index.Find({"spring"}, 1000);
    const auto generous =
        index.Search({"spring"}, 1000, std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(generous.cutShort);
    ASSERT_EQ(generous.hits.size(), complete.size());
    for (std::size_t k = 0; k < complete.size(); ++k) {
        EXPECT_EQ(generous.hits[k].id, complete[k].id);
    }
    // Past its time the search ranks what it found so far: some of the newest names, shortest first.
    const auto late =
        index.Search({"spring"}, 1000, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_TRUE(late.cutShort);
    ASSERT_FALSE(late.hits.empty());
    EXPECT_LT(late.hits.size(), complete.size());
    for (std::size_t k = 0; k < late.hits.size(); ++k) {
        EXPECT_GT(late.hits[k].id, total - static_cast<int>(SearchIndex::kRankWindow));
        EXPECT_EQ(late.hits[k].name, "spring " + std::to_string(late.hits[k].id));
        if (k > 0) {
            EXPECT_GT(late.hits[k - 1].id, late.hits[k].id); // all of the same length: newest first
        }
    }
}

// Rows held in memory, handed to the index as a catalog would hand them; notes what it was asked for.
struct MemoryRows {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> asked;
    bool ignoreAfter = false;  // hands over every row, also those the index has already
    std::size_t failAfter = 0; // raises after handing over this many rows (0: never)

    static std::string NameOf(std::int64_t id) { return "Row " + std::to_string(id) + " of the catalog.mkv"; }

    IndexRowReader Reader() {
        return [this](std::int64_t after, const IndexRowSink& take) {
            asked.push_back(after);
            std::size_t handed = 0;
            for (const std::int64_t id : ids) {
                if (id <= after && !ignoreAfter) {
                    continue;
                }
                if (failAfter != 0 && handed == failAfter) {
                    throw std::runtime_error("the catalog went away");
                }
                const std::string name = NameOf(id);
                const std::string hash = test::HashFor(static_cast<std::uint64_t>(id));
                const std::string aich = id % 7 == 0 ? AichFor(static_cast<std::uint64_t>(id)) : "";
                take(IndexRow{id, name, static_cast<std::uint64_t>(id) * 1000, hash, aich});
                ++handed;
            }
        };
    }
    void Insert(std::int64_t from, std::int64_t to) {
        for (std::int64_t id = from; id <= to; ++id) {
            ids.push_back(id);
        }
    }
};

TEST(SearchIndexTest, CatchUpAsksForTheRowsAboveTheLastOneTaken) {
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
    MemoryRows rows;
    SearchIndex index;
    const auto empty = index.Generation();
    index.CatchUp(rows.Reader());
    EXPECT_THAT(rows.asked, ElementsAre(kNone));
    EXPECT_EQ(index.Generation(), empty);
    EXPECT_EQ(index.Size(), 0U);
    // More rows than one read publishes at a time, so the rows come in over several steps.
    rows.Insert(1, 20000);
    index.CatchUp(rows.Reader());
    const auto first = index.Generation();
    EXPECT_NE(first, empty);
    EXPECT_EQ(index.Size(), 20000U);
    index.CatchUp(rows.Reader());
    EXPECT_EQ(index.Generation(), first);
    rows.Insert(20100, 20102);
    index.CatchUp(rows.Reader());
    EXPECT_THAT(rows.asked, ElementsAre(kNone, kNone, 20000, 20000));
    EXPECT_EQ(index.Size(), 20003U);

    // Rows handed over again are not taken in twice.
    rows.ignoreAfter = true;
    const auto before = index.Generation();
    index.CatchUp(rows.Reader());
    EXPECT_EQ(rows.asked.back(), 20102);
    EXPECT_EQ(index.Generation(), before);
    EXPECT_EQ(index.Size(), 20003U);
    EXPECT_EQ(index.FindIds({"catalog"}, 100000).size(), 20003U);

    // A reader that fails: its error comes out, the rows it handed over before are searchable.
    rows.ignoreAfter = false;
    rows.Insert(20200, 20204);
    rows.failAfter = 2;
    EXPECT_THROW(index.CatchUp(rows.Reader()), std::runtime_error);
    EXPECT_EQ(index.Size(), 20005U);
    EXPECT_THAT(index.FindIds({"row 20200 "}, 10), ElementsAre(20200));
    EXPECT_THAT(index.FindIds({"row 20201 "}, 10), ElementsAre(20201));
    EXPECT_THAT(index.FindIds({"row 20202 "}, 10), ElementsAre());
    rows.failAfter = 0;
    index.CatchUp(rows.Reader());
    EXPECT_EQ(rows.asked.back(), 20201);
    EXPECT_EQ(index.Size(), 20008U);
    for (const std::int64_t id : {1, 7, 8193, 20000, 20101, 20201, 20204}) {
        SCOPED_TRACE(id);
        const auto hits = index.Find({"row " + std::to_string(id) + " "}, 10);
        ASSERT_EQ(hits.size(), 1U);
        EXPECT_EQ(hits[0].id, id);
        EXPECT_EQ(hits[0].name, MemoryRows::NameOf(id));
        EXPECT_EQ(hits[0].size, static_cast<std::uint64_t>(id) * 1000);
        EXPECT_EQ(hits[0].hash, test::HashFor(static_cast<std::uint64_t>(id)));
        EXPECT_EQ(hits[0].aich, id % 7 == 0 ? AichFor(static_cast<std::uint64_t>(id)) : "");
    }
}

TEST(SearchIndexTest, GenerationChangesWhenAnswersMay) {
    SearchIndex index;
    std::vector<std::uint64_t> seen = {index.Generation()};
    index.Add(1, "one.mkv");
    seen.push_back(index.Generation());
    index.Find({"one"}, 10);
    EXPECT_EQ(index.Generation(), seen.back());
    index.Remove({1});
    seen.push_back(index.Generation());
    index.Remove({1});
    EXPECT_EQ(index.Generation(), seen.back());
    index.Remove({7}); // not taken in yet, but it may come
    seen.push_back(index.Generation());
    EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(SearchIndexTest, MemoryCountsWhatTheIndexHolds) {
    SearchIndex index(100);
    const std::size_t empty = index.MemoryBytes();
    std::size_t nameBytes = 0;
    for (int i = 1; i <= 1000; ++i) {
        const std::string name = "Some.Movie.Title." + std::to_string(i) + ".1080p.BluRay.x264-GROUP.mkv";
        nameBytes += name.size();
        index.Add(i, name, 1, test::HashFor(static_cast<std::uint64_t>(i)));
    }
    // At least the names and the hashes (16 bytes each).
    EXPECT_GT(index.MemoryBytes(), empty + nameBytes + 1000 * 16);
}

// The same names go into an index and its twin; the index takes files down. Waiting for the merges after
// every name makes the segments of the two the same but for the removed rows.
class RemovedRowsTest : public ::testing::Test {
protected:
    static std::string NameOf(int i) { return "name number " + std::to_string(i) + " of the merge.mkv"; }
    // Every third file has an AICH hash.
    static std::string AichOf(int i) { return i % 3 == 0 ? AichFor(static_cast<std::uint64_t>(i)) : ""; }
    void AddUpTo(int last) {
        for (; next_ <= last; ++next_) {
            for (SearchIndex* x : {&index_, &twin_}) {
                x->Add(next_, NameOf(next_), 1, test::HashFor(static_cast<std::uint64_t>(next_)),
                       AichOf(next_));
                x->Settle();
            }
        }
    }
    void RemoveUpTo(int last) {
        std::vector<std::int64_t> down;
        for (int i = 1; i <= last; ++i) {
            down.push_back(i);
        }
        index_.Remove(down);
    }
    // At least the names and hashes of the `removed` files are gone.
    void ExpectDropped(std::size_t removed) {
        EXPECT_GT(twin_.MemoryBytes(), index_.MemoryBytes() + removed * (NameOf(1).size() + 16));
        EXPECT_EQ(index_.Size(), twin_.Size() - removed);
        EXPECT_TRUE(index_.FindIds({"number 17 "}, 10).empty());
        EXPECT_EQ(index_.FindIds({"merge"}, 10000).size(), twin_.Size() - removed);
        // The files kept keep their AICH hashes.
        for (int i = static_cast<int>(removed) + 1; i < next_; i += 1 + i / 7) {
            SCOPED_TRACE(i);
            const auto hits = index_.Find({"number " + std::to_string(i) + " "}, 10);
            ASSERT_EQ(hits.size(), 1U);
            EXPECT_EQ(hits[0].aich, AichOf(i));
        }
    }

    SearchIndex index_{16};
    SearchIndex twin_{16};
    int next_ = 1;
};

TEST_F(RemovedRowsTest, TheTailGetsItsListsWithoutThem) {
    AddUpTo(15); // all in the tail
    RemoveUpTo(10);
    AddUpTo(16);
    ExpectDropped(10);
}

TEST_F(RemovedRowsTest, MergesDropThem) {
    AddUpTo(1024);
    RemoveUpTo(1000);
    // Three times as many names again: once their segments have grown to the size of the first one, the
    // four merge.
    AddUpTo(4096);
    ExpectDropped(1000);
    EXPECT_THAT(index_.FindIds({"number 1001 "}, 10), ElementsAre(1001));
    // Taking down again files whose rows are gone changes nothing.
    const auto generation = index_.Generation();
    RemoveUpTo(1000);
    EXPECT_EQ(index_.Generation(), generation);
    ExpectDropped(1000);
}

// Searches while a thread takes names in and another takes files down: every answer is one the index
// could give at some moment after the search started, and holds what came in before it started.
TEST(SearchIndexTest, SearchesStayRightWhileTheIndexChanges) {
    SearchIndex index(64);
    constexpr int kTotal = 3000;
    // Name N: "<N> item", with " seven" when N is a multiple of 7; every multiple of 5 is taken down.
    const auto nameOf = [](int n) {
        return "<" + std::to_string(n) + "> item" + (n % 7 == 0 ? " seven" : "");
    };
    std::atomic<int> added{0};
    std::atomic<int> removedUpTo{0};
    std::atomic<bool> failed{false};
    std::thread adder([&] {
        for (int n = 1; n <= kTotal; ++n) {
            index.Add(n, nameOf(n));
            added.store(n);
        }
    });
    std::thread remover([&] {
        for (int upTo = 0; upTo < kTotal;) {
            const int a = added.load();
            std::vector<std::int64_t> ids;
            for (int n = (upTo / 5 + 1) * 5; n <= a; n += 5) {
                ids.push_back(n);
            }
            if (!ids.empty()) {
                index.Remove(ids);
                upTo = static_cast<int>(ids.back());
                removedUpTo.store(upTo);
            } else if (a == kTotal) {
                break;
            }
            std::this_thread::yield();
        }
    });
    const auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::uint64_t generation = 0;
        while (removedUpTo.load() < kTotal - kTotal % 5 && !failed.load()) {
            const int removedBefore = removedUpTo.load();
            const int addedBefore = added.load();
            const std::uint64_t g = index.Generation();
            const auto ids = index.FindIds({"seven"}, 10000);
            std::set<std::int64_t> found(ids.begin(), ids.end());
            bool ok = g >= generation && found.size() == ids.size();
            generation = g;
            for (const std::int64_t n : ids) {
                ok = ok && n >= 1 && n <= kTotal && n % 7 == 0 && !(n % 5 == 0 && n <= removedBefore);
            }
            for (int n = 7; n <= addedBefore; n += 7) {
                ok = ok && (n % 5 == 0 || found.count(n) == 1);
            }
            // Shortest first, newest first among equals.
            for (std::size_t k = 1; k < ids.size(); ++k) {
                const std::size_t a = nameOf(static_cast<int>(ids[k - 1])).size();
                const std::size_t b = nameOf(static_cast<int>(ids[k])).size();
                ok = ok && (a < b || (a == b && ids[k - 1] > ids[k]));
            }
            if (addedBefore > 0) {
                const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(addedBefore));
                const auto one = index.FindIds({"<" + std::to_string(n) + ">"}, 10);
                ok = ok && (n % 5 == 0 ? one.size() <= 1 : one == std::vector<std::int64_t>{n});
            }
            if (!ok) {
                failed.store(true);
            }
        }
    };
    std::thread reader1(reader, 1U);
    std::thread reader2(reader, 2U);
    adder.join();
    remover.join();
    reader1.join();
    reader2.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(index.Size(), static_cast<std::size_t>(kTotal - kTotal / 5));
    EXPECT_EQ(index.FindIds({"seven"}, 10000).size(), static_cast<std::size_t>(kTotal / 7 - kTotal / 35));
}

} // namespace
} // namespace qarn
