/*
 * Checks, on real SQLite files, how a file catalog is filled, searched, upgraded and cleared by
 * take-downs, and how a query log turns searches into hot words. Links go in between BeginImport
 * and CommitImport, directly or through ImportLinkFiles, and searches return them once the import
 * is committed. Some tests go round the classes with raw SQL, to build the schemas of earlier
 * versions or to read back the stored rows. The last test feeds CatchUpIndex from a hand-made
 * table, without a Catalog. Tests share no state: each works in a temporary folder of its own,
 * declared before the databases in it so that they close before it is removed.
 */
#include "Catalog.h"
#include "CatalogImport.h"
#include "Importer.h"
#include "QueryLog.h"
#include "ServiceTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <sstream>

namespace qarn {
namespace {

using test::AichFor;
using test::HashFor;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Gives each test a catalog of its own holding ten known names; a test that needs more calls Add
// before it searches.
class CatalogSearchTest : public ::testing::Test {
protected:
    // The eleventh shared name, the Cyrillic one, stays out, so the expected hits below are worked
    // out from names 1 to 10 alone.
    void SetUp() override {
        catalog_ = std::make_unique<Catalog>(dir_ / "catalog.db");
        // The first ten of the shared names.
        Add({test::kSearchNames.begin(), test::kSearchNames.begin() + 10});
    }

    // Adds the names as one committed import. The ASSERT inside ends this helper but not the
    // calling test, and leaves that import uncommitted, so the searches that follow would then
    // fail too.
    void Add(const std::vector<std::string>& names) {
        catalog_->BeginImport();
        for (const auto& name : names) {
            // The size is the same for all, so the hash number alone keeps a link from being a
            // duplicate. It runs on between calls: SetUp uses 1 to 10, and the next Add starts at
            // 11.
            ASSERT_EQ(catalog_->AddLink({name, 1000, HashFor(next_++)}), Catalog::Added::New);
        }
        catalog_->CommitImport();
    }

    // Splits the query at white space into keywords and returns the names of the hits in the order
    // Search ranks them. A keyword with a space in it cannot be tried this way; such a test has to
    // call Search itself.
    std::vector<std::string> Names(const std::string& query, int limit = 1000) {
        std::vector<std::string> terms;
        std::istringstream in(query);
        for (std::string t; in >> t;) {
            terms.push_back(t);
        }
        std::vector<std::string> names;
        for (const auto& hit : catalog_->Search(terms, limit)) {
            names.push_back(hit.name);
        }
        return names;
    }

