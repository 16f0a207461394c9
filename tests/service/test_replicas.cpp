// The catalog in PostgreSQL, served by several services at once: the same answers as the embedded catalog,
// changes and hot words shared between the services, a load balancer (haproxy) in front of two of them while
// one dies, the database going away and coming back, and the database password kept out of every message.
// CTest runs this program under `pg_virtualenv -t` (one throwaway cluster for the whole program).

#include "../support/UserDirs.h"
#include "Catalog.h"
#include "CatalogAddress.h"
#include "CatalogImport.h"
#include "CatalogStore.h"
#include "DefineUnit.h"
#include "Importer.h"
#include "PgCatalog.h"
#include "PgCatalogStore.h"
#include "PgTestSupport.h"
#include "ReplicaSupport.h"
#include "ServiceTestSupport.h"
#include "TextFold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HashFor;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// qarn-cli reads no settings file of the user's.
const test::PrivateUserDirs kUserDirs;

using namespace replica_test;

// Each search at the limits 1000 and 3 on both catalogs: the same files in the same order, none cut short.
void ExpectSameAnswers(Catalog& embedded, PgCatalogStore& store,
                       const std::vector<std::vector<std::string>>& searches) {
    // A service answers from its own index once that is loaded.
    ASSERT_TRUE(store.WaitReady(60s));
    for (const int limit : {1000, 3}) {
        for (const auto& terms : searches) {
            SCOPED_TRACE(::testing::PrintToString(terms) + " limit " + std::to_string(limit));
            const std::vector<CatalogHit> expected = embedded.Search(terms, limit);
            const SearchOutcome got = store.Search(terms, limit, std::chrono::steady_clock::now() + 10s);
            EXPECT_FALSE(got.cutShort);
            ASSERT_EQ(got.hits.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(got.hits[i].name, expected[i].name) << i;
                EXPECT_EQ(got.hits[i].size, expected[i].size) << i;
                EXPECT_EQ(got.hits[i].hash, expected[i].hash) << i;
                EXPECT_EQ(got.hits[i].aich, expected[i].aich) << i;
            }
        }
    }
}

class ReplicaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PgServerUri()) {
            GTEST_SKIP() << "no PostgreSQL server: run this program under pg_virtualenv";
        }
        LoadSearchFolding();
    }

    std::string NewDatabase() const {
        return test::NewCatalog(test::CatalogKind::Postgres, dir_, "replicas");
    }

    TempDir dir_;
};

// One import into both catalogs: the same counts; then a table of searches: the same files in the same order
// (folding, AND, short keywords in and beyond ASCII, LIKE's own characters, the cap).
TEST_F(ReplicaTest, SameImportCountsAndAnswersAsTheEmbeddedCatalog) {
    std::string links = test::ReadFile(std::string(QARN_DATA_DIR) + "/sample-links.txt");
    for (std::size_t i = 0; i < test::kSearchNames.size(); ++i) {
        links += Link(test::kSearchNames[i], 1000 + i, 9000 + i) + "\n";
    }
    // A duplicate of a sample link and of a link above, and two links of a hash that is taken down first.
    links += Link("Again.Same.Hash.And.Size.mkv", 1000, 9000) + "\n";
    links += Link("Taken.Down.One.avi", 77, 777) + "\n" + Link("Taken.Down.Two.avi", 78, 777) + "\n";
    links += test::ReadFile(std::string(QARN_DATA_DIR) + "/sample-links.txt").substr(0, 2000);
    // A name too long for its key rows to carry (they are checked on the files), and a short one.
    std::string longName = "长";
    for (int i = 0; i < 350; ++i) {
        longName += "名";
    }
    links += Link(longName + ".Long.mkv", 501, 5001) + "\n" + Link("长名.Short.mkv", 502, 5002) + "\n";
    test::WriteFile(dir_ / "links.txt", links);

    const std::string uri = NewDatabase();
    Catalog embedded(dir_ / "c.db");
    embedded.TakeDown({HashFor(777)});
    PgCatalog postgres(uri);
    postgres.TakeDown({HashFor(777)});
    const ImportStats a = ImportLinkFiles(embedded, {dir_ / "links.txt"}, nullptr);
    const ImportStats b = ImportLinkFiles(postgres, {dir_ / "links.txt"}, nullptr);
    EXPECT_GT(a.duplicates, 1U);
    EXPECT_EQ(a.takenDown, 2U);
    EXPECT_EQ(std::tie(a.found, a.added, a.duplicates, a.takenDown, a.malformed),
              std::tie(b.found, b.added, b.duplicates, b.takenDown, b.malformed));

    ServiceConfig config;
    config.db = uri;
    config.searchBudgetMs = 5000;
    PgCatalogStore store(config);
    const std::vector<std::vector<std::string>> searches = {
        {"sintel"},
        {"SINTEL", "1080P"},
        {"big", "buck", "mkv"},
        {"电"},
        {"电影"},
        {"好看的电影720p"},
        {"好看", "mkv"},
        {"ｓｉｎｔｅｌ"},
        {"café"},
        {"CAFÉ", "tacuba"},
        {"привет"},
        {"50%"},
        {"_off"},
        {"%"},
        {"x"},
        {"mk"},
        {"p", "电"},
        {"c++"},
        {"(and"},
        {"\"quoted\""},
        {"no-such-name"},
        {"sintel", "debian"},
        {"\u200b"},
        {"P.大"},
        {"1"},
        // Several short keywords beyond ASCII: the names holding all their keys, checked for the others.
        {"电影", "好看"},
        {"电", "影", "p"},
        {"好", "画"},
        {"影", "动"},
        {"ри", "ми"},
        {"好看", "好看"},
        {"mk", "好"},
        {"长", "mk"},
        {"名", "lo"},
        {"长名", "o"},
        {"mk", "长", "名"},
    };
    ExpectSameAnswers(embedded, store, searches);
    EXPECT_FALSE(embedded.Search({"sintel"}, 1000).empty());
    EXPECT_FALSE(embedded.Search({"电"}, 1000).empty());
    EXPECT_EQ(embedded.Search({"长", "mk"}, 1000).size(), 2U);
    EXPECT_EQ(store.FilesWithHash(HashFor(9000)).size(), 1U);
    EXPECT_TRUE(store.FilesWithHash(HashFor(777)).empty());
}

// Short ASCII keywords, rare and common, through a large first import, a later one and a take-down, answer as
// the embedded catalog does.
TEST_F(ReplicaTest, ShortAsciiKeywordsAnswerAsTheEmbeddedCatalog) {
    std::string first;
    for (int i = 0; i < 12000; ++i) {
        std::string name = "Alpha.Beta.Gamma." + std::to_string(i) + ".mkv";
        if (i % 1000 == 7) {
            name = "Alpha.Qzx." + std::to_string(i) + ".mkv";
        } else if (i % 4000 == 9) {
            name = "中Qz." + std::to_string(i) + ".avi";
        }
        first += Link(name, 100 + i, 50000 + i) + "\n";
    }
    test::WriteFile(dir_ / "first.txt", first);
    test::WriteFile(dir_ / "second.txt", Link("Later.Qz.1.avi", 1, 1) + "\n" + Link("Later.qz.2.avi", 2, 2) +
                                             "\n" + Link("Tilde~Name.avi", 3, 3) + "\n" +
                                             Link("Alpha.Qzx.7.again.mkv", 107, 50007) + "\n" +
                                             Link("中文.mkv", 4, 4) + "\n");
    const std::string uri = NewDatabase();
    Catalog embedded(dir_ / "c.db");
    PgCatalog postgres(uri);
    for (const char* file : {"first.txt", "second.txt"}) {
        const ImportStats a = ImportLinkFiles(embedded, {dir_ / file}, nullptr);
        const ImportStats b = ImportLinkFiles(postgres, {dir_ / file}, nullptr);
        EXPECT_EQ(std::tie(a.found, a.added, a.duplicates), std::tie(b.found, b.added, b.duplicates)) << file;
    }
    EXPECT_EQ(embedded.TakeDown({HashFor(51007)}).size(), 1U);
    EXPECT_EQ(postgres.TakeDown({HashFor(51007)}).size(), 1U);

    ServiceConfig config;
    config.db = uri;
    config.searchBudgetMs = 5000;
    PgCatalogStore store(config);
    const std::vector<std::vector<std::string>> searches = {
        {"qz"},     {"QZ"},      {"q"},         {"~"},        {"zz"},
        {"al"},     {"a"},       {"qz", "mkv"}, {"qz", "中"}, {"qz", "al"},
        {"l", "q"}, {"中", "q"}, {"qz", "7"},   {"x.", "qz"}, {"~", "na"},
    };
    ExpectSameAnswers(embedded, store, searches);
    EXPECT_EQ(embedded.Search({"qz"}, 1000).size(), 16U);
}

