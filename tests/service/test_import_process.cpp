// `qarn-service import` as a process: its report, its progress and its all-or-nothing transaction.

#include "Catalog.h"
#include "ServiceTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using ::testing::HasSubstr;

// Two halves of 16 hex digits each: n times a constant, then n itself. The second half alone keeps
// the hashes of different n apart, even where the product wraps at 64 bits. HashFor(1) is
// 000000009E3779B1 followed by 0000000000000001.
std::string HashFor(std::uint64_t n) {
    // Room for 32 digits and the terminating NUL; snprintf would cut off anything longer.
    char text[33];
    std::snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(n * 2654435761ULL),
                  static_cast<unsigned long long>(n));
    return text;
}

// `count` distinct links named "bulk file N", one per line.
std::string BulkList(std::size_t count, std::uint64_t first = 1) {
    std::string list;
    // A size hint that spares regrowth on lists of hundreds of thousands of links. A longer link
    // still fits.
    list.reserve(count * 90);
    for (std::uint64_t i = first; i < first + count; ++i) {
        // Name, size and hash all come from i, so lists over separate ranges of i have no link in
        // common.
        list += FormatEd2kLink({"bulk file " + std::to_string(i) + ".bin", 1000 + i, HashFor(i)});
        list += '\n';
    }
    return list;
}

// `status` is the raw value from Wait, to be taken apart with WIFEXITED and WEXITSTATUS; it is not
// an exit code.
struct ImportRun {
    int status = 0;
    std::string out;
    std::string err;
};

// Every call works on c.db in `dir`, so a second call with the same directory adds to what the
// first one left, and a test can open that path afterwards to see the result.
ImportRun Import(const TempDir& dir, const std::vector<std::string>& files) {
    std::vector<std::string> args = {QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string()};
    args.insert(args.end(), files.begin(), files.end());
    ChildProcess child(args, {}, dir / "import.err");
    ImportRun run;
    // Stdout is read to its end before the wait, since a child blocked on unread output would not
    // exit.
    run.out = child.ReadAll();
    run.status = child.Wait();
    run.err = child.Stderr();
    return run;
}

TEST(ImportProcessTest, ReportsWhatItRead) {
    TempDir dir;
    const std::string hash = HashFor(7);
    test::WriteFile(dir / "list.txt", "ed2k://|file|Sintel%202010.mkv|100|" + hash +
                                          "|/\n"
                                          "ed2k://|file|again.mkv|100|" +
                                          hash +
                                          "|/\n"
                                          "ed2k://|file|zero.mkv|0|" +
                                          hash +
                                          "|/\n"
                                          "ed2k://|file|short-hash.mkv|5|ABC|/\n"
                                          "ed2k://|server|127.0.0.1|4661|/\n"
                                          "text around ed2k://|file|%E7%94%B5%E5%BD%B1.avi|200|" +
                                          HashFor(8) + "|/ more text\n");
    const ImportRun first = Import(dir, {(dir / "list.txt").string()});
    ASSERT_TRUE(WIFEXITED(first.status));
    EXPECT_EQ(WEXITSTATUS(first.status), 0) << first.err;
    EXPECT_EQ(first.out, "links: 3 read, 2 added, 1 duplicates, 2 malformed, 1 server links, 0 taken down\n");
    // The same list again: all 3 links now count as duplicates, so the figure covers links already
    // in the catalog as well as repeats within a list.
    const ImportRun second = Import(dir, {(dir / "list.txt").string()});
    EXPECT_EQ(second.out,
              "links: 3 read, 0 added, 3 duplicates, 2 malformed, 1 server links, 0 taken down\n");

    Catalog catalog(dir / "c.db");
    EXPECT_EQ(catalog.FileCount(), 2);
    // The size is asserted first because the next line indexes the result.
    ASSERT_EQ(catalog.Search({"电影"}, 10).size(), 1U);
    EXPECT_EQ(catalog.Search({"电影"}, 10)[0].name, "电影.avi");
    // A lower-case query has to find the capitalised name.
    const auto sintel = catalog.Search({"sintel"}, 10);
    ASSERT_EQ(sintel.size(), 1U);
    EXPECT_EQ(sintel[0].name, "Sintel 2010.mkv");
    EXPECT_EQ(sintel[0].size, 100U);
}