    // Declared before catalog_, so it is destroyed after it: the database is closed by the time
    // its folder is removed.
    TempDir dir_;
    std::unique_ptr<Catalog> catalog_;
    // Number of the next link's hash.
    int next_ = 1;
};

// "buck" is in two names; the second keyword picks one of them. "buck sintel" gives nothing
// because each word is in the list but no single name has both.
TEST_F(CatalogSearchTest, AllKeywordsMustMatch) {
    EXPECT_THAT(Names("buck 1080p"), ElementsAre("Big.Buck.Bunny.2008.1080p.mkv"));
    EXPECT_THAT(Names("buck avi"), ElementsAre("big buck bunny (director's cut).avi"));
    EXPECT_THAT(Names("buck sintel"), ElementsAre());
    // A short keyword narrows a long one's hits as well.
    EXPECT_THAT(Names("bunny cu"), ElementsAre("big buck bunny (director's cut).avi"));
}

TEST_F(CatalogSearchTest, ChineseKeywordsMatchInsideTitles) {
    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    // Keywords match at any place in a name and may run across scripts: "的电影7" covers the end of
    // the Chinese title and the first digit of 720P. "动画 720P" is empty because 动画 is in name 7
    // and 720P in name 1. The order of the hits is left open here.
    const Case cases[] = {
        {"电影", {"好看的电影720P.mkv", "电影原声.mp3"}},
        {"好看", {"好看的电影720P.mkv", "好看的动画.mkv"}},
        {"好看 电影", {"好看的电影720P.mkv"}},
        {"影", {"好看的电影720P.mkv", "电影原声.mp3"}},
        {"的电影7", {"好看的电影720P.mkv"}},
        {"电影720p", {"好看的电影720P.mkv"}},
        {"动画 720P", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_THAT(Names(c.query), UnorderedElementsAreArray(c.names));
    }
}

TEST_F(CatalogSearchTest, LatinKeywordsIgnoreCase) {
    const std::vector<std::string> bunnies = {"Big.Buck.Bunny.2008.1080p.mkv",
                                              "big buck bunny (director's cut).avi"};
    EXPECT_THAT(Names("BUNNY"), UnorderedElementsAreArray(bunnies));
    EXPECT_THAT(Names("bUnNy"), UnorderedElementsAreArray(bunnies));
    // A keyword of two letters. Both bunny names must be among the hits, and further hits would
    // pass as well.
    EXPECT_THAT(Names("BI"), ::testing::IsSupersetOf(bunnies));
    // É has to fold to é, which folding of ASCII letters alone would not do.
    EXPECT_THAT(Names("CAFÉ"), ElementsAre("Café Tacuba.flac"));
}

// Keywords are plain text, whatever they would mean to a full-text query or a LIKE pattern. Each
// query here would be a syntax error, an operator or a wildcard if it reached such a language
// unescaped.
TEST_F(CatalogSearchTest, QuerySyntaxCharactersAreSearchedAsText) {
    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    const std::string star = "C++ - the *star* release (AND NEAR).iso";
    // The expected names follow from plain substring matching. "NEAR(" finds nothing since the
    // name has "NEAR)", and two quotes in a row occur nowhere although single ones do.
    // "name:sintel" would be a column filter in FTS5, but as text no name has it. "%" and "_"
    // would match nearly everything as LIKE wildcards; as text they are in one name.
    const Case cases[] = {
        {"\"quoted\"", {"Sintel 2010 \"quoted\" edition.mp4"}},
        {"\"", {"Sintel 2010 \"quoted\" edition.mp4"}},
        {"\"\"", {}},
        {"*star*", {star}},
        {"*", {star}},
        {"-", {star, "Elephants Dream: making-of.ogv"}},
        {"AND", {star}},
        {"NEAR", {star}},
        {"NEAR(", {}},
        {"(", {"big buck bunny (director's cut).avi", star}},
        {"(AND", {star}},
        {":", {"Elephants Dream: making-of.ogv"}},
        {"dream:", {"Elephants Dream: making-of.ogv"}},
        {"name:sintel", {}},
        {"C++", {star}},
        {"%", {"50%_off_sale.txt"}},
        {"_", {"50%_off_sale.txt"}},
        {"\\", {}},
        {"'", {"big buck bunny (director's cut).avi"}},
        // Words of the query language are plain words: no OR, no NOT.
        {"sintel OR buck", {}},
        {"buck NOT 1080p", {}},
        {"^sintel", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_THAT(Names(c.query), UnorderedElementsAreArray(c.names));
    }
}

// Three names contain "sintel": the two added here and the quoted edition from SetUp. The first
// and last places are checked, which leaves the middle one to the quoted edition. For the short
// keyword, "电影原声.mp3" has 8 characters and the other title 13.
TEST_F(CatalogSearchTest, BetterMatchesComeFirst) {
    Add({"Collection of open films including sintel and many other titles, part one.mkv", "Sintel.mkv"});
    const auto names = Names("sintel");
    ASSERT_EQ(names.size(), 3U);
    EXPECT_EQ(names.front(), "Sintel.mkv");
    EXPECT_EQ(names.back(), "Collection of open films including sintel and many other titles, part one.mkv");
    // Short keywords alone: the shortest titles first.
    EXPECT_THAT(Names("电影"), ElementsAre("电影原声.mp3", "好看的电影720P.mkv"));
}

// The cap has to hold for a longer keyword and for one of two letters. With the default limit of
// 1000 all 40 names come back, so it is the limit that shortens the first two answers and not a
// lack of matches.
TEST_F(CatalogSearchTest, HitsAreCappedAtTheLimit) {
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back("Spring part " + std::to_string(i) + ".mkv");
    }
    Add(many);
    EXPECT_EQ(Names("spring", 10).size(), 10U);
    EXPECT_EQ(Names("sp", 7).size(), 7U);
    EXPECT_EQ(Names("spring").size(), 40U);
}

// SearchByScan serves as the reference: for the same keywords the index must give the same names
// in the same order.
TEST_F(CatalogSearchTest, CommonAndRareKeywordsTogetherGiveTheSameAnswerAsAScan) {
    // 600 names share "1080p" and "mkv" (common keywords), a few carry rarer ones.
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) {
        names.push_back("Common Title " + std::to_string(i) + ".1080P.mkv");
    }
    // "1080p gem" at the end relies on these lengths and on this order: "Gemini 1080p.mkv" has 16
    // characters and comes first, while the two "rare gem" names with 1080p have 18 each, so the
    // one added later, "RARE GEM.1080P.avi", goes ahead of the other.
    names.insert(names.end(), {"Rare Gem 1080p.mkv", "rare gem 720p.mkv", "RARE GEM.1080P.avi",
                               "Gemini 1080p.mkv", "Café Crème 1080p.mkv"});
    Add(names);
    // The queries mix keywords that hit hundreds of names with ones that hit few or none. "title
    // 1080p 12" matches 16 names: 12, 112, 212, 312, 412, 512 and 120 to 129. Even the broadest
    // query has 600 hits, below the limit of 1000, so no answer is cut and whole lists can be
    // compared.
    const std::vector<std::vector<std::string>> queries = {
        {"1080p", "gem"},         {"GEM", "1080P", "mkv"}, {"rare", "1080p"}, {"1080p", "mkv", "title"},
        {"1080p", "crème"},       {"CRÈME", "1080p"},      {"gem", "ra"},     {"1080p", "nothing-like-it"},
        {"title", "1080p", "12"},
    };
    for (const auto& q : queries) {
        // The label reads the first two keywords, so a query added to the list needs at least two.
        SCOPED_TRACE(q[0] + " " + q[1]);
        std::vector<std::string> indexed;
        for (const auto& hit : catalog_->Search(q, 1000)) {
            indexed.push_back(hit.name);
        }
        std::vector<std::string> scanned;
        for (const auto& hit : catalog_->SearchByScan(q, 1000)) {
            scanned.push_back(hit.name);
        }
        if (q[0] == "CRÈME") {
            // The index folds the case of every script; a LIKE scan only that of ASCII letters.
            EXPECT_THAT(indexed, ElementsAre("Café Crème 1080p.mkv"));
            // "CRÈME" and the stored "Crème" differ in È and è, which LIKE does not treat as
            // equal. The query with "crème" in lower case matches the stored bytes, so there both
            // ways agree.
            EXPECT_THAT(scanned, ElementsAre());
            continue;
        }
        // Compares the lists place by place, so a difference in ranking fails as much as a missing
        // hit.
        EXPECT_EQ(indexed, scanned);
    }
    // Shortest first; among names of one length the newest first.
    EXPECT_THAT(Names("1080p gem"),
                ElementsAre("Gemini 1080p.mkv", "RARE GEM.1080P.avi", "Rare Gem 1080p.mkv"));
}

TEST(CatalogTest, DuplicatesAreSameHashAndSize) {
    TempDir dir;
    Catalog catalog(dir / "c.db");
    catalog.BeginImport();
    EXPECT_EQ(catalog.AddLink({"a.mkv", 10, HashFor(1)}), Catalog::Added::New);
    // The name plays no part in it: the same hash and size under another name is a duplicate, and
    // this is noticed even though the first link is not committed yet.
    EXPECT_EQ(catalog.AddLink({"other name.mkv", 10, HashFor(1)}), Catalog::Added::Duplicate);
    // The same hash with another size is a separate file, and so is the same size with another
    // hash below. Three of the four links are therefore kept.
    EXPECT_EQ(catalog.AddLink({"a.mkv", 11, HashFor(1)}), Catalog::Added::New);
    EXPECT_EQ(catalog.AddLink({"a.mkv", 10, HashFor(2)}), Catalog::Added::New);
    catalog.CommitImport();
    EXPECT_EQ(catalog.FileCount(), 3);
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
}

// A take-down removes every file of the hash, is numbered for running services, and keeps later imports
// from adding the hash again; ids of removed files are never given again.
TEST(CatalogTest, TakeDownsRemoveAndLast) {
    TempDir dir;
    Catalog catalog(dir / "c.db");
    catalog.BeginImport();
    catalog.AddLink({"keep.mkv", 10, HashFor(1)});
    catalog.AddLink({"gone.mkv", 10, HashFor(2)});
    catalog.AddLink({"gone, other size.mkv", 11, HashFor(2)});
    catalog.AddLink({"newest.mkv", 12, HashFor(3)});
    catalog.CommitImport();
    // Noted before the take-down, since this file has the highest id and is about to be removed.
    const std::int64_t newestId = catalog.Search({"newest"}, 1).at(0).id;

    std::string lower = HashFor(3);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    // Hash 2 belongs to two files and hash 3 to one, which makes three removed files. Hash 9
    // belongs to none and adds nothing to the result, but it is still recorded as taken down.
    const auto removed = catalog.TakeDown({HashFor(2), lower, HashFor(9)});
    ASSERT_EQ(removed.size(), 3U);
    EXPECT_EQ(removed[0].name, "gone.mkv");
    EXPECT_EQ(removed[1].name, "gone, other size.mkv");
    EXPECT_EQ(removed[2].id, newestId);
    EXPECT_EQ(catalog.FileCount(), 1);
    EXPECT_TRUE(catalog.IsTakenDown(HashFor(3)));
    EXPECT_TRUE(catalog.IsTakenDown(HashFor(9)));
    EXPECT_FALSE(catalog.IsTakenDown(HashFor(1)));

    // Counting from 0 gives every removal so far. `last` is the position to ask from next time:
    // asked from there, the answer is empty until something else is taken down.
    const Catalog::Removals all = catalog.RemovedSince(0);
    EXPECT_EQ(all.ids.size(), 3U);
    EXPECT_TRUE(catalog.RemovedSince(all.last).ids.empty());

    catalog.BeginImport();
    EXPECT_EQ(catalog.AddLink({"gone again.mkv", 10, HashFor(2)}), Catalog::Added::TakenDown);
    // No file with this hash was ever in the catalog; the take-down alone keeps it out.
    EXPECT_EQ(catalog.AddLink({"never here.mkv", 5, HashFor(9)}), Catalog::Added::TakenDown);
    // The refusals do not end the import: links after them are still judged as usual.
    EXPECT_EQ(catalog.AddLink({"keep.mkv", 10, HashFor(1)}), Catalog::Added::Duplicate);
    EXPECT_EQ(catalog.AddLink({"fresh.mkv", 13, HashFor(4)}), Catalog::Added::New);
    catalog.CommitImport();
    EXPECT_EQ(catalog.FileCount(), 2);
    // SQLite by default gives a new row one more than the highest id present, which would hand out
    // removed ids again once the newest rows are gone. The new id must lie above the removed one,
    // or an id from RemovedSince could also mean a file that was added later.
    EXPECT_GT(catalog.Search({"fresh"}, 1).at(0).id, newestId);
    EXPECT_EQ(catalog.ReadStats().takenDown, 3);
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
}

TEST(CatalogTest, RefusesFilesItCannotServe) {
    TempDir dir;
    { Catalog catalog(dir / "newer.db"); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "newer.db").c_str(), &db), SQLITE_OK);
    // Marks the file as written by a far newer schema, which the constructor has to refuse instead
    // of opening it.
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_THROW(Catalog(dir / "newer.db"), ECatalogError);