// More names than the rank window hold the keywords: the newest matches of each are ranked (shortest
// first), not all of them, whichever way the catalog finds them (the key index alone, keys intersected,
// names checked one by one, the trigram index or the names newest first); through an import into an
// empty catalog, a later one and a take-down. The oldest names are the shortest, so that ranking more
// than the newest matches shows.
TEST_F(ReplicaTest, PopularKeywordsRankTheNewestMatchesAsTheEmbeddedCatalog) {
    const auto NameOf = [](int i) {
        if (i < 60) {
            return std::string(i % 2 == 0 ? "中" : "中文") + ".Tears." + std::to_string(i);
        }
        std::string name = i % 5 != 0 ? "中.Alpha" : "Alpha";
        name += i % 2 == 0 ? ".Tears" : ".Steel";
        name += i % 3 == 0 ? ".文" : "";
        name += i % 1000 == 3 ? ".Qz" : "";
        // Lengths that vary from name to name, none shorter than the oldest names'.
        name += "." + std::string(static_cast<std::size_t>(i * 7919 % 23), 'y') + ".mkv";
        return name;
    };
    std::string first;
    for (int i = 0; i < 12000; ++i) {
        first += Link(NameOf(i), 100 + i, 70000 + i) + "\n";
    }
    std::string second;
    for (int i = 12000; i < 12300; ++i) {
        second += Link(NameOf(i), 100 + i, 70000 + i) + "\n";
    }
    second += Link("中.Tears.Late.avi", 5, 5) + "\n" + Link("文.Qz.Late.avi", 6, 6) + "\n";
    test::WriteFile(dir_ / "first.txt", first);
    test::WriteFile(dir_ / "second.txt", second);
    const std::string uri = NewDatabase();
    Catalog embedded(dir_ / "c.db");
    PgCatalog postgres(uri);
    ServiceConfig config;
    config.db = uri;
    config.searchBudgetMs = 10000;
    const std::vector<std::vector<std::string>> searches = {
        {"中"},       {"文"},    {"中文"},  {"中", "文"},    {"中", "qz"},      {"中", "al"},
        {"al", "文"}, {"tears"}, {"TEARS"}, {"tears", "中"}, {"tears", "文"},   {"alpha", "y"},
        {"qz"},       {"y"},     {"ye"},    {"中", "ye"},    {"中", "文", "s"},
    };
    for (const char* file : {"first.txt", "second.txt"}) {
        SCOPED_TRACE(file);
        const ImportStats a = ImportLinkFiles(embedded, {dir_ / file}, nullptr);
        const ImportStats b = ImportLinkFiles(postgres, {dir_ / file}, nullptr);
        EXPECT_EQ(std::tie(a.found, a.added), std::tie(b.found, b.added));
        PgCatalogStore store(config);
        ExpectSameAnswers(embedded, store, searches);
    }
    EXPECT_EQ(embedded.TakeDown({HashFor(5), HashFor(70000 + 12299)}).size(), 2U);
    EXPECT_EQ(postgres.TakeDown({HashFor(5), HashFor(70000 + 12299)}).size(), 2U);
    // (A catalog object's own index keeps what it took in; the service's drops take-downs as they come.)
    Catalog after(dir_ / "c.db");
    PgCatalogStore store(config);
    ExpectSameAnswers(after, store, searches);
    // The fixture holds what it is meant to: more matches than the window, and the oldest (shortest)
    // names left out of the ranking.
    EXPECT_GT(after.Search({"中"}, 100000).size(), 9000U);
    EXPECT_GT(after.Search({"tears"}, 100000).size(), 6000U);
    for (const auto& hit : after.Search({"中"}, 1000)) {
        EXPECT_GT(hit.id, 60) << hit.name;
    }
}

// Catalogs of the earlier schemas, which searched in the database (folded names, a key table, a trigram
// index), are brought up to date by the first program that opens them: what only searches needed goes, the
// files stay, and a service answers from them as the embedded catalog does.
TEST_F(ReplicaTest, CatalogsOfEarlierSchemasAreUpgraded) {
    std::string links;
    for (int i = 0; i < 40; ++i) {
        links += Link((i % 3 == 0 ? "老" : "新") + std::string(".Name.") + std::string(i % 7, 'z') + ".mkv",
                      10 + i, 300 + i) +
                 "\n";
    }
    test::WriteFile(dir_ / "links.txt", links);
    Catalog embedded(dir_ / "c.db");
    ImportLinkFiles(embedded, {dir_ / "links.txt"}, nullptr);
    // The tables as the earlier services made them (the first schema's key rows had no lengths, the
    // second's no names), with the files of the import above.
    const std::vector<std::string> earlier = {
        "CREATE TABLE qarn_schema(version integer NOT NULL)",
        "CREATE TABLE files(id bigserial PRIMARY KEY, name text NOT NULL, folded text NOT NULL,"
        " chars integer NOT NULL, size bigint NOT NULL CHECK (size > 0),"
        " hash text NOT NULL CHECK (length(hash) = 32), aich text, grams text[], UNIQUE (hash, size))",
        "CREATE INDEX files_folded ON files(folded)",
        "CREATE TABLE file_grams(gram text COLLATE \"C\" NOT NULL, id bigint NOT NULL, chars integer,"
        " folded text)",
        "CREATE INDEX file_grams_key ON file_grams(gram, id)",
        "CREATE TABLE short_keys_scanned(key text COLLATE \"C\" PRIMARY KEY)",
        "CREATE TABLE takedowns(hash text PRIMARY KEY, at bigint NOT NULL)",
        "CREATE TABLE imports(id bigserial PRIMARY KEY, at bigint NOT NULL, found bigint NOT NULL,"
        " added bigint NOT NULL)",
        "CREATE TABLE query_entries(id bigserial PRIMARY KEY, at bigint NOT NULL, client text NOT NULL,"
        " text text NOT NULL, hits integer NOT NULL, cut_short boolean NOT NULL)",
        "CREATE TABLE query_votes(folded text NOT NULL, client text NOT NULL, day bigint NOT NULL,"
        " text text NOT NULL, PRIMARY KEY (folded, client, day))",
        "INSERT INTO takedowns VALUES ('" + HashFor(777) + "', 1)",
        "INSERT INTO file_grams(gram, id) VALUES ('新', 999999)",
    };
    std::string rows = "INSERT INTO files(name, folded, chars, size, hash) VALUES ";
    std::vector<CatalogHit> files = embedded.Search({"name"}, 1000);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const CatalogHit& hit : files) {
        rows += (rows.back() == ' ' ? "('" : ", ('") + hit.name + "', '', 1, " + std::to_string(hit.size) +
                ", '" + hit.hash + "')";
    }
    for (const int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        const std::string uri = NewDatabase();
        for (const std::string& sql : earlier) {
            ASSERT_TRUE(RunSql(uri, sql)) << sql;
        }
        ASSERT_TRUE(RunSql(uri, rows));
        ASSERT_TRUE(RunSql(uri, "INSERT INTO qarn_schema VALUES (" + std::to_string(version) + ")"));
        ServiceConfig config;
        config.db = uri;
        PgCatalogStore store(config);
        EXPECT_EQ(QueryCount(uri, "SELECT max(version) FROM qarn_schema"), 4);
        EXPECT_EQ(QueryCount(uri, "SELECT count(*) FROM pg_class WHERE relname IN ('file_grams',"
                                  " 'short_keys_scanned', 'files_folded')"),
                  0);
        EXPECT_EQ(QueryCount(uri, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'files'"
                                  " AND column_name IN ('folded', 'chars', 'grams')"),
                  0);
        ExpectSameAnswers(embedded, store,
                          {{"新"}, {"老"}, {"新", "zz"}, {"老", "新"}, {"name"}, {"新", "z"}, {"老", "e"}});
        // The upgraded catalog takes imports and take-downs as a new one does.
        PgCatalog postgres(uri);
        test::WriteFile(dir_ / "more.txt",
                        Link("新.More.mkv", 5, 5) + "\n" + Link("Down.mkv", 6, 777) + "\n");
        const ImportStats more = ImportLinkFiles(postgres, {dir_ / "more.txt"}, nullptr);
        EXPECT_EQ(more.added, 1U);
        EXPECT_EQ(more.takenDown, 1U);
        EXPECT_EQ(postgres.TakeDown({HashFor(301)}).size(), 1U); // a "新" file
        ASSERT_TRUE(store.WaitCaughtUp(10s));
        const SearchOutcome found = store.Search({"新"}, 1000, std::chrono::steady_clock::now() + 10s);
        EXPECT_EQ(found.hits.size(), embedded.Search({"新"}, 1000).size()); // one more, one less
        EXPECT_EQ(found.hits.front().name, "新.More.mkv");
    }
}

