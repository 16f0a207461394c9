// Safety properties that hostile input must not break: the pass phrase never shows in any output of the
// two programs (help, usage errors, failed exchanges, refused configurations, the service's rejection
// log); the service listens on loopback unless told otherwise; and search keywords, whatever characters
// they hold, only ever match as plain text: they change neither the SQL nor the full-text query.

#include "../service/ServiceTestSupport.h"
#include "../support/ScriptedServer.h"
#include "../support/UserDirs.h"

#include "Catalog.h"
#include "DefineUnit.h"
#include "Ed2kLink.h"
#include "ServiceConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The programs started here read the settings file of this home, never the user's.
const test::PrivateUserDirs kUserDirs;

// The checks at the end of the test also look for the piece "distinct-PASS", so a new phrase must
// keep that piece, and no program may print it for another reason.
constexpr char kPhrase[] = "Hx7-distinct-PASS-phrase-4401";
constexpr char16_t kPhrase16[] = u"Hx7-distinct-PASS-phrase-4401";

// The label names the run in a failure trace, since the texts are checked together long after the
// runs have ended.
struct Output {
    std::string what;
    std::string text; // stdout and stderr together
};

// Runs one program to its end. Standard output is drained before the wait, because a child blocked
// on a full pipe would never exit, and standard error is read last, once the child can write no
// more.
Output RunChild(const TempDir& dir, const std::string& what, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
    // Gives each run its own error file, run1.err, then run2.err, so that no run's text is mixed
    // with an earlier one's.
    static int n = 0;
    const auto errFile = dir / ("run" + std::to_string(++n) + ".err");
    ChildProcess child(args, env, errFile);
    std::string out = child.ReadAll();
    child.Wait();
    return {what, out + child.Stderr()};
}