    // A file of plain text has no SQLite header, so it is not a database at all.
    test::WriteFile(dir / "text.db", std::string(4096, 'x'));
    EXPECT_THROW(Catalog(dir / "text.db"), ECatalogError);
    // SQLite creates a missing file but not a missing folder.
    EXPECT_THROW(Catalog(dir / "missing-folder" / "c.db"), ECatalogError);
}

// A keyword's votes are the addresses that searched for it and found something, each once a day.
TEST(QueryLogTest, HotWordsCountAddressesOncePerDay) {
    TempDir dir;
    QueryLog log(dir / "q.db");
    // A fixed time keeps the test independent of the clock. It lies 28,800 seconds after a
    // midnight in UTC, so going back 100 seconds stays within that UTC day and going back 86,400
    // reaches the day before.
    const std::int64_t now = 1'800'000'000;
    const std::int64_t today = DayOf(now);
    std::vector<QueryLog::Entry> entries;
    // Stores each text as typed and in folded case; the folded form is what lets different
    // spellings share their votes.
    auto add = [&](const std::string& text, const std::string& client, int hits, std::int64_t at) {
        entries.push_back({text, FoldCase(text), client, hits, false, at});
    };
    // One address repeating a word all day: one vote.
    for (int i = 0; i < 50; ++i) {
        // Fifty entries from one address on one day, which must count as a single vote.
        add("stuffed", "10.0.0.66", 3, now - i);
    }
    // Three addresses, two of them twice: three votes; written in different cases, counted as one.
    add("Sintel", "10.0.0.1", 2, now - 100);
    add("sintel", "10.0.0.1", 2, now - 90);
    add("SINTEL", "10.0.0.2", 2, now - 80);
    add("sintel", "10.0.0.3", 2, now - 70);
    // Two addresses.
    add("buck", "10.0.0.1", 1, now - 60);
    add("buck", "10.0.0.2", 1, now - 60);
    // The same address on two days: two votes.
    add("dream", "10.0.0.9", 1, now - 86400);
    add("dream", "10.0.0.9", 1, now);
    // Found nothing: never a vote, however many addresses.
    for (int i = 0; i < 10; ++i) {
        add("nothing found", "10.0.1." + std::to_string(i), 0, now);
    }
    // Too old for the window.
    for (int i = 0; i < 10; ++i) {
        add("old", "10.0.2." + std::to_string(i), 5, now - 8 * 86400);
    }
    log.Write(entries);
    // The log keeps every search, also those that found nothing or are old: 50 + 4 + 2 + 2 + 10 +
    // 10 = 78 entries.
    EXPECT_EQ(log.EntryCount(), static_cast<std::int64_t>(entries.size()));

    // A window of seven days with today included. Yesterday's "dream" is inside it, and "old",
    // from eight days ago, is outside.
    const std::int64_t since = today - 6;
    const auto top = log.TopTexts(since, 10);
    // The votes are sintel 3, buck 2, dream 2 and stuffed 1. "nothing found" has none and "old" is
    // out of the window, so four texts remain although ten were allowed.
    ASSERT_EQ(top.size(), 4U);
    // Folded before comparing, because the test leaves open which of the typed spellings is
    // returned.
    EXPECT_EQ(FoldCase(top[0]), "sintel");
    EXPECT_THAT(std::vector<std::string>(top.begin() + 1, top.end()),
                ElementsAre("buck", "dream", "stuffed"));
    EXPECT_THAT(log.TopTexts(since, 2).size(), 2U);

    // The first argument limits the entries by time, the second the votes by day. Entries older
    // than half an hour go: the ten "old" ones and yesterday's "dream", which leaves 78 - 11 = 67.
    // The votes are kept apart from the entries, so each has its own limit.
    log.Prune(now - 1800, today);
    EXPECT_EQ(log.EntryCount(), static_cast<std::int64_t>(entries.size()) - 10 - 1);
    // Votes of earlier days are gone: "dream" keeps today's.
    EXPECT_THAT(log.TopTexts(0, 10).size(), 4U);
    // Asked from day 0, the window leaves out nothing, so the missing "old" shows that its votes
    // were deleted. "dream" is down to one vote and "buck" holds second place without a tie.
    EXPECT_EQ(log.TopTexts(0, 10)[1], "buck");
}