// An import that fails half way (a missing file after a good one) leaves the catalog as it was.
TEST_F(ReplicaTest, AFailedImportLeavesTheCatalogAsItWas) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "first.txt", Link("First.Import.mkv", 5, 1) + "\n");
    test::WriteFile(dir_ / "second.txt", Link("Second.Import.mkv", 6, 2) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "first.txt").string()}).exitCode, 0);
    const Outcome failed =
        RunService({"import", "--db", uri, (dir_ / "second.txt").string(), (dir_ / "missing.txt").string()});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_THAT(failed.output, HasSubstr("cannot read"));
    const Outcome stats = RunService({"stats", "--db", uri});
    EXPECT_THAT(stats.output, HasSubstr("links: 1\ntaken down: 0\n"));
    EXPECT_THAT(stats.output, HasSubstr("imports: 1\n"));

    // Killed in the middle of a large import, into that catalog and into an empty one: nothing of it lands,
    // and the catalog still answers.
    {
        std::ofstream big(dir_ / "big.txt");
        for (int i = 0; i < 300000; ++i) {
            big << Link("Killed.Import." + std::to_string(i) + ".avi", 100 + i, 1000 + i) << '\n';
        }
    }
    const std::string empty = test::NewCatalog(test::CatalogKind::Postgres, dir_, "replicas-empty");
    for (const auto& [target, files] : {std::pair{uri, 1}, std::pair{empty, 0}}) {
        SCOPED_TRACE(files);
        ChildProcess import({QARN_SERVICE_BIN, "import", "--db", target, (dir_ / "big.txt").string()},
                            test::ChildOptions{.stderrFile = dir_ / "import.err"});
        ASSERT_TRUE(Within(60s, [&] {
            return test::ReadFile(dir_ / "import.err").find("links read") != std::string::npos;
        }));
        import.Signal(SIGKILL);
        import.Wait();
        EXPECT_THAT(RunService({"stats", "--db", target}).output,
                    HasSubstr("links: " + std::to_string(files) + "\n"));
        std::filesystem::remove(dir_ / "import.err");
    }
    ASSERT_EQ(RunService({"import", "--db", empty, (dir_ / "second.txt").string()}).exitCode, 0);
    ServiceConfig config;
    config.db = empty;
    PgCatalogStore store(config);
    ASSERT_TRUE(store.WaitReady(30s));
    const SearchOutcome found =
        store.Search({"second", "import"}, 10, std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(found.hits.size(), 1U);
    EXPECT_EQ(found.hits[0].name, "Second.Import.mkv");
    EXPECT_EQ(store.Search({"se"}, 10, std::chrono::steady_clock::now() + 10s).hits.size(), 1U);
}

