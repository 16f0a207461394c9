#include "SearchIndex.h"
#include "ServiceTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace qarn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// The index folds as FoldForSearch does (its own table is in test_text_fold.cpp).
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

// What Find must answer, computed the slow way: every name checked, ranked, cut.
std::vector<std::int64_t> ScanFind(const std::vector<std::pair<std::int64_t, std::string>>& names,
                                   const std::vector<std::string>& terms, int limit) {
    if (limit <= 0) {
        return {};
    }
    struct Match {
        std::size_t chars;
        std::int64_t id;
    };
    std::vector<Match> matches;
    const std::size_t window =
        std::max<std::size_t>(static_cast<std::size_t>(limit), SearchIndex::kRankWindow);
    for (auto it = names.rbegin(); it != names.rend() && matches.size() < window; ++it) {
        const std::string name = FoldCase(it->second);
        bool all = true;
        for (const auto& term : terms) {
            all = all && name.find(FoldCase(term)) != std::string::npos;
        }
        if (all) {
            const std::size_t chars =
                static_cast<std::size_t>(std::count_if(name.begin(), name.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                }));
            matches.push_back({chars, it->first});
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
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
    index_->Add(40, "Ünïcode NAME.iso", 1073741824, "0123456789ABCDEF0123456789ABCDEF");
    const auto hits = index_->Find({"üNÏ"}, 10);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].id, 40);
    EXPECT_EQ(hits[0].name, "Ünïcode NAME.iso");
    EXPECT_EQ(hits[0].size, 1073741824U);
    EXPECT_EQ(hits[0].hash, "0123456789ABCDEF0123456789ABCDEF");
    const auto bunnies = index_->Find({"bunny"}, 10);
    ASSERT_EQ(bunnies.size(), 2U);
    EXPECT_EQ(bunnies[0].name, kNames[1]);
    EXPECT_EQ(bunnies[1].name, kNames[2]);
}

// 0: lists rebuilt on every change; 4: the first names in lists, later ones in the tail; huge: tail only.
INSTANTIATE_TEST_SUITE_P(Modes, SearchIndexModeTest, ::testing::Values(0, 4, 1000000));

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

// Random names and queries, the index against the plain scan, in each of the index's modes.
TEST(SearchIndexTest, AgreesWithAPlainScanOnRandomQueries) {
    const std::vector<std::string> alphabet = {"a", "b", "c",  "A",  "B",  "e",  "é",  "É", "1",  "0", " ",
                                               ".", "-", "电", "影", "好", "看", "的", "*", "\"", "П", "п"};
    // Lists over 1999 names and one in the tail; lists rebuilt every few hundred names; tail only.
    for (const std::size_t tailLimit : {std::size_t{1999}, std::size_t{300}, std::size_t{1000000}}) {
        SCOPED_TRACE(tailLimit);
        std::mt19937 rng(static_cast<unsigned>(7 + tailLimit));
        std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
        std::uniform_int_distribution<int> nameLength(1, 14);
        std::uniform_int_distribution<int> gap(1, 3);
        SearchIndex index(tailLimit);
        std::vector<std::pair<std::int64_t, std::string>> names;
        std::int64_t id = 0;
        for (int i = 0; i < 2000; ++i) {
            std::string name;
            for (int k = nameLength(rng); k > 0; --k) {
                name += alphabet[letter(rng)];
            }
            id += gap(rng);
            names.emplace_back(id, name);
            index.Add(id, name);
        }
        std::uniform_int_distribution<std::size_t> pickName(0, names.size() - 1);
        std::uniform_int_distribution<int> termCount(1, 3);
        std::uniform_int_distribution<int> termLength(1, 4);
        std::uniform_int_distribution<int> limitPick(0, 3);
        const int limits[] = {1, 7, 100, 1000};
        std::size_t nonEmpty = 0;
        for (int q = 0; q < 400; ++q) {
            std::vector<std::string> terms;
            for (int t = termCount(rng); t > 0; --t) {
                std::string term;
                if (q % 3 != 0) {
                    // A piece of an existing name, cut at a character boundary.
                    const std::string& name = names[pickName(rng)].second;
                    std::vector<std::size_t> starts;
                    for (std::size_t b = 0; b < name.size(); ++b) {
                        if ((static_cast<unsigned char>(name[b]) & 0xC0) != 0x80 && name[b] != ' ') {
                            starts.push_back(b);
                        }
                    }
                    if (starts.empty()) {
                        continue;
                    }
                    std::size_t from = starts[rng() % starts.size()];
                    for (int k = termLength(rng); k > 0 && from < name.size() && name[from] != ' ';) {
                        term += name[from++];
                        if (from >= name.size() || (static_cast<unsigned char>(name[from]) & 0xC0) != 0x80) {
                            --k;
                        }
                    }
                } else {
                    for (int k = termLength(rng); k > 0; --k) {
                        const std::string& l = alphabet[letter(rng)];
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
            const auto expected = ScanFind(names, terms, limit);
            nonEmpty += expected.empty() ? 0 : 1;
            std::string shown;
            for (const auto& t : terms) {
                shown += "[" + t + "]";
            }
            SCOPED_TRACE(shown + " limit " + std::to_string(limit));
            ASSERT_EQ(index.FindIds(terms, limit), expected);
        }
        // The queries must exercise hits, not only misses.
        EXPECT_GT(nonEmpty, 200U);
    }
}

} // namespace
} // namespace qarn