// A reader that stays open must notice commits made through another connection to the same file,
// and must see nothing of an import that is unfinished or rolled back.
TEST(CatalogTest, SearchesSeeWhatOtherConnectionsCommit) {
    TempDir dir;
    CatalogPool pool(dir / "c.db");
    auto reader = pool.Acquire();
    EXPECT_TRUE(reader->Search({"late"}, 10).empty());
    Catalog writer(dir / "c.db");
    writer.BeginImport();
    ASSERT_EQ(writer.AddLink({"Late Arrival.mkv", 5, HashFor(1)}), Catalog::Added::New);
    // Not yet committed: neither the reader nor the writer's own searches see it.
    EXPECT_TRUE(reader->Search({"late"}, 10).empty());
    EXPECT_TRUE(writer.Search({"late"}, 10).empty());
    writer.RollbackImport();
    EXPECT_TRUE(reader->Search({"late"}, 10).empty());
    writer.BeginImport();
    // The same link counts as new again, because the rollback took its first row away.
    ASSERT_EQ(writer.AddLink({"Late Arrival.mkv", 5, HashFor(1)}), Catalog::Added::New);
    ASSERT_EQ(writer.AddLink({"Later.mkv", 6, HashFor(2)}), Catalog::Added::New);
    writer.CommitImport();
    // The reader was acquired before any of the writes and is not reopened. "Later.mkv" was added
    // second but comes first as the shorter name.
    const auto hits = reader->Search({"LATE"}, 10);
    ASSERT_EQ(hits.size(), 2U);
    EXPECT_EQ(hits[0].name, "Later.mkv");
    EXPECT_EQ(hits[0].size, 6U);
    EXPECT_EQ(hits[0].hash, HashFor(2));
    EXPECT_EQ(hits[1].name, "Late Arrival.mkv");
    // Every connection of the pool shares the index.
    auto second = pool.Acquire();
    // The first connection is still held, so this is a second one, and it finds the same two
    // files.
    EXPECT_EQ(second->Search({"late"}, 10).size(), 2U);
}