// A service follows the catalog's commits in the order they became visible, not in the order of their ids:
// a file whose id was given first but that was committed last arrives, so does a removal committed while an
// earlier transaction was still open, and nothing arrives twice.
TEST_F(ReplicaTest, ChangesArriveInCommitOrderWhateverTheirIds) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "first.txt",
                    Link("Order.Base.mkv", 5, 1) + "\n" + Link("Order.Gone.mkv", 6, 2) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "first.txt").string()}).exitCode, 0);
    ServiceConfig config;
    config.db = uri;
    PgCatalogStore store(config);
    ASSERT_TRUE(store.WaitReady(30s));
    const auto names = [&store](const std::string& keyword) {
        std::vector<std::string> out;
        for (const auto& hit : store.Search({keyword}, 100, std::chrono::steady_clock::now() + 10s).hits) {
            out.push_back(hit.name);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto exec = [](PGconn* conn, const std::string& sql) {
        PGresult* result = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    };
    const auto value = [](PGconn* conn, const std::string& sql) -> std::int64_t {
        PGresult* result = PQexec(conn, sql.c_str());
        const std::int64_t got = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                                     ? std::stoll(PQgetvalue(result, 0, 0))
                                     : -1;
        PQclear(result);
        return got;
    };
    PGconn* early = PQconnectdb(uri.c_str());
    PGconn* late = PQconnectdb(uri.c_str());
    ASSERT_TRUE(exec(early, "BEGIN"));
    const std::int64_t firstId =
        value(early, "INSERT INTO files(name, size, hash) VALUES ('Order.First.Id.mkv', 7, '" + HashFor(3) +
                         "') RETURNING id");
    ASSERT_TRUE(
        exec(early, "INSERT INTO removals(id) SELECT id FROM files WHERE hash = '" + HashFor(2) + "'"));
    ASSERT_TRUE(exec(early, "DELETE FROM files WHERE hash = '" + HashFor(2) + "'"));
    ASSERT_TRUE(exec(late, "BEGIN"));
    const std::int64_t secondId =
        value(late, "INSERT INTO files(name, size, hash) VALUES ('Order.Second.Id.mkv', 8, '" + HashFor(4) +
                        "') RETURNING id");
    ASSERT_TRUE(exec(late, "COMMIT"));
    EXPECT_LT(firstId, secondId);
    EXPECT_TRUE(Within(1s, [&] { return names("order").size() == 3; }));
    EXPECT_EQ(names("order"),
              (std::vector<std::string>{"Order.Base.mkv", "Order.Gone.mkv", "Order.Second.Id.mkv"}));
    ASSERT_TRUE(exec(early, "COMMIT"));
    PQfinish(early);
    PQfinish(late);
    EXPECT_TRUE(Within(1s, [&] { return names("order").size() == 3 && names("first").size() == 1; }));
    ASSERT_TRUE(store.WaitCaughtUp(10s));
    EXPECT_EQ(names("order"),
              (std::vector<std::string>{"Order.Base.mkv", "Order.First.Id.mkv", "Order.Second.Id.mkv"}));
}

// Two services on one database: what is imported or removed through either shows in both within a second,
// cached replies included; the query log and the hot words are shared.
TEST_F(ReplicaTest, ChangesAndHotWordsReachEveryReplica) {
    const std::string uri = NewDatabase();
    // A generous time budget: a search cut short by a busy machine would find nothing and cast no vote.
    test::WriteFile(dir_ / "service.conf",
                    "hotword_count = 2\nhotword_refresh_seconds = 1\nsearch_budget_ms = 5000\n");
    const std::vector<std::string> conf = {"--config", (dir_ / "service.conf").string()};
    Replica a(dir_, "a", uri, conf);
    Replica b(dir_, "b", uri, conf);
    // The services answer the empty catalog, then the first import (which puts new tables in the old
    // ones' places) under their feet.
    for (const Replica* r : {&a, &b}) {
        ASSERT_TRUE(Search(r->Port(), u"shared").SearchResult.empty());
        ASSERT_TRUE(Search(r->Port(), u"共享").SearchResult.empty());
    }
    test::WriteFile(dir_ / "links.txt", Link("Shared.Sintel.2010.mkv", 5, 1) + "\n" +
                                            Link("Shared.Bunny.2008.mkv", 6, 2) + "\n" +
                                            Link("共享.Cosmos.mkv", 8, 4) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    for (const Replica* r : {&a, &b}) {
        EXPECT_TRUE(Within(1s, [&] { return Search(r->Port(), u"shared").SearchResult.size() == 2; }))
            << "port " << r->Port();
        EXPECT_EQ(Search(r->Port(), u"共享").SearchResult.size(), 1U);
        ASSERT_EQ(Search(r->Port(), u"shared").SearchResult.size(), 2U); // from the reply cache
    }

    test::WriteFile(dir_ / "more.txt", Link("Shared.Elephants.Dream.mkv", 7, 3) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "more.txt").string()}).exitCode, 0);
    for (const Replica* r : {&a, &b}) {
        EXPECT_TRUE(Within(1s, [&] { return Search(r->Port(), u"shared").SearchResult.size() == 3; }))
            << "port " << r->Port();
    }
    const Outcome removed = RunService({"remove", "--db", uri, HashFor(1)});
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_THAT(removed.output, HasSubstr("take-downs: 1 hashes, 1 files removed"));
    for (const Replica* r : {&a, &b}) {
        EXPECT_TRUE(Within(1s, [&] { return Search(r->Port(), u"shared").SearchResult.size() == 2; }))
            << "port " << r->Port();
        EXPECT_TRUE(Search(r->Port(), u"sintel").SearchResult.empty());
    }
    // Taken down for good: a later import leaves it out.
    EXPECT_THAT(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).output,
                HasSubstr("links: 3 read, 0 added, 2 duplicates, 0 malformed, 0 server links, 1 taken down"));

    // Votes through either service count once per address and day: "bunny" from three addresses, split
    // between the services, outvotes "dream" searched ten times from one address.
    const std::int64_t loggedBefore = LoggedSearches(uri);
    for (int i = 0; i < 10; ++i) {
        Search(a.Port(), u"dream", "127.0.0.9");
    }
    Search(a.Port(), u"BUNNY", "127.0.0.2");
    Search(b.Port(), u"bunny", "127.0.0.3");
    Search(b.Port(), u"Bunny", "127.0.0.4");
    // Hot words are counted in the background: until the next count after the last vote a replica may
    // still show an earlier pair (such as "dream" beside "shared"), so wait for the pair to settle.
    const auto settled = [](const std::vector<std::u16string>& words) {
        return words.size() == 2 && FoldCase(Utf16ToUtf8(words[0])) == "bunny" && words[1] == u"dream";
    };
    for (const Replica* r : {&a, &b}) {
        std::vector<std::u16string> words;
        EXPECT_TRUE(Within(5s, [&] { return settled(words = Hotwords(r->Port())); }));
        ASSERT_EQ(words.size(), 2U);
        EXPECT_EQ(FoldCase(Utf16ToUtf8(words[0])), "bunny")
            << Utf16ToUtf8(words[0]) << " " << Utf16ToUtf8(words[1]);
        EXPECT_EQ(words[1], u"dream") << Utf16ToUtf8(words[0]) << " " << Utf16ToUtf8(words[1]);
    }
    // Both services write one log.
    EXPECT_EQ(LoggedSearches(uri) - loggedBefore, 13);
}

// Behind haproxy (the shipped example's option forwardfor), each client's own address votes: the service
// trusts X-Forwarded-For from haproxy's address only. The same header sent straight to the service by
// anyone else is ignored.
TEST_F(ReplicaTest, HaproxyPassesEachClientsAddressAndForgedOnesAreIgnored) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "links.txt", Link("Star.Voyage.mkv", 5, 1) + "\n" + Link("Moon.Walk.mkv", 6, 2) +
                                            "\n" + Link("Comet.Tail.mkv", 7, 3) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    test::WriteFile(dir_ / "trusting.conf", "trusted_proxies = 127.0.0.1\nhotword_refresh_seconds = 1\n");
    Replica a(dir_, "a", uri, {"--config", (dir_ / "trusting.conf").string()});
    const int port = FreePort();
    test::WriteFile(dir_ / "haproxy.cfg", "global\n  maxconn 256\n"
                                          "defaults\n  mode http\n  option forwardfor\n  timeout connect 1s\n"
                                          "  timeout client 10s\n  timeout server 10s\n"
                                          "frontend qarn\n  bind 127.0.0.1:" +
                                              std::to_string(port) +
                                              "\n  default_backend replicas\n"
                                              "backend replicas\n  server a 127.0.0.1:" +
                                              std::to_string(a.Port()) + "\n");
    ChildProcess haproxy({"haproxy", "-db", "-f", (dir_ / "haproxy.cfg").string()},
                         test::ChildOptions{.stderrFile = dir_ / "haproxy.err"});
    ASSERT_TRUE(Within(10s, [&] {
        try {
            return Search(port, u"star", "127.0.0.2").SearchResult.size() == 1;
        } catch (const std::exception&) {
            return false;
        }
    })) << test::ReadFile(dir_ / "haproxy.err");
    // "star" through haproxy from three addresses; "moon" straight from two; "comet" straight from one
    // address that names four others in X-Forwarded-For.
    Search(port, u"star", "127.0.0.3");
    Search(port, u"star", "127.0.0.4");
    Search(a.Port(), u"moon", "127.0.0.6");
    Search(a.Port(), u"moon", "127.0.0.7");
    TNyxQarnDesktopSearchRequest comet;
    comet.SearchString = u"comet";
    for (int i = 1; i <= 4; ++i) {
        const std::string reply =
            test::PostFrom("127.0.0.8", a.Port(), SealRequestEnvelope(kFnSearch, ToJsonText(comet), kPass),
                           "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n");
        EXPECT_EQ(test::ReadReply<TNyxQarnDesktopSearchResponse>(reply, kPass, kFnSearch).SearchResult.size(),
                  1U);
    }
    // Three voters for "star", two for "moon", one for "comet". Had haproxy's address voted for all of its
    // clients, "star" would have one vote; had the forged header counted, "comet" would have four.
    std::vector<std::u16string> words;
    const std::vector<std::u16string> expected = {u"star", u"moon", u"comet"};
    EXPECT_TRUE(Within(5s, [&] {
        words = Hotwords(a.Port());
        return words == expected;
    })) << (words.empty() ? "" : Utf16ToUtf8(words[0]));
    EXPECT_EQ(words, expected);
}

