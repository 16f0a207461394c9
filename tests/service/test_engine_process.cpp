// The service under real use, driven as operators and clients drive it: readiness while the catalog loads,
// take-downs reaching a running service, searches during an import, hot words from many addresses. The
// behaviours every catalog shares run against the embedded catalog and against PostgreSQL alike.

#include "../support/UserDirs.h"
#include "Catalog.h"
#include "DefineUnit.h"
#include "PgTestSupport.h"
#include "QueryLog.h"
#include "ServiceTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <thread>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HashFor;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// qarn-cli reads no settings file of the user's.
const test::PrivateUserDirs kUserDirs;

constexpr char16_t kPass[] = u"engine-test-phrase";
constexpr char kPassEnv[] = "QARN_PASSPHRASE=engine-test-phrase";

std::string Link(const std::string& name, std::uint64_t size, std::uint64_t n) {
    return "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + HashFor(n) + "|/";
}

// qarn-service serve on an ephemeral loopback port.
class Service final {
public:
    Service(const TempDir& dir, const std::string& db, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {QARN_SERVICE_BIN, "serve", "--db", db, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv, test::EnvSettings{kPassEnv}, dir / "serve.err");
        const std::string line = process_->ReadLine(20s);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
            throw std::runtime_error("service did not start: " + line + process_->Stderr());
        }
        port_ = std::stoi(m[1]);
    }

    bool WaitReady() { return process_->ReadLine(60s) == "ready"; }
    int Port() const { return port_; }
    std::string Stderr() const { return process_->Stderr(); }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

TNyxQarnDesktopSearchResponse Search(int port, const std::u16string& keywords,
                                     const std::string& source = "127.0.0.1") {
    return test::SearchAt(port, keywords, kPass, source);
}

std::vector<std::u16string> Hotwords(int port) {
    return test::HotwordsAt(port, kPass);
}

std::vector<std::u16string> Titles(const TNyxQarnDesktopSearchResponse& reply) {
    std::vector<std::u16string> titles;
    for (const auto& hit : reply.SearchResult) {
        titles.push_back(hit->Title);
    }
    std::sort(titles.begin(), titles.end());
    return titles;
}

struct Run {
    int exitCode = -1;
    std::string output; // stdout, then stderr
};

Run RunService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QARN_SERVICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProcessResult result = test::RunProcess(argv, test::EnvSettings{kPassEnv}, 120s);
    return {result.exitCode, result.out + result.err};
}

using test::CatalogKind;

class EngineCatalogTest : public ::testing::TestWithParam<CatalogKind> {
protected:
    void SetUp() override {
        if (GetParam() == CatalogKind::Postgres && !test::PgServerUri()) {
            GTEST_SKIP() << "no PostgreSQL server: run this program under pg_virtualenv";
        }
    }

    // A new, empty catalog of the kind under test.
    std::string NewCatalog(const TempDir& dir) const { return test::NewCatalog(GetParam(), dir, "engine"); }
};

// The query log's entry count, as `stats` tells it.
std::int64_t LoggedSearches(const std::string& db) {
    const Run stats = RunService({"stats", "--db", db});
    std::smatch m;
    if (stats.exitCode != 0 ||
        !std::regex_search(stats.output, m, std::regex(R"(query log entries: (\d+))"))) {
        throw std::runtime_error("stats failed: " + stats.output);
    }
    return std::stoll(m[1]);
}

// A catalog of `count` generated names, written straight into the catalog's table.
void FillCatalog(const std::filesystem::path& db, int count) {
    ASSERT_EQ(RunService({"stats", "--db", db.string()}).exitCode, 1); // no catalog yet
    { Catalog catalog(db); }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(count) +
                             ") INSERT INTO files(name, size, hash)"
                             " SELECT 'Some.Movie.Title.' || i || '.1080p.BluRay.x264-GROUP.mkv', i,"
                             " printf('%032X', i) FROM n";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
}

// The service listens at once; while it loads its index, /healthz says 503 and searches are refused with a
// reason; once loaded, 200 and answers.
TEST(EngineProcessTest, ReadinessWhileTheCatalogLoads) {
    TempDir dir;
    FillCatalog(dir / "c.db", 250000);
    Service service(dir, (dir / "c.db").string());
    httplib::Client http("127.0.0.1", service.Port());
    const auto loading = http.Get("/healthz");
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->status, 503);
    const auto early = Search(service.Port(), u"Title.12345.");
    if (!early.SearchResult.empty()) {
        ADD_FAILURE() << "answered before ready";
    } else {
        EXPECT_EQ(early.Result, 3);
        EXPECT_THAT(Utf16ToUtf8(early.ResultMessage), HasSubstr("loading"));
    }

    ASSERT_TRUE(service.WaitReady()) << service.Stderr();
    const auto ready = http.Get("/healthz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    const auto found = Search(service.Port(), u"title.123456.");
    ASSERT_EQ(found.SearchResult.size(), 1U);
    EXPECT_EQ(found.SearchResult[0]->Title, u"Some.Movie.Title.123456.1080p.BluRay.x264-GROUP.mkv");
}