TEST(PassPhrase, NeverInAnyOutput) {
    TempDir dir;
    const std::string passEnv = std::string("QARN_PASSPHRASE=") + kPhrase;
    // With no listener on this port the search fails at the connection, which covers the error
    // text of an exchange that gets no reply.
    const std::string closed = "QARN_SERVICE_HOST=127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
    std::vector<Output> outputs;

    outputs.push_back(RunChild(dir, "qarn-cli --help", {QARN_CLI_BIN, "--help"}, {passEnv}));
    outputs.push_back(RunChild(dir, "qarn-cli usage error", {QARN_CLI_BIN, "--frobnicate"}, {passEnv}));
    outputs.push_back(RunChild(dir, "qarn-cli refused", {QARN_CLI_BIN, "search", "x"}, {passEnv, closed}));
    {
        // A reply sealed under another phrase: the unsealing error must not echo the phrase it tried.
        test::ScriptedServer server([](test::Connection& c) {
            // The request sealer serves for a reply here, as what matters is that the client's own
            // phrase cannot open it.
            const std::string body = SealRequestEnvelope(kFnClientIni, u"{}", u"another phrase");
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        outputs.push_back(RunChild(dir, "qarn-cli reply under another phrase", {QARN_CLI_BIN, "startup"},
                                   {passEnv, "QARN_SERVICE_HOST=" + server.HostPort()}));
        // Shows that the run got as far as unsealing; a failure at the connection would leave the
        // message under test unprinted.
        EXPECT_THAT(outputs.back().text, HasSubstr("could not be unsealed"));
    }
    outputs.push_back(RunChild(dir, "qarn-service --help", {QARN_SERVICE_BIN, "--help"}, {passEnv}));
    outputs.push_back(RunChild(dir, "qarn-service no command", {QARN_SERVICE_BIN}, {passEnv}));
    {
        // A configuration that holds the phrase and fails on a later line.
        test::WriteFile(dir / "bad.conf", std::string("passphrase = ") + kPhrase + "\nno_such_key = 1\n");
        outputs.push_back(RunChild(dir, "qarn-service refused configuration",
                                   {QARN_SERVICE_BIN, "serve", "--config", (dir / "bad.conf").string(),
                                    "--db", (dir / "c.db").string(), "--listen", "127.0.0.1:0"},
                                   {passEnv}));
        EXPECT_THAT(outputs.back().text, HasSubstr("bad.conf"));
        // The same phrase on a malformed line.
        test::WriteFile(dir / "bad2.conf", std::string("passphrase ") + kPhrase + "\n");
        // The line lacks its equals sign, so an error message that quoted the offending line would
        // print the phrase.
        outputs.push_back(RunChild(dir, "qarn-service malformed phrase line",
                                   {QARN_SERVICE_BIN, "serve", "--config", (dir / "bad2.conf").string(),
                                    "--db", (dir / "c.db").string(), "--listen", "127.0.0.1:0"},
                                   {passEnv}));
    }
    {
        // The service itself: one request sealed under a wrong phrase (refused and logged), one right one.
        test::WriteFile(dir / "links.txt",
                        FormatEd2kLink({"Sintel.mkv", 10, "0123456789ABCDEF0123456789ABCDEF"}) + "\n");
        // Stores the one link that the search for "sintel" must find below.
        outputs.push_back(RunChild(
            dir, "qarn-service import",
            {QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string(), (dir / "links.txt").string()},
            {passEnv}));
        // Port 0 lets the system pick a free port, which the test then learns from the service's
        // first line.
        ChildProcess service({QARN_SERVICE_BIN, "serve", "--config",
                              std::string(QARN_DATA_DIR) + "/qarn-service.conf", "--db",
                              (dir / "c.db").string(), "--listen", "127.0.0.1:0"},
                             {passEnv}, dir / "serve.err");
        // The match results point into this string, so it must outlive them; the port is taken
        // from them further down.
        const std::string line = service.ReadLine(20s);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << line;
        // Requests wait for this second line, since listening is announced before the service is
        // ready to answer.
        ASSERT_EQ(service.ReadLine(20s), "ready");
        test::ScriptedServer unused([](test::Connection&) {});
        const std::string host = "QARN_SERVICE_HOST=127.0.0.1:" + std::string(m[1]);
        // This client is not given the real phrase; the service holds it and must refuse the
        // request without logging it.
        outputs.push_back(RunChild(dir, "qarn-cli against the service under a wrong phrase",
                                   {QARN_CLI_BIN, "search", "sintel"},
                                   {"QARN_PASSPHRASE=not the phrase", host}));
        outputs.push_back(RunChild(dir, "qarn-cli against the service", {QARN_CLI_BIN, "search", "sintel"},
                                   {passEnv, host}));
        // The query was lower case, so the capital S must come from the stored name and not from
        // an echo of the keyword. It also proves that both sides work with the phrase being looked
        // for.
        EXPECT_THAT(outputs.back().text, HasSubstr("Sintel"));
        // The service runs until signalled, so this must come before reading its output to the
        // end.
        service.Signal(SIGTERM);
        outputs.push_back({"qarn-service log", line + "\n" + service.ReadAll()});
        service.Wait();
        // Read after the wait, so that lines written during shutdown are included.
        outputs.back().text += service.Stderr();
        // The wrong-phrase request was refused and the refusal logged.
        EXPECT_THAT(outputs.back().text, HasSubstr("do not unseal"));
    }
    for (const Output& o : outputs) {
        SCOPED_TRACE(o.what);
        // An empty text would pass both checks below without proving anything.
        EXPECT_FALSE(o.text.empty());
        EXPECT_THAT(o.text, Not(HasSubstr(kPhrase)));
        // Nor a recognisable piece of it.
        EXPECT_THAT(o.text, Not(HasSubstr("distinct-PASS")));
    }
}

TEST(ServiceListen, LoopbackUnlessConfigured) {
    TempDir dir;
    EXPECT_EQ(ServiceConfig{}.listen.rfind("127.0.0.1:", 0), 0U);
    // Sets another key and no address, so loading a file must leave the default address in place.
    test::WriteFile(dir / "minimal.conf", "# nothing but a comment\nmax_results = 10\n");
    EXPECT_EQ(LoadServiceConfig(dir / "minimal.conf").listen.rfind("127.0.0.1:", 0), 0U);
    EXPECT_EQ(
        LoadServiceConfig(std::string(QARN_DATA_DIR) + "/qarn-service.conf").listen.rfind("127.0.0.1:", 0),
        0U);
    // The counterpart: a configured address is taken over unchanged, so the checks above do not
    // pass merely because the setting is ignored.
    test::WriteFile(dir / "wide.conf", "listen = 0.0.0.0:8080\n");
    EXPECT_EQ(LoadServiceConfig(dir / "wide.conf").listen, "0.0.0.0:8080");
}

std::string Fold(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Names with the characters that mean something to SQL, to LIKE and to the full-text query syntax.
TEST(SearchKeywords, MatchOnlyAsPlainText) {
    TempDir dir;
    const std::vector<std::string> names = {
        "Sintel 2010.mkv",       "100% pure_file.mkv",      "o'reilly guide.pdf", "a \"quoted\" name.avi",
        "NEAR OR AND NOT.txt",   "star*name.iso",           "col:umn name.mp3",   "back\\slash.bin",
        "minus -sign +plus.ogg", "paren (x) {y} [z].mkv",   "caret^name.avi",     "semi;colon--dash.txt",
        "drop table files.txt",  "percent%underscore_.bin", "plain file.bin",     "UPPER lower.MKV",
    };
    std::vector<std::string> stored;
    {
        // The inner scope closes this catalog after the commit, so the searches below run on one
        // opened afresh from disk.
        Catalog catalog(dir / "c.db");
        catalog.BeginImport();
        for (std::size_t i = 0; i < names.size(); ++i) {
            char hash[33];
            // Pads to 32 hex digits, plus the terminator that makes 33. The first name gets 31
            // zeros and a 1, the sixteenth ends in 10, so no two links share a hash.
            std::snprintf(hash, sizeof hash, "%032zX", i + 1);
            Ed2kLink link{names[i], 100 + i, hash};
            ASSERT_EQ(catalog.AddLink(link), Catalog::Added::New) << names[i];
        }
        catalog.CommitImport();
    }
    // Each inner list is one search whose terms must all match. As text, "%" is in two names,
    // while as a LIKE wildcard it would match all sixteen. "OR" also finds
    // "percent%underscore_.bin", through "underscore". The pair "*" and "%" finds nothing, as no
    // name holds both.
    const std::vector<std::vector<std::string>> queries = {
        {"'"},       {"' OR 1=1 --"}, {"\""},        {"\"quoted\""},
        {"*"},       {"star*"},       {"NEAR"},      {"OR"},
        {"AND NOT"}, {"%"},           {"_"},         {"%_"},
        {"\\"},      {"col:umn"},     {"name:x"},    {"-sign"},
        {"+plus"},   {"^"},           {"(x)"},       {"{y}"},
        {"[z]"},     {";"},           {"--"},        {"; DROP TABLE files; --"},
        {"files"},   {"\") OR (\""},  {"*", "%"},    {"o'reilly", "pdf"},
        {"SINTEL"},  {"a\"b"},        {"NEAR(a b)"}, {"x) OR name MATCH (y"},
    };
    Catalog catalog(dir / "c.db");
    for (const auto& terms : queries) {
        std::string shown;
        for (const auto& t : terms) {
            shown += "[" + t + "]";
        }
        SCOPED_TRACE(shown);
        // The expected result is worked out without the catalog: a name counts when each term,
        // ignoring case, occurs somewhere in it. "SINTEL" therefore expects "Sintel 2010.mkv".
        std::set<std::string> expected;
        for (const auto& name : names) {
            if (std::all_of(terms.begin(), terms.end(), [&](const std::string& t) {
                    return Fold(name).find(Fold(t)) != std::string::npos;
                })) {
                expected.insert(name);
            }
        }
        std::set<std::string> found;
        // A query that throws is recorded as a failure and the loop goes on, so one bad keyword
        // does not hide the results of the rest.
        try {
            // 1000 is far above the sixteen stored names, so a cut-off list cannot be mistaken for
            // a wrong match.
            for (const auto& hit : catalog.Search(terms, 1000)) {
                found.insert(hit.name);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the search failed: " << e.what();
        }
        // Comparing sets ignores the order of hits, yet fails on a missing name as well as on an
        // extra one.
        EXPECT_EQ(found, expected);
    }
    // Checked after all the queries, so a keyword such as "; DROP TABLE files; --" that had run as
    // SQL would show here as lost rows or a damaged catalog.
    EXPECT_EQ(catalog.FileCount(), static_cast<std::int64_t>(names.size()));
    EXPECT_EQ(catalog.IntegrityCheck(), "ok");
}

} // namespace
} // namespace qarn