// qarn-cli talks to haproxy in front of two services; one of them is killed while searches run; the other
// answers all of its own, and every search through haproxy after the kill is answered.
TEST_F(ReplicaTest, HaproxyKeepsAnsweringWhenAReplicaDies) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "links.txt", Link("Balanced.Sintel.2010.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    Replica a(dir_, "a", uri);
    Replica b(dir_, "b", uri);
    const int port = FreePort();
    test::WriteFile(
        dir_ / "haproxy.cfg",
        "global\n  maxconn 256\n"
        "defaults\n  mode http\n  timeout connect 1s\n  timeout client 10s\n  timeout server 10s\n"
        "  retries 3\n  option redispatch\n"
        "frontend qarn\n  bind 127.0.0.1:" +
            std::to_string(port) +
            "\n  default_backend replicas\n"
            "backend replicas\n  balance roundrobin\n  option httpchk GET /healthz\n"
            "  server a 127.0.0.1:" +
            std::to_string(a.Port()) + " check inter 200ms fall 1 rise 2\n  server b 127.0.0.1:" +
            std::to_string(b.Port()) + " check inter 200ms fall 1 rise 2\n");
    ChildProcess haproxy({"haproxy", "-db", "-f", (dir_ / "haproxy.cfg").string()},
                         test::ChildOptions{.stderrFile = dir_ / "haproxy.err"});
    const std::vector<std::string> cliEnv = {kPassEnv, "QARN_SERVICE_HOST=127.0.0.1:" + std::to_string(port)};
    const auto cliSearch = [&] {
        return test::RunProcess({QARN_CLI_BIN, "search", "sintel"}, test::EnvSettings{cliEnv}, 30s);
    };
    ASSERT_TRUE(Within(10s, [&] { return cliSearch().exitCode == 0; }))
        << test::ReadFile(dir_ / "haproxy.err");
    for (int i = 0; i < 4; ++i) { // both services answer in turn
        const test::ProcessResult found = cliSearch();
        EXPECT_EQ(found.exitCode, 0) << found.err;
        EXPECT_THAT(found.out, HasSubstr("ed2k://|file|Balanced.Sintel.2010.mkv|5|" + HashFor(1) + "|/"));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> answeredByB{0};
    std::atomic<int> failedAtB{0};
    std::thread load([&] {
        while (!stop) {
            try {
                (Search(b.Port(), u"sintel").SearchResult.size() == 1 ? answeredByB : failedAtB)++;
            } catch (const std::exception&) {
                ++failedAtB;
            }
        }
    });
    std::this_thread::sleep_for(200ms);
    a.Kill();
    std::this_thread::sleep_for(200ms);
    int answered = 0;
    std::string failures;
    for (int i = 0; i < 10; ++i) {
        const test::ProcessResult found = cliSearch();
        if (found.exitCode == 0 && found.out.find("Balanced.Sintel.2010.mkv") != std::string::npos) {
            ++answered;
        } else {
            failures += "search " + std::to_string(i) + ": exit " + std::to_string(found.exitCode) + ", " +
                        found.out + found.err + "\n";
        }
    }
    stop = true;
    load.join();
    EXPECT_EQ(answered, 10) << failures << test::ReadFile(dir_ / "haproxy.err");
    EXPECT_GT(answeredByB.load(), 0);
    EXPECT_EQ(failedAtB.load(), 0);
}

// A rolling restart behind haproxy (the shipped example's retries and redispatch): each replica in turn gets
// SIGTERM, exits 0 once it has answered what it held, and is started again once haproxy has seen it gone;
// the next waits until haproxy sees the restarted one healthy. Four clients search through haproxy all
// along: no search fails.
TEST_F(ReplicaTest, ARollingRestartBehindHaproxyFailsNoSearch) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "links.txt", Link("Rolling.Sintel.2010.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    const int ports[2] = {FreePort(), FreePort()};
    ASSERT_NE(ports[0], ports[1]);
    std::unique_ptr<Replica> replicas[2];
    int starts = 0;
    const auto start = [&](int i) {
        replicas[i] = std::make_unique<Replica>(
            dir_, "replica" + std::to_string(i) + "-" + std::to_string(++starts), uri,
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(ports[i]), "--metrics-listen",
                                     "127.0.0.1:0"});
    };
    start(0);
    start(1);
    const int port = FreePort();
    test::WriteFile(dir_ / "haproxy.cfg", HaproxyConfig(port, {ports[0], ports[1]}));
    ChildProcess haproxy({"haproxy", "-db", "-f", (dir_ / "haproxy.cfg").string()},
                         test::ChildOptions{.stderrFile = dir_ / "haproxy.err"});
    ASSERT_TRUE(Within(10s, [&] {
        try {
            return Search(port, u"rolling").SearchResult.size() == 1;
        } catch (const std::exception&) {
            return false;
        }
    })) << test::ReadFile(dir_ / "haproxy.err");
    std::this_thread::sleep_for(500ms); // both seen healthy

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex failuresMutex;
    std::string failures;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            const std::string source = "127.0.0." + std::to_string(50 + c);
            while (!stop) {
                try {
                    const auto found = Search(port, u"rolling", source);
                    if (found.SearchResult.size() != 1) {
                        throw std::runtime_error(std::to_string(found.SearchResult.size()) + " hits");
                    }
                    ++answered;
                } catch (const std::exception& e) {
                    std::lock_guard lock(failuresMutex);
                    failures += std::string(e.what()) + "\n";
                }
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(500ms);
        const int status = replicas[i]->Terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << replicas[i]->Log();
        // Started again once haproxy has seen it gone: a replica back before the next check would be sent
        // searches while it loads its index (and refuses them).
        std::this_thread::sleep_for(600ms);
        start(i);
        std::this_thread::sleep_for(1s); // haproxy's two good checks
    }
    std::this_thread::sleep_for(500ms);
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
    std::cout << "[replicas] rolling restart: " << answered << " searches answered through haproxy"
              << std::endl;
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(failures, "") << test::ReadFile(dir_ / "haproxy.err");
}