TEST(ImportProcessTest, AMissingFileImportsNothing) {
    TempDir dir;
    test::WriteFile(dir / "good.txt", BulkList(10));
    // The good file comes first, so a count of 0 below means that its ten valid links are not kept
    // once a later file cannot be read.
    const ImportRun run = Import(dir, {(dir / "good.txt").string(), (dir / "missing.txt").string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_NE(WEXITSTATUS(run.status), 0);
    EXPECT_THAT(run.err, HasSubstr("missing.txt"));
    Catalog catalog(dir / "c.db");
    EXPECT_EQ(catalog.FileCount(), 0);
}

TEST(ImportProcessTest, LargeFilesReportProgress) {
    TempDir dir;
    // 210000 links pass the 100000 and 200000 marks and end short of a third. All are distinct, so
    // "new" equals "read" in both progress lines, which go to stderr and leave the report on
    // stdout as it is.
    test::WriteFile(dir / "big.txt", BulkList(210000));
    const ImportRun run = Import(dir, {(dir / "big.txt").string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.out,
              "links: 210000 read, 210000 added, 0 duplicates, 0 malformed, 0 server links, 0 taken down\n");
    EXPECT_THAT(run.err, HasSubstr("import: 100000 links read (100000 new)\n"));
    EXPECT_THAT(run.err, HasSubstr("import: 200000 links read (200000 new)\n"));
}

// `stats` reads an existing catalog only: a missing file is an error, and nothing is created in its place.
TEST(ImportProcessTest, StatsOfAMissingCatalogCreatesNone) {
    TempDir dir;
    const std::filesystem::path db = dir / "missing.db";
    ChildProcess child({QARN_SERVICE_BIN, "stats", "--db", db.string()}, {}, dir / "stats.err");
    const std::string out = child.ReadAll();
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(child.Stderr(), "qarn-service: no catalog at " + db.string() + "\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        left.push_back(entry.path().filename().string());
    }
    // stats.err is the test's own capture file. Exact equality also rules out a side file next to
    // the database.
    EXPECT_THAT(left, ::testing::ElementsAre("stats.err"));
}

TEST(ImportProcessTest, KilledHalfWayLeavesTheCatalogAsItWas) {
    TempDir dir;
    // Numbers from 900000000 up cannot collide with the 1 to 600000 of the big list, so any link
    // found later can be traced to one import or the other.
    test::WriteFile(dir / "small.txt", BulkList(50, 900000000));
    ASSERT_EQ(Import(dir, {(dir / "small.txt").string()}).out,
              "links: 50 read, 50 added, 0 duplicates, 0 malformed, 0 server links, 0 taken down\n");
    test::WriteFile(dir / "big.txt", BulkList(600000));

    ChildProcess import(
        {QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string(), (dir / "big.txt").string()}, {},
        dir / "kill.err");
    // Kill it once it reports its first 100000 links: well inside the transaction.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The deadline ends the loop if no progress line ever comes; the assertion after it then fails
    // with the stderr text.
    while (import.Stderr().find("100000 links read") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_THAT(import.Stderr(), HasSubstr("100000 links read"));
    import.Signal(SIGKILL);
    const int status = import.Wait();
    // An import that had finished would show an exit here, and the checks below would say nothing
    // about an interrupted transaction.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it was killed";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // SIGKILL cannot be caught, so the process had no chance to roll back. Opening the catalog has
    // to bring back the last committed state: the 50 small links and none of the big list.
    Catalog catalog(dir / "c.db");
    EXPECT_EQ(catalog.FileCount(), 50);
    EXPECT_TRUE(catalog.Search({"bulk file 1.bin"}, 10).empty());
    EXPECT_EQ(catalog.Search({"bulk", "900000001.bin"}, 10).size(), 1U);
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

// Every command reads a catalog address the same way, and one that cannot hold a catalog is refused before
// anything is done, instead of a report of links added to a catalog that keeps nothing.
TEST(CatalogAddressTest, AddressesThatHoldNoCatalogAreRefusedByEveryCommand) {
    TempDir dir;
    test::WriteFile(dir / "list.txt", BulkList(2));
    const std::string uriFile = (dir / "plain.db").string();
    struct Case {
        std::string address;
        const char* error;
    };
    // The upper-case FILE: shows that the scheme is matched without regard to case. Two cases
    // point at uriFile, whose absence is checked after the loops.
    const std::vector<Case> cases = {
        {"", "the catalog address is empty"},
        {":memory:", "\":memory:\" keeps nothing"},
        {"file:" + uriFile, "is an SQLite URI"},
        {"FILE:" + uriFile + "?mode=memory", "is an SQLite URI"},
        {"file:x.db?mode=memory", "is an SQLite URI"},
    };
    // The first element is the command and the rest goes after --db. The other arguments are
    // valid, which leaves the address as the reason for refusal in all 5 x 4 runs.
    const std::vector<std::vector<std::string>> commands = {
        {"import", (dir / "list.txt").string()},
        {"remove", HashFor(1)},
        {"stats"},
        {"serve", "--listen", "127.0.0.1:0"},
    };
    for (const Case& c : cases) {
        for (const auto& command : commands) {
            std::vector<std::string> argv = {QARN_SERVICE_BIN, command[0], "--db", c.address};
            argv.insert(argv.end(), command.begin() + 1, command.end());
            const test::ProcessResult run = test::RunProcess(argv);
            SCOPED_TRACE(command[0] + " --db '" + c.address + "'");
            // Exit code 2 marks a refused address, unlike the 1 that `stats` gives for a catalog
            // that does not exist.
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            EXPECT_THAT(run.err, HasSubstr(c.error));
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(uriFile));
    // A plain path is the embedded catalog, and every command finds it there.
    const test::ProcessResult import =
        test::RunProcess({QARN_SERVICE_BIN, "import", "--db", uriFile, (dir / "list.txt").string()});
    ASSERT_EQ(import.exitCode, 0) << import.err;
    // The two links of BulkList(2), counted by a separate process, show that the import reached
    // the file on disk.
    const test::ProcessResult stats = test::RunProcess({QARN_SERVICE_BIN, "stats", "--db", uriFile});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    EXPECT_THAT(stats.out, HasSubstr("links: 2\n"));
}

} // namespace
} // namespace qarn