// Builds a catalog with the layout of version 1, a trigram full-text table and the query log
// inside, and opens it. The upgrade has to keep the file rows, hand over the log and leave nothing
// of the old tables behind.
TEST(CatalogTest, OpensAFirstVersionCatalogAndDropsItsFullTextTable) {
    TempDir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "v1.db").c_str(), &db), SQLITE_OK);
    const char* schema = "CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER NOT "
                         "NULL CHECK(size > 0),"
                         " hash TEXT NOT NULL CHECK(length(hash) = 32), UNIQUE(hash, size));"
                         "CREATE VIRTUAL TABLE files_fts USING fts5(name, content='files', "
                         "content_rowid='id', tokenize='trigram');"
                         "CREATE TABLE query_log(id INTEGER PRIMARY KEY, text TEXT NOT NULL, hits INTEGER "
                         "NOT NULL, at INTEGER NOT NULL);"
                         "CREATE INDEX query_log_at ON query_log(at);"
                         "INSERT INTO files(name, size, hash) VALUES('好看的电影720P.mkv', 7, "
                         "'0123456789ABCDEF0123456789ABCDEF');"
                         "INSERT INTO files_fts(rowid, name) SELECT id, name FROM files;"
                         "INSERT INTO query_log(text, hits, at) VALUES('电影', 1, 100);"
                         "PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closed first, so that the upgrade has the file to itself.
    sqlite3_close(db);

    Catalog catalog(dir / "v1.db");
    // A keyword of two characters: the old trigram table could not match fewer than three, so this
    // hit shows the search working without it.
    const auto hits = catalog.Search({"电影"}, 10);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].name, "好看的电影720P.mkv");
    // The query log it kept inside moves to the query log's own file.
    {
        QueryLog log(dir / "v1.querylog.db");
        log.AdoptLegacyEntries(catalog.Handle());
        // The old table has no client address, yet its entry still counts as a vote. The window
        // starts at day 0 because the entry's time is 100 seconds after the epoch.
        EXPECT_THAT(log.TopTexts(0, 10), ElementsAre("电影"));
        // Adopting a second time must add nothing: the entry count stays at 1.
        log.AdoptLegacyEntries(catalog.Handle());
        EXPECT_EQ(log.EntryCount(), 1);
    }
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
    sqlite3_stmt* raw = nullptr;
    // The patterns end in % because a full-text table brings several helper tables named after it,
    // and the query log has an index named after it. All of them have to be gone, not just the two
    // main tables.
    ASSERT_EQ(sqlite3_prepare_v2(catalog.Handle(),
                                 "SELECT (SELECT count(*) FROM sqlite_master WHERE name LIKE 'files_fts%'"
                                 "         OR name LIKE 'query_log%'),"
                                 " (SELECT user_version FROM pragma_user_version)",
                                 -1, &raw, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(raw, 0), 0);
    EXPECT_EQ(sqlite3_column_int(raw, 1), Catalog::kSchemaVersion);
    sqlite3_finalize(raw);
}

// `hash` is a number that HashFor turns into the 32 digits; two links with the same number and
// size are duplicates.
std::string Link(const std::string& name, std::uint64_t size, int hash) {
    return FormatEd2kLink({name, size, HashFor(hash)});
}

TEST(ImportTest, CountsAddedDuplicateAndMalformedLinks) {
    TempDir dir;
    // Links stand alone on a line, inside a sentence and before either kind of line end. The last
    // name is percent-encoded and must be stored decoded, as the search for 西游 shows.
    const std::string list = "# a comment line\n" + Link("one.mkv", 100, 1) + "\n" + "see " +
                             Link("two.mkv", 200, 2) + " and " + Link("three.mkv", 300, 3) + "\r\n" +
                             Link("one again.mkv", 100, 1) + "\n" +                  // duplicate
                             "ed2k://|file|bad size.mkv|-1|" + HashFor(4) + "|/\n" + // malformed
                             "ed2k://|file|bad hash.mkv|10|XYZ|/\n" +                // malformed
                             "ed2k://|file|%E8%A5%BF%E6%B8%B8%E8%AE%B0.epub|400|" + HashFor(5) + "|/\n";
    test::WriteFile(dir / "list.txt", list);
    test::WriteFile(dir / "more.html", "<a href=\"" + Link("two.mkv", 200, 2) + "\">dup</a>");
    Catalog catalog(dir / "c.db");
    const ImportStats stats = ImportLinkFiles(catalog, {dir / "list.txt", dir / "more.html"}, nullptr);
    // Well-formed links only: five in the list and one in the page. They split into 4 added and 2
    // duplicates; the two malformed links are counted apart.
    EXPECT_EQ(stats.found, 6U);
    EXPECT_EQ(stats.added, 4U);
    EXPECT_EQ(stats.duplicates, 2U);
    EXPECT_EQ(stats.malformed, 2U);
    EXPECT_EQ(catalog.FileCount(), 4);
    const auto hits = catalog.Search({"西游"}, 10);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].name, "西游记.epub");
    EXPECT_EQ(hits[0].size, 400U);
    // The duplicate "one again.mkv" did not replace the name stored first.
    EXPECT_EQ(catalog.Search({"one"}, 10).at(0).name, "one.mkv");
}

// A well-formed AICH hash of 32 base32 digits, in the upper case the catalog stores.
constexpr const char* kAich = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Every file of the catalog as its link text, in the order of import.
std::vector<std::string> CatalogLinks(Catalog& catalog) {
    sqlite3_stmt* raw = nullptr;
    // Reads the table itself, so the result does not depend on the search index. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(sqlite3_prepare_v2(catalog.Handle(), "SELECT name, size, hash, aich FROM files ORDER BY id", -1,
                                 &raw, nullptr),
              SQLITE_OK);
    std::vector<std::string> links;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto text = [raw](int col) {
            // SQLite gives a null pointer for NULL, which is what a file without an AICH hash has;
            // it becomes an empty string. The text is copied because SQLite's buffer lasts only
            // until the next step.
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
            return t != nullptr ? std::string(t) : std::string();
        };
        links.push_back(FormatEd2kLink(
            {text(0), static_cast<std::uint64_t>(sqlite3_column_int64(raw, 1)), text(2), text(3)}));
    }
    sqlite3_finalize(raw);
    return links;
}