// With max_staleness_seconds = 0, while the database is down: searches are refused at once with the reason,
// /healthz says 503; once it is back, the service answers again within 5 s without a restart.
TEST_F(ReplicaTest, DatabaseOutageIsRefusedAtOnceAndOutlived) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "links.txt", Link("Outage.Sintel.2010.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    test::WriteFile(dir_ / "fresh.conf", "max_staleness_seconds = 0\n");
    Replica service(dir_, "service", uri, {"--config", (dir_ / "fresh.conf").string()});
    ASSERT_EQ(Search(service.Port(), u"outage").SearchResult.size(), 1U);
    const char* version = std::getenv("PGVERSION");
    ASSERT_NE(version, nullptr);

    const Outcome stopped = RunProgram({"pg_ctlcluster", version, "regress", "stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
    httplib::Client http("127.0.0.1", service.Port());
    EXPECT_TRUE(Within(2s, [&] {
        const auto health = http.Get("/healthz");
        return health && health->status == 503 && health->body == "catalog database unreachable\n";
    }));
    const auto asked = std::chrono::steady_clock::now();
    const auto refused = Search(service.Port(), u"outage");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(refused.SearchResult.empty());
    EXPECT_EQ(refused.Result, 3);
    EXPECT_EQ(Utf16ToUtf8(refused.ResultMessage),
              "the catalog database is unreachable; search again shortly");
    EXPECT_LT(took, 1s);

    const Outcome started = RunProgram({"pg_ctlcluster", version, "regress", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    EXPECT_TRUE(Within(5s, [&] { return Search(service.Port(), u"outage").SearchResult.size() == 1; }))
        << service.Log();
    const auto health = http.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_THAT(service.Log(), HasSubstr("catalog database unreachable"));
    EXPECT_THAT(service.Log(), Not(HasSubstr(test::PgPassword())));
}

// While the database is down, searches are answered from the index for max_staleness_seconds and /healthz
// says 200 "stale"; past that they are refused at once and /healthz says 503. The searches of the stale
// window reach the query log once the database is back.
TEST_F(ReplicaTest, SearchesGoOnFromTheIndexWhileTheDatabaseIsAwayForAWhile) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "links.txt", Link("Stale.Sintel.2010.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    test::WriteFile(dir_ / "stale.conf", "max_staleness_seconds = 4\n");
    Replica service(dir_, "service", uri, {"--config", (dir_ / "stale.conf").string()});
    ASSERT_EQ(Search(service.Port(), u"stale").SearchResult.size(), 1U);
    const std::int64_t loggedBefore = LoggedSearches(uri);
    const char* version = std::getenv("PGVERSION");
    ASSERT_NE(version, nullptr);

    const Outcome stopped = RunProgram({"pg_ctlcluster", version, "regress", "stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
    const auto down = std::chrono::steady_clock::now();
    httplib::Client http("127.0.0.1", service.Port());
    EXPECT_TRUE(Within(2s, [&] {
        const auto health = http.Get("/healthz");
        return health && health->status == 200 && health->body.find("stale") != std::string::npos;
    })) << service.Log();
    int staleSearches = 0;
    while (std::chrono::steady_clock::now() - down < 2500ms) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(Search(service.Port(), u"stale").SearchResult.size(), 1U);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
        ++staleSearches;
        std::this_thread::sleep_for(200ms);
    }
    // Past the bound: refused at once, as with no staleness at all.
    EXPECT_TRUE(Within(4s, [&] {
        const auto health = http.Get("/healthz");
        return health && health->status == 503;
    }));
    const auto asked = std::chrono::steady_clock::now();
    const auto refused = Search(service.Port(), u"stale");
    EXPECT_TRUE(refused.SearchResult.empty());
    EXPECT_EQ(Utf16ToUtf8(refused.ResultMessage),
              "the catalog database is unreachable; search again shortly");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    const Outcome started = RunProgram({"pg_ctlcluster", version, "regress", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    EXPECT_TRUE(Within(5s, [&] { return Search(service.Port(), u"stale").SearchResult.size() == 1; }))
        << service.Log();
    // The searches answered while stale waited and are written now (the refused one is not logged).
    EXPECT_TRUE(Within(10s, [&] { return LoggedSearches(uri) >= loggedBefore + staleSearches + 1; }))
        << LoggedSearches(uri) << " logged, " << loggedBefore << " before, " << staleSearches << " stale\n"
        << service.Log();
    EXPECT_THAT(service.Log(), HasSubstr("searches are answered from the index for 4 s"));
    EXPECT_THAT(service.Log(), Not(HasSubstr(test::PgPassword())));
}

// A streaming standby of the program's cluster: a base backup (pg_basebackup -R) in a folder of its own, run
// by pg_ctl on a port of its own, as the user the cluster runs as (postgres when the tests run as root).
class Standby final {
public:
    Standby() : port_(FreePort()) {
        char path[] = "/tmp/qarn-standby.XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            throw std::runtime_error("cannot make the standby's folder");
        }
        dir_ = path;
        std::filesystem::permissions(
            dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
        if (::geteuid() == 0) {
            Check(RunProgram({"chown", "postgres:", dir_.string()}), "chown");
        }
        const char* version = std::getenv("PGVERSION");
        if (version == nullptr) {
            throw std::runtime_error("PGVERSION is not set (run under pg_virtualenv)");
        }
        bin_ = std::string("/usr/lib/postgresql/") + version + "/bin/";
        Check(RunAs({bin_ + "pg_basebackup", "-c", "fast", "-D", Data(), "-R", "-X", "stream", "-h",
                     std::getenv("PGHOST"), "-p", std::getenv("PGPORT"), "-U", std::getenv("PGUSER")}),
              "pg_basebackup");
        test::WriteFile(dir_ / "data" / "postgresql.conf",
                        "port = " + std::to_string(port_) +
                            "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" + dir_.string() +
                            "'\nhot_standby = on\n");
        test::WriteFile(dir_ / "data" / "pg_hba.conf",
                        "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n");
        test::WriteFile(dir_ / "data" / "pg_ident.conf", "");
        Start();
    }
    ~Standby() {
        RunAs({bin_ + "pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"});
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Standby(const Standby&) = delete;
    Standby& operator=(const Standby&) = delete;

    void Start() {
        Check(RunAs({bin_ + "pg_ctl", "-D", Data(), "-l", (dir_ / "log").string(), "-w", "start"}), "start");
    }
    void Stop() { Check(RunAs({bin_ + "pg_ctl", "-D", Data(), "-m", "fast", "-w", "stop"}), "stop"); }
    // The standby becomes a primary (a timeline of its own).
    void Promote() { Check(RunAs({bin_ + "pg_ctl", "-D", Data(), "-w", "promote"}), "promote"); }
    int Port() const { return port_; }
    // The address of database `name` on the standby.
    std::string Uri(const std::string& name) const {
        return std::string("postgresql://") + std::getenv("PGUSER") + ":" + test::PgPassword() +
               "@127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    std::string Log() const { return test::ReadFile(dir_ / "log"); }

private:
    std::string Data() const { return (dir_ / "data").string(); }
    static Outcome RunAs(std::vector<std::string> argv) {
        if (::geteuid() == 0) {
            argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        }
        return RunProgram(argv);
    }
    void Check(const Outcome& outcome, const char* what) const {
        if (outcome.exitCode != 0) {
            throw std::runtime_error(std::string("standby: ") + what + " failed: " + outcome.output + Log());
        }
    }

    int port_;
    std::filesystem::path dir_;
    std::string bin_;
};

// A replica can follow a streaming standby and write its query log to the primary (db_write): a take-down on
// the primary reaches it within a second of the standby's replay; with the standby stopped it answers from
// its index (/healthz 200, stale), and it follows again within 5 s of the standby's return.
TEST_F(ReplicaTest, AReplicaFollowsAStandbyAndWritesToThePrimary) {
    const std::string primary = NewDatabase();
    test::WriteFile(dir_ / "links.txt",
                    Link("Standby.Sintel.2010.mkv", 5, 1) + "\n" + Link("Standby.Bunny.mkv", 6, 2) + "\n");
    ASSERT_EQ(RunService({"import", "--db", primary, (dir_ / "links.txt").string()}).exitCode, 0);
    Standby standby;
    const std::string name = primary.substr(primary.rfind('/') + 1);
    const std::string replicaDb = standby.Uri(name);
    ASSERT_TRUE(Within(30s, [&] { return QueryCount(replicaDb, "SELECT count(*) FROM files") == 2; }))
        << standby.Log();
    test::WriteFile(dir_ / "replica.conf", "db_write = " + primary + "\n");
    Replica replica(dir_, "replica", replicaDb, {"--config", (dir_ / "replica.conf").string()});
    ASSERT_EQ(Search(replica.Port(), u"standby").SearchResult.size(), 2U);
    // Its searches are logged on the primary.
    EXPECT_EQ(LoggedSearches(primary), 1);

    ASSERT_EQ(RunService({"remove", "--db", primary, HashFor(2)}).exitCode, 0);
    ASSERT_TRUE(Within(30s, [&] { return QueryCount(replicaDb, "SELECT count(*) FROM files") == 1; }));
    const auto replayed = std::chrono::steady_clock::now();
    EXPECT_TRUE(Within(1s, [&] { return Search(replica.Port(), u"standby").SearchResult.size() == 1; }))
        << replica.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - replayed, 1s);

    standby.Stop();
    httplib::Client http("127.0.0.1", replica.Port());
    EXPECT_TRUE(Within(2s, [&] {
        const auto health = http.Get("/healthz");
        return health && health->status == 200 && health->body.find("stale") != std::string::npos;
    }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Search(replica.Port(), u"standby").SearchResult.size(), 1U); // from its index, as it stood
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    standby.Start();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(Within(5s, [&] { return Search(replica.Port(), u"standby").SearchResult.size() == 1; }))
        << replica.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 5s);
    EXPECT_THAT(replica.Log(), Not(HasSubstr(test::PgPassword())));
}

// The password of a catalog address, in its user part or as a parameter, is shown as "***".
TEST(CatalogAddressTest, PasswordsAreRedacted) {
    const struct {
        const char* given;
        const char* shown;
    } cases[] = {
        {"postgresql://qarn:Secret-1@db.example:5432/catalog",
         "postgresql://qarn:***@db.example:5432/catalog"},
        {"postgres://qarn:p%40ss@[::1]:5432/catalog?sslmode=disable",
         "postgres://qarn:***@[::1]:5432/catalog?sslmode=disable"},
        {"postgresql://qarn:p@ss@host/catalog", "postgresql://qarn:***@host/catalog"},
        {"postgresql://host/catalog?sslmode=disable&password=Secret-2&user=qarn",
         "postgresql://host/catalog?sslmode=disable&password=***&user=qarn"},
        {"POSTGRESQL://qarn:Secret-3@host/catalog?PASSWORD=Secret-4",
         "POSTGRESQL://qarn:***@host/catalog?PASSWORD=***"},
        {"postgresql://qarn@host/catalog", "postgresql://qarn@host/catalog"},
        {"/var/lib/qarn/catalog.db", "/var/lib/qarn/catalog.db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactCatalogAddress(c.given), c.shown);
    }
    const PgAddress address("postgresql://qarn:p%40ss-Word@host/catalog?password=Other-Secret");
    EXPECT_EQ(address.Scrub("failed for p@ss-Word, p%40ss-Word and Other-Secret"),
              "failed for ***, *** and ***");
}

// Whatever goes wrong, the password stays out of the output: a wrong password, a server that is not there,
// an address libpq cannot read (whose text it quotes back), and a service whose database goes away.
TEST_F(ReplicaTest, ThePasswordNeverShows) {
    const std::string uri = NewDatabase();
    const std::string password = test::PgPassword();
    ASSERT_FALSE(password.empty());
    test::WriteFile(dir_ / "links.txt", Link("Secret.Keeping.mkv", 5, 1) + "\n");
    const std::string host = std::getenv("PGHOST");
    const std::string port = std::getenv("PGPORT");
    const std::string wrong =
        "postgresql://postgres:Wrong-" + password + "@" + host + ":" + port + "/postgres";
    const std::string nobody = "postgresql://postgres:" + password + "@127.0.0.1:1/postgres";
    const std::string unreadable = "postgresql://postgres:" + password + "@[::1/postgres";
    // The commands wait a second for a database that answers, and say so.
    test::WriteFile(dir_ / "quick.conf", "write_wait_seconds = 1\n");
    const std::string quick = (dir_ / "quick.conf").string();
    for (const std::string& db : {wrong, nobody, unreadable}) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"import", "--config", quick, "--db", db, (dir_ / "links.txt").string()},
                 {"stats", "--config", quick, "--db", db},
                 {"remove", "--config", quick, "--db", db, HashFor(1)},
                 {"serve", "--config", quick, "--db", db, "--listen", "127.0.0.1:0"}}) {
            SCOPED_TRACE(RedactCatalogAddress(db) + " " + args[0]);
            const Outcome run = RunService(args);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_THAT(run.output, HasSubstr("***"));
            EXPECT_THAT(run.output, Not(HasSubstr(password)));
            if (db == nobody && args[0] != "serve") {
                // Nothing answers: the command waited its second for a database that takes writes.
                EXPECT_THAT(run.output, HasSubstr("waiting for the catalog database to take writes"));
            }
        }
    }
    const Outcome imported = RunService({"import", "--db", uri, (dir_ / "links.txt").string()});
    EXPECT_EQ(imported.exitCode, 0);
    EXPECT_THAT(imported.output, Not(HasSubstr(password)));
}

// The connection lost at the commit: the command says that its outcome is not known and how to make sure, and
// exits 3; run again, it does its work once. (A trigger ends the database's session at the commit.)
TEST_F(ReplicaTest, ACommitWhoseOutcomeIsUnknownSaysSoAndIsNotReportedAsDone) {
    const std::string uri = NewDatabase();
    test::WriteFile(dir_ / "links.txt",
                    Link("Unknown.Outcome.mkv", 5, 1) + "\n" + Link("Second.mkv", 6, 2) + "\n");
    ASSERT_EQ(RunService({"import", "--db", uri, (dir_ / "links.txt").string()}).exitCode, 0);
    test::WriteFile(dir_ / "more.txt", Link("Third.mkv", 7, 3) + "\n");
    ASSERT_TRUE(RunSql(uri, "CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS"
                            " $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$"));
    struct Case {
        const char* table;
        std::vector<std::string> command;
        const char* again;
        const char* done;
    };
    const Case cases[] = {
        {"imports",
         {"import", "--db", uri, (dir_ / "more.txt").string()},
         "a repeated import skips",
         "1 added"},
        {"takedowns",
         {"remove", "--db", uri, HashFor(2)},
         "a repeated take-down removes nothing twice",
         "1 files removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0]);
        const std::string trigger =
            std::string("CREATE CONSTRAINT TRIGGER end_session AFTER INSERT ON ") + c.table +
            " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_session()";
        ASSERT_TRUE(RunSql(uri, trigger));
        const Outcome unknown = RunService(c.command);
        EXPECT_EQ(unknown.exitCode, 3) << unknown.output;
        EXPECT_THAT(unknown.output, HasSubstr("lost at the commit"));
        EXPECT_THAT(unknown.output, HasSubstr("is not known: run it again"));
        EXPECT_THAT(unknown.output, HasSubstr(c.again));
        EXPECT_THAT(unknown.output, Not(HasSubstr(c.done)));
        ASSERT_TRUE(RunSql(uri, std::string("DROP TRIGGER end_session ON ") + c.table));
        const Outcome again = RunService(c.command);
        EXPECT_EQ(again.exitCode, 0) << again.output;
        EXPECT_THAT(again.output, HasSubstr(c.done));
    }
    EXPECT_EQ(QueryCount(uri, "SELECT count(*) FROM files"), 2);
}

// A loopback port that takes no connection and answers none: a listening socket that never accepts, its
// queue filled, so that further SYNs are dropped and a client's connect runs into its time limit.
class BlackHole final {
public:
    explicit BlackHole(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0) {
            throw std::runtime_error("cannot hold port " + std::to_string(port));
        }
        for (int i = 0; i < 2; ++i) { // fills the queue (a backlog of 0 holds one)
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(100ms);
    }
    ~BlackHole() {
        for (const int c : fillers_) {
            ::close(c);
        }
        ::close(fd_);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

private:
    int fd_ = -1;
    std::vector<int> fillers_;
};

// A failover to a standby that missed the last commits: the standby is stopped while a batch is imported and
// files are taken down on the primary; the primary dies (its port black-holed, as a dead host's is); the
// standby is promoted and takes another batch and other take-downs. A replica on the multi-host read-write
// address of the two, running all along, must end as one started afresh on the new primary: no file of the
// lost batch (whose transaction ids the new primary hands out again), every file imported after the failover,
// the files whose take-down was lost served again, those taken down on the new primary gone.
TEST_F(ReplicaTest, AFailoverToAStandbyThatMissedCommitsLeavesNoGhost) {
    const std::string primary = NewDatabase();
    std::string links;
    for (int i = 0; i < 5; ++i) {
        links += Link("Base.doomedpre." + std::to_string(i) + ".mkv", 5, 100 + i) + "\n";
        links += Link("Base.doomedpost." + std::to_string(i) + ".mkv", 5, 200 + i) + "\n";
    }
    test::WriteFile(dir_ / "base.txt", links);
    ASSERT_EQ(RunService({"import", "--db", primary, (dir_ / "base.txt").string()}).exitCode, 0);
    Standby standby;
    const std::string name = primary.substr(primary.rfind('/') + 1);
    ASSERT_TRUE(Within(30s, [&] {
        return QueryCount(standby.Uri(name), "SELECT count(*) FROM files") == 10;
    })) << standby.Log();
    const std::string both = std::string("postgresql://") + std::getenv("PGUSER") + ":" + test::PgPassword() +
                             "@127.0.0.1:" + std::getenv("PGPORT") +
                             ",127.0.0.1:" + std::to_string(standby.Port()) + "/" + name +
                             "?target_session_attrs=read-write";
    Replica replica(dir_, "replica", both);
    const auto count = [&](const char16_t* keyword) {
        return static_cast<int>(Search(replica.Port(), keyword).SearchResult.size());
    };
    ASSERT_EQ(count(u"doomedpre"), 5);

    // Commits that only the primary will ever have.
    standby.Stop();
    std::string lost;
    for (int i = 0; i < 5; ++i) {
        lost += Link("Lost.lostbatch." + std::to_string(i) + ".mkv", 5, 300 + i) + "\n";
    }
    test::WriteFile(dir_ / "lost.txt", lost);
    ASSERT_EQ(RunService({"import", "--db", primary, (dir_ / "lost.txt").string()}).exitCode, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(RunService({"remove", "--db", primary, HashFor(100 + i)}).exitCode, 0);
    }
    ASSERT_TRUE(Within(5s, [&] { return count(u"lostbatch") == 5 && count(u"doomedpre") == 0; }))
        << replica.Log();

    // The primary dies; the standby, behind it, is promoted.
    const char* version = std::getenv("PGVERSION");
    ASSERT_NE(version, nullptr);
    ASSERT_EQ(RunProgram({"pg_ctlcluster", version, "regress", "stop", "-m", "immediate"}).exitCode, 0);
    struct Restart {
        const char* version;
        ~Restart() { RunProgram({"pg_ctlcluster", version, "regress", "start"}); }
    } restart{version};
    // Its port then drops what comes, as a dead host's does: a socket that never accepts, its queue full.
    BlackHole hole(std::stoi(std::getenv("PGPORT")));
    // Take-downs only, sent to the two hosts' read-write address while neither takes writes: they reach the
    // new primary once the dead one's connect has run out of time. Nothing about the files tells the replica
    // that the catalog changed its history.
    test::WriteFile(dir_ / "writer.conf", "write_wait_seconds = 60\n");
    Outcome removed;
    std::thread writer([&] {
        std::vector<std::string> args = {"remove", "--config", (dir_ / "writer.conf").string(), "--db", both};
        for (int i = 0; i < 5; ++i) {
            args.push_back(HashFor(200 + i));
        }
        removed = RunService(args);
    });
    std::this_thread::sleep_for(1500ms);
    standby.Start();
    standby.Promote();
    writer.join();
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_THAT(removed.output, HasSubstr("5 files removed"));
    const auto promoted = std::chrono::steady_clock::now();
    const auto counts = [&] {
        return "lostbatch " + std::to_string(count(u"lostbatch")) + ", afterfailover " +
               std::to_string(count(u"afterfailover")) + ", doomedpre " +
               std::to_string(count(u"doomedpre")) + ", doomedpost " + std::to_string(count(u"doomedpost"));
    };
    EXPECT_TRUE(
        Within(10s, [&] { return counts() == "lostbatch 0, afterfailover 0, doomedpre 5, doomedpost 0"; }))
        << counts() << "\n"
        << replica.Log();
    std::cout << "[replicas] failover with lost commits: the replica answered as a fresh one "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       promoted)
                     .count()
              << " ms after the new primary's take-downs" << std::endl;
    std::string after;
    for (int i = 0; i < 5; ++i) {
        after += Link("After.afterfailover." + std::to_string(i) + ".mkv", 5, 400 + i) + "\n";
    }
    test::WriteFile(dir_ / "after.txt", after);
    ASSERT_EQ(RunService({"import", "--db", standby.Uri(name), (dir_ / "after.txt").string()}).exitCode, 0);
    EXPECT_TRUE(
        Within(10s, [&] { return counts() == "lostbatch 0, afterfailover 5, doomedpre 5, doomedpost 0"; }))
        << counts() << "\n"
        << replica.Log();
    EXPECT_THAT(replica.Log(), HasSubstr("another history"));
    // A replica started afresh on the new primary answers the same.
    Replica fresh(dir_, "fresh", standby.Uri(name));
    for (const char16_t* keyword : {u"lostbatch", u"afterfailover", u"doomedpre", u"doomedpost", u"mkv"}) {
        EXPECT_EQ(Search(fresh.Port(), keyword).SearchResult.size(),
                  Search(replica.Port(), keyword).SearchResult.size())
            << Utf16ToUtf8(keyword);
    }
}

// A clean failover without a manager: the standby has every commit; the primary stops, its port black-holed;
// the standby is promoted. Searches made all along are never refused (the replica answers from its index
// meanwhile), and the replica then answers as a fresh one, imports after the failover included.
TEST_F(ReplicaTest, ACleanFailoverRefusesNoSearch) {
    const std::string primary = NewDatabase();
    test::WriteFile(dir_ / "base.txt", Link("Clean.failover.base.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", primary, (dir_ / "base.txt").string()}).exitCode, 0);
    Standby standby;
    const std::string name = primary.substr(primary.rfind('/') + 1);
    ASSERT_TRUE(Within(30s, [&] { return QueryCount(standby.Uri(name), "SELECT count(*) FROM files") == 1; }))
        << standby.Log();
    const std::string both = std::string("postgresql://") + std::getenv("PGUSER") + ":" + test::PgPassword() +
                             "@127.0.0.1:" + std::getenv("PGPORT") +
                             ",127.0.0.1:" + std::to_string(standby.Port()) + "/" + name +
                             "?target_session_attrs=read-write";
    Replica replica(dir_, "replica", both);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::thread searches([&] {
        while (!stop) {
            try {
                (Search(replica.Port(), u"failover").SearchResult.empty() ? refused : answered)++;
            } catch (const std::exception&) {
                ++refused;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    const char* version = std::getenv("PGVERSION");
    ASSERT_NE(version, nullptr);
    const auto failover = std::chrono::steady_clock::now();
    ASSERT_EQ(RunProgram({"pg_ctlcluster", version, "regress", "stop", "-m", "fast"}).exitCode, 0);
    struct Restart {
        const char* version;
        ~Restart() { RunProgram({"pg_ctlcluster", version, "regress", "start"}); }
    } restart{version};
    BlackHole hole(std::stoi(std::getenv("PGPORT")));
    standby.Promote();
    test::WriteFile(dir_ / "after.txt", Link("Clean.failover.after.mkv", 5, 2) + "\n");
    ASSERT_EQ(RunService({"import", "--db", standby.Uri(name), (dir_ / "after.txt").string()}).exitCode, 0);
    EXPECT_TRUE(Within(15s, [&] { return Search(replica.Port(), u"failover").SearchResult.size() == 2; }))
        << replica.Log();
    const auto caughtUp = std::chrono::steady_clock::now();
    stop = true;
    searches.join();
    std::cout << "[replicas] clean failover: the new primary's import searchable "
              << std::chrono::duration_cast<std::chrono::milliseconds>(caughtUp - failover).count()
              << " ms after the primary stopped; " << answered << " searches answered, " << refused
              << " refused" << std::endl;
    EXPECT_EQ(refused, 0) << replica.Log();
    EXPECT_GT(answered, 0);
}

} // namespace
} // namespace qarn