// remove takes files down by link, hash or list file; a running service stops returning them within a
// second (cached replies included); later imports leave them out; stats counts it all.
TEST_P(EngineCatalogTest, TakeDownsReachTheRunningServiceAndLast) {
    TempDir dir;
    const std::string db = NewCatalog(dir);
    std::string links;
    for (int i = 1; i <= 6; ++i) {
        links += Link("Takedown.Test.Part" + std::to_string(i) + ".mkv", 1000 + i, 500 + i) + "\n";
    }
    test::WriteFile(dir / "links.txt", links);
    ASSERT_EQ(RunService({"import", "--db", db, (dir / "links.txt").string()}).exitCode, 0);
    Service service(dir, db);
    ASSERT_TRUE(service.WaitReady());
    for (int i = 0; i < 2; ++i) { // the second answer comes from the reply cache
        ASSERT_EQ(Search(service.Port(), u"takedown test").SearchResult.size(), 6U);
    }

    // A line may hold several links and hashes: each of them is taken.
    test::WriteFile(dir / "list.txt", "# one hash, then a link and a hash\n" + HashFor(503) + "\r\n  " +
                                          Link("Takedown.Test.Part4.mkv", 1004, 504) + " " + HashFor(505) +
                                          "\n\n");
    std::string lowerHash = HashFor(502);
    std::transform(lowerHash.begin(), lowerHash.end(), lowerHash.begin(), ::tolower);
    const auto removed = RunService({"remove", "--db", db, Link("Takedown.Test.Part1.mkv", 1001, 501),
                                     lowerHash, "@" + (dir / "list.txt").string()});
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_THAT(removed.output, HasSubstr("removed " + HashFor(501) + " 1001 Takedown.Test.Part1.mkv\n"));
    EXPECT_THAT(removed.output, HasSubstr("removed " + HashFor(504) + " 1004 Takedown.Test.Part4.mkv\n"));
    EXPECT_THAT(removed.output, HasSubstr("removed " + HashFor(505) + " 1005 Takedown.Test.Part5.mkv\n"));
    EXPECT_THAT(removed.output, HasSubstr("take-downs: 5 hashes, 5 files removed"));
    const auto start = std::chrono::steady_clock::now();
    std::size_t left = 0;
    while ((left = Search(service.Port(), u"takedown test").SearchResult.size()) != 1 &&
           std::chrono::steady_clock::now() - start < 1s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(Titles(Search(service.Port(), u"takedown test")), ElementsAre(u"Takedown.Test.Part6.mkv"));

    // Arguments that name nothing are refused before anything is taken down.
    const auto bad = RunService({"remove", "--db", db, HashFor(506), "not-a-hash"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_THAT(bad.output, HasSubstr("nothing was removed"));

    const auto again = RunService({"import", "--db", db, (dir / "links.txt").string()});
    ASSERT_EQ(again.exitCode, 0);
    EXPECT_THAT(again.output,
                HasSubstr("links: 6 read, 0 added, 1 duplicates, 0 malformed, 0 server links, 5 taken down"));
    EXPECT_EQ(Search(service.Port(), u"takedown test").SearchResult.size(), 1U);

    const auto stats = RunService({"stats", "--db", db});
    ASSERT_EQ(stats.exitCode, 0) << stats.output;
    EXPECT_THAT(stats.output, HasSubstr("links: 1\ntaken down: 5\nquery log entries: "));
    EXPECT_THAT(stats.output, HasSubstr("imports: 2\nlast import: "));
    EXPECT_THAT(stats.output, HasSubstr(", 6 links read, 0 added"));
}

// While an import holds the catalog's writer lock, searches are answered and their query-log entries are
// committed at once (the import is still running when they are counted).
TEST_P(EngineCatalogTest, SearchesDuringAnImportAreAnsweredAndLogged) {
    TempDir dir;
    const std::string db = NewCatalog(dir);
    test::WriteFile(dir / "first.txt", Link("Already.There.Sintel.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", db, (dir / "first.txt").string()}).exitCode, 0);
    {
        std::ofstream big(dir / "big.txt");
        for (int i = 0; i < 300000; ++i) {
            big << Link("Big.Import.Name." + std::to_string(i) + ".avi", 100 + i, 1000 + i) << '\n';
        }
    }
    Service service(dir, db);
    ASSERT_TRUE(service.WaitReady());

    ChildProcess import({QARN_SERVICE_BIN, "import", "--db", db, (dir / "big.txt").string()},
                        test::ChildOptions{.stderrFile = dir / "import.err"});
    // Progress lines come once the import holds the lock and has read 100,000 links.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (test::ReadFile(dir / "import.err").find("links read") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    constexpr int kSearches = 20;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < kSearches; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Search(service.Port(), u"sintel").SearchResult.size(), 1U);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    const std::int64_t logged = LoggedSearches(db);
    const bool importStillRunning = !import.Wait(0ms).has_value();
    std::cout << "[engine] slowest search during the import: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms" << std::endl;
    ASSERT_TRUE(importStillRunning) << "the import ended before the searches were counted; make it larger";
    EXPECT_EQ(logged, kSearches);
    EXPECT_EQ(import.Wait(), 0) << test::ReadFile(dir / "import.err");
    // Once committed, the new links are found.
    const auto start = std::chrono::steady_clock::now();
    while (Search(service.Port(), u"Big.Import.Name.299999.").SearchResult.empty() &&
           std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Search(service.Port(), u"Big.Import.Name.299999.").SearchResult.size(), 1U);
}

// Hot words count client addresses, each once a day: one address repeating a search cannot outvote a few
// addresses searching once.
TEST_P(EngineCatalogTest, HotWordsCountAddressesNotRepeats) {
    TempDir dir;
    const std::string db = NewCatalog(dir);
    test::WriteFile(dir / "links.txt", Link("Sintel.2010.mkv", 5, 1) + "\n" +
                                           Link("Big.Buck.Bunny.avi", 6, 2) + "\n" +
                                           Link("Debian.12.iso", 7, 3) + "\n");
    ASSERT_EQ(RunService({"import", "--db", db, (dir / "links.txt").string()}).exitCode, 0);
    test::WriteFile(dir / "service.conf", "hotword_count = 3\nhotword_refresh_seconds = 1\n");
    Service service(dir, db, {"--config", (dir / "service.conf").string()});
    ASSERT_TRUE(service.WaitReady());

    for (int i = 0; i < 30; ++i) {
        Search(service.Port(), u"sintel", "127.0.0.1");
    }
    for (int a = 2; a <= 6; ++a) {
        Search(service.Port(), a % 2 == 0 ? u"BUNNY" : u"bunny", "127.0.0." + std::to_string(a));
    }
    for (int a = 7; a <= 8; ++a) {
        Search(service.Port(), u"debian", "127.0.0." + std::to_string(a));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::u16string> words;
    while ((words = Hotwords(service.Port())).size() < 3 && std::chrono::steady_clock::now() - start < 10s) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(words.size(), 3U);
    EXPECT_EQ(FoldCase(Utf16ToUtf8(words[0])), "bunny");
    EXPECT_EQ(words[1], u"debian");
    EXPECT_EQ(words[2], u"sintel");
}

// The client's replies, the web version's pages and qarn-cli give one order on every catalog: the names in
// which every keyword begins a word first, however old, then the others; the shortest first within each.
TEST_P(EngineCatalogTest, EverySurfaceRanksWordBeginningsFirst) {
    TempDir dir;
    const std::string db = NewCatalog(dir);
    const std::vector<std::string> oldestFirst = {"Moon.1990.mkv", "Blue.Moonlight.avi", "The.Moon.2009.mkv",
                                                  "Honeymooners.S01.mkv", "Honeymoon.mkv"};
    for (std::size_t i = 0; i < oldestFirst.size(); ++i) {
        // Each import adds the names of one step, so that ids follow the list.
        test::WriteFile(dir / "links.txt", Link(oldestFirst[i], 100 + i, 900 + i) + "\n");
        ASSERT_EQ(RunService({"import", "--db", db, (dir / "links.txt").string()}).exitCode, 0);
    }
    Service service(dir, db);
    ASSERT_TRUE(service.WaitReady());
    const std::vector<std::string> best = {"Moon.1990.mkv", "The.Moon.2009.mkv", "Blue.Moonlight.avi",
                                           "Honeymoon.mkv", "Honeymooners.S01.mkv"};

    std::vector<std::string> client;
    for (const auto& hit : Search(service.Port(), u"MOON").SearchResult) {
        client.push_back(Utf16ToUtf8(hit->Title));
    }
    EXPECT_EQ(client, best);

    httplib::Client web("127.0.0.1", service.Port());
    const auto page = web.Get("/?q=moon");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    std::vector<std::string> shown;
    const std::regex title(R"re(<div class="title" title="([^"]*)">)re");
    for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), title);
         it != std::sregex_iterator(); ++it) {
        shown.push_back((*it)[1]);
    }
    EXPECT_EQ(shown, best);

    const test::ProcessResult cli = test::RunProcess(
        {QARN_CLI_BIN, "search", "moon"},
        test::EnvSettings{kPassEnv, "QARN_SERVICE_HOST=127.0.0.1:" + std::to_string(service.Port())}, 30s);
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    std::vector<std::string> printed;
    const std::regex link(R"(ed2k://\|file\|([^|]*)\|)");
    for (auto it = std::sregex_iterator(cli.out.begin(), cli.out.end(), link); it != std::sregex_iterator();
         ++it) {
        printed.push_back((*it)[1]);
    }
    EXPECT_EQ(printed, best);
}

INSTANTIATE_TEST_SUITE_P(Catalogs, EngineCatalogTest,
                         ::testing::Values(CatalogKind::Embedded, CatalogKind::Postgres),
                         test::CatalogKindName);

} // namespace
} // namespace qarn