// `count` links "Title N.mkv", every other one with an AICH hash.
std::vector<std::string> NumberedLinks(int count, int first = 1) {
    std::vector<std::string> links;
    for (int i = first; i < first + count; ++i) {
        // Size and hash both come from the number, so no two links are duplicates. Even numbers
        // carry the AICH hash: in a list starting at 1, elements 1 and 3 have one and elements 0
        // and 2 do not.
        links.push_back(FormatEd2kLink({"Title " + std::to_string(i) + ".mkv", static_cast<std::uint64_t>(i),
                                        HashFor(static_cast<std::uint64_t>(i)), i % 2 == 0 ? kAich : ""}));
    }
    return links;
}

std::string Join(const std::vector<std::string>& parts, const std::string& between) {
    std::string out;
    for (const auto& part : parts) {
        // The separator depends on whether anything has been written yet, so an empty first part
        // would get none after it.
        out += (out.empty() ? "" : between) + part;
    }
    return out;
}

// Each case turns texts into input files, imports them into an empty catalog and compares the
// stored links and every counter. A new input shape needs only another entry in the table.
TEST(ImportTest, ReadsLinksFromTextsOfEveryShape) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        // How much the importer reads at a time. With 7 bytes each link is spread over many reads,
        // so a match has to be carried from one read to the next.
        std::size_t chunkBytes;
        std::vector<std::string> links; // what the catalog holds afterwards
        // Cases that leave out the last one or two values expect 0 there; `malformed` comes before
        // `servers`.
        std::size_t malformed = 0;
        std::size_t servers = 0;
    };
    const std::vector<std::string> many = NumberedLinks(3000);
    // One line of about 270 KB: several of the importer's 64 KiB chunks.
    const std::string longLine = Join(many, " ");
    const std::vector<std::string> few = NumberedLinks(4);
    // Taken from outside the numbers of the numbered links, so the hand-written links cannot
    // collide with them.
    const std::string h = HashFor(77);
    // In the HTML page the third link lacks its closing "|/" and counts as malformed. Server links
    // are recognised in upper case, percent-encoded and directly after another link, which makes
    // three. In the last case the two files joined would form one valid link to cut.mkv; read
    // apart, the first holds a malformed link and the second begins with text that is no link.
    const Case cases[] = {
        {"one long line of links", {longLine}, kImportChunkBytes, many},
        {"the same long line read 1000 bytes at a time", {longLine + "\n"}, 1000, many},
        {"the same links one per line, read 7 bytes at a time", {Join(few, "\n")}, 7, few},
        {"CRLF lines", {Join(few, "\r\n") + "\r\n"}, kImportChunkBytes, few},
        {"an HTML page",
         {"<html><body>\r\n<ul><li><a href=\"" + few[0] + "\">one</a></li><li><a href=\"" + few[1] +
          "\">two</a></li></ul>\r\n<p>ed2k://|file|broken.mkv|1|" + h + "</p>\r\n</body></html>"},
         kImportChunkBytes,
         {few[0], few[1]},
         1},
        {"a JSON export on one line",
         {"{\"files\":[{\"link\":\"" + few[1] + "\"},{\"link\":\"" + few[3] +
          "\"}],\"servers\":[\"ed2k://|server|10.0.0.1|4661|/\",\"ed2k://|serverlist|http://127.0.0.1/s.met|/"
          "\"]}"},
         kImportChunkBytes,
         {few[1], few[3]},
         0,
         2},
        {"percent-encoded separators in hrefs",
         {"<a href='ed2k://%7Cfile%7CEncoded%20One.avi%7C5%7C" + h + "%7Ch=" + kAich +
          "%7C/'>1</a><a href='ed2k://%7cfile%7cEncoded%20Two.avi%7c6%7c" + HashFor(78) + "%7c/'>2</a>"},
         kImportChunkBytes,
         {FormatEd2kLink({"Encoded One.avi", 5, h, kAich}),
          FormatEd2kLink({"Encoded Two.avi", 6, HashFor(78)})}},
        {"server links are counted, not imported",
         {"ed2k://|server|10.0.0.1|4661|/\n" + few[0] +
          "\nED2K://|SERVER|10.0.0.2|4662|/ed2k://%7Cserver%7C1.2.3.4%7C1%7C/"},
         kImportChunkBytes,
         {few[0]},
         0,
         3},
        {"a link cut by the end of its file does not run into the next file",
         {"ed2k://|file|cut.mkv|5|", h + "|/\n" + few[2]},
         kImportChunkBytes,
         {few[2]},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::filesystem::path> files;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            files.push_back(dir / ("input" + std::to_string(i)));
            // One file per text, imported in this order.
            test::WriteFile(files.back(), c.files[i]);
        }
        Catalog catalog(dir / "c.db");
        const ImportStats stats = ImportLinkFiles(catalog, files, nullptr, 100000, c.chunkBytes);
        // Compares contents and order. The chunk size must make no difference: the long line gives
        // the same 3000 links read either way.
        EXPECT_EQ(CatalogLinks(catalog), c.links);
        EXPECT_EQ(stats.found, c.links.size());
        EXPECT_EQ(stats.added, c.links.size());
        EXPECT_EQ(stats.duplicates, 0U);
        EXPECT_EQ(stats.malformed, c.malformed);
        EXPECT_EQ(stats.servers, c.servers);
        EXPECT_EQ(stats.takenDown, 0U);
    }
}

TEST(ImportTest, TheAichHashTravelsFromTheFileToTheSearchHit) {
    TempDir dir;
    // The AICH hash is written in lower case here, while the checks below expect it in upper case.
    test::WriteFile(dir / "list.txt", "ed2k://|file|With Aich.mkv|10|" + HashFor(1) +
                                          "|h=" + "abcdefghijklmnopqrstuvwxyz234567|/\n" +
                                          Link("Without Aich.mkv", 20, 2) + "\n");
    Catalog catalog(dir / "c.db");
    ImportLinkFiles(catalog, {dir / "list.txt"}, nullptr);
    const auto hits = catalog.Search({"aich"}, 10);
    // "aich" matches both names, and the shorter one, 13 characters against 16, comes first.
    ASSERT_EQ(hits.size(), 2U);
    EXPECT_EQ(hits[0].name, "With Aich.mkv");
    EXPECT_EQ(hits[0].aich, kAich);
    EXPECT_EQ(hits[1].name, "Without Aich.mkv");
    EXPECT_EQ(hits[1].aich, "");
    // A second service's index, built from the file, and the plain scan agree.
    Catalog other(dir / "c.db");
    // "with" is also the start of "Without", so this relies on the shorter name being ranked
    // first.
    EXPECT_EQ(other.Search({"with"}, 10).at(0).aich, kAich);
    EXPECT_EQ(catalog.SearchByScan({"With"}, 10).at(0).aich, kAich);
}

// Version 2 has no column for the AICH hash; the upgrade adds it and keeps the rows. The insert
// refused at the end has a hash and size that are not in the table, so it is no duplicate, and
// what is wrong with it is the length of its AICH hash.
TEST(CatalogTest, OpensASecondVersionCatalogAndKeepsItsFiles) {
    TempDir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "v2.db").c_str(), &db), SQLITE_OK);
    const char* schema =
        "CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER NOT "
        "NULL CHECK(size > 0), hash TEXT NOT NULL CHECK(length(hash) = 32), UNIQUE(hash, size));"
        "CREATE TABLE query_log(id INTEGER PRIMARY KEY, text TEXT NOT NULL, hits INTEGER "
        "NOT NULL, at INTEGER NOT NULL);"
        "CREATE INDEX query_log_at ON query_log(at);"
        "INSERT INTO files(name, size, hash) VALUES('Old Sintel.mkv', 7, "
        "'0123456789ABCDEF0123456789ABCDEF');"
        "PRAGMA user_version=2;";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    {
        // Upgrades the file, adds to it and closes it again, so that the catalog opened after this
        // block finds a file already upgraded.
        Catalog catalog(dir / "v2.db");
        catalog.BeginImport();
        EXPECT_EQ(catalog.AddLink({"New Sintel.mkv", 8, HashFor(8), kAich}), Catalog::Added::New);
        // The uniqueness of hash and size holds across the upgrade.
        EXPECT_EQ(catalog.AddLink({"Old again.mkv", 7, "0123456789ABCDEF0123456789ABCDEF", kAich}),
                  Catalog::Added::Duplicate);
        catalog.CommitImport();
    }
    Catalog catalog(dir / "v2.db");
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
    // The old file still has no AICH hash: the duplicate link that carried one did not fill it in.
    EXPECT_THAT(CatalogLinks(catalog),
                ElementsAre(FormatEd2kLink({"Old Sintel.mkv", 7, "0123456789ABCDEF0123456789ABCDEF"}),
                            FormatEd2kLink({"New Sintel.mkv", 8, HashFor(8), kAich})));
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(catalog.Handle(), "SELECT user_version FROM pragma_user_version", -1, &raw,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(raw, 0), Catalog::kSchemaVersion);
    sqlite3_finalize(raw);
    // A hash of another length is refused by the catalog itself.
    EXPECT_NE(sqlite3_exec(catalog.Handle(),
                           "INSERT INTO files(name, size, hash, aich) VALUES('x', 1, "
                           "'0123456789ABCDEF0123456789ABCDEE', 'SHORT')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// An import of several files is one unit: when one file cannot be read, the links of the files
// before it go too.
TEST(ImportTest, AFailedImportLeavesTheCatalogAsItWas) {
    TempDir dir;
    test::WriteFile(dir / "first.txt", Link("first.mkv", 1, 1) + "\n");
    test::WriteFile(dir / "second.txt", Link("second.mkv", 2, 2) + "\n");
    Catalog catalog(dir / "c.db");
    ImportLinkFiles(catalog, {dir / "first.txt"}, nullptr);
    ASSERT_EQ(catalog.FileCount(), 1);
    // The second file's links are added before the missing third file is found: all are rolled back.
    EXPECT_THROW(ImportLinkFiles(catalog, {dir / "second.txt", dir / "missing.txt"}, nullptr), ECatalogError);
    EXPECT_EQ(catalog.FileCount(), 1);
    // The search index must not keep the rolled-back names either.
    EXPECT_TRUE(catalog.Search({"second"}, 10).empty());
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
    // And the catalog still takes the next import.
    const ImportStats stats = ImportLinkFiles(catalog, {dir / "second.txt"}, nullptr);
    // Counted as added and not as a duplicate, so no row of the failed import was left behind.
    EXPECT_EQ(stats.added, 1U);
}

TEST(ImportTest, ReportsProgressOnLargeInput) {
    TempDir dir;
    std::string list;
    for (int i = 1; i <= 2500; ++i) {
        list += Link("file " + std::to_string(i) + ".bin", static_cast<std::uint64_t>(i), i) + "\n";
    }
    test::WriteFile(dir / "big.txt", list);
    Catalog catalog(dir / "c.db");
    std::ostringstream progress;
    // The last argument is the number of links between two progress lines. 2500 links give lines
    // at 1000 and 2000; the remaining 500 get none, and the indexing line names the full total.
    const ImportStats stats = ImportLinkFiles(catalog, {dir / "big.txt"}, &progress, 1000);
    EXPECT_EQ(stats.added, 2500U);
    EXPECT_EQ(progress.str(), "import: 1000 links read (1000 new)\nimport: 2000 links read (2000 new)\n"
                              "import: indexing 2500 new names\n");
}

// A catalog file with the table the index reads.
class CatalogFile {
public:
    explicit CatalogFile(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open the test catalog");
        }
        // Lacks the version number and the other tables of a real catalog, since CatchUpIndex is
        // tested here on the file rows alone.
        Exec("CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER NOT NULL, "
             "hash TEXT NOT NULL, aich TEXT)");
    }
    ~CatalogFile() { sqlite3_close(db_); }
    // Not copyable, because each copy would close the same connection.
    CatalogFile(const CatalogFile&) = delete;
    CatalogFile& operator=(const CatalogFile&) = delete;

    // Turns an SQL error into an exception, so a broken setup stops the test instead of leaving it
    // to run on wrong data.
    void Exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }
    // Rows `from` to `to` (ids), named "Row N of the catalog.mkv"; every seventh has an AICH hash.
    void Insert(std::int64_t from, std::int64_t to) {
        // One transaction for all rows; otherwise SQLite would commit each of the 20,000 inserts
        // separately, which is far slower.
        Exec("BEGIN");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO files(id, name, size, hash, aich) VALUES(?, ?, ?, ?, ?)", -1,
                           &stmt, nullptr);
        for (std::int64_t id = from; id <= to; ++id) {
            const std::string name = "Row " + std::to_string(id) + " of the catalog.mkv";
            const std::string hash = test::HashFor(static_cast<std::uint64_t>(id));
            sqlite3_bind_int64(stmt, 1, id);
            // SQLITE_TRANSIENT makes SQLite copy the text at once. The AICH text below needs this
            // most: its temporary string is gone before the statement runs.
            sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 3, id * 1000);
            sqlite3_bind_text(stmt, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
            if (id % 7 == 0) {
                sqlite3_bind_text(stmt, 5, AichFor(static_cast<std::uint64_t>(id)).c_str(), -1,
                                  SQLITE_TRANSIENT);
            } else {
                // Needed because a reset keeps the bound values: without it row 8 would be stored
                // with the AICH hash of row 7.
                sqlite3_bind_null(stmt, 5);
            }
            sqlite3_step(stmt);
            // A statement has to be reset before it can be bound and run for the next row.
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        Exec("COMMIT");
    }
    sqlite3* Handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

TEST(CatalogIndexTest, CatchUpIndexTakesInTheNewRowsOfTheCatalog) {
    test::TempDir dir;
    CatalogFile catalog(dir / "catalog.db");
    SearchIndex index;
    const auto empty = index.Generation();
    CatchUpIndex(index, catalog.Handle());
    // With no rows to read nothing is published, so the generation stays the same.
    EXPECT_EQ(index.Generation(), empty);
    EXPECT_EQ(index.Size(), 0U);
    // More rows than one read publishes at a time, so the rows come in over several steps.
    catalog.Insert(1, 20000);
    CatchUpIndex(index, catalog.Handle());
    const auto first = index.Generation();
    EXPECT_NE(first, empty);
    EXPECT_EQ(index.Size(), 20000U);
    CatchUpIndex(index, catalog.Handle());
    // Catching up without new rows must leave the generation alone, so that a change in it means
    // new contents.
    EXPECT_EQ(index.Generation(), first);
    // Leaves a gap from 20001 to 20099. The index must go on past it and count rows, not ids:
    // 20,000 + 3 = 20,003.
    catalog.Insert(20100, 20102);
    CatchUpIndex(index, catalog.Handle());
    EXPECT_NE(index.Generation(), first);
    EXPECT_EQ(index.Size(), 20003U);
    // 7, 8190, 12341, 16394 and 19999 are multiples of 7 and have an AICH hash; the other five
    // must come back with an empty one.
    for (const std::int64_t id : {1, 7, 8190, 8192, 8193, 12341, 16394, 20000, 19999, 20101}) {
        SCOPED_TRACE(id);
        // One keyword with spaces inside. The space at the end keeps "row 1 " from matching Row 10
        // or Row 100, so exactly one hit is left.
        const auto hits = index.Find({"row " + std::to_string(id) + " "}, 10);
        ASSERT_EQ(hits.size(), 1U);
        EXPECT_EQ(hits[0].id, id);
        EXPECT_EQ(hits[0].name, "Row " + std::to_string(id) + " of the catalog.mkv");
        EXPECT_EQ(hits[0].size, static_cast<std::uint64_t>(id) * 1000);
        EXPECT_EQ(hits[0].hash, test::HashFor(static_cast<std::uint64_t>(id)));
        EXPECT_EQ(hits[0].aich, id % 7 == 0 ? AichFor(static_cast<std::uint64_t>(id)) : "");
    }
    // Every row has this word, and the limit lies well above the row count, so the answer shows
    // that no row was lost or taken in twice.
    EXPECT_EQ(index.FindIds({"catalog"}, 100000).size(), 20003U);
}

} // namespace
} // namespace qarn
