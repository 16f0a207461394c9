// qarn-cli as a process against a scripted loopback server that unseals each request and answers with
// sealed replies: what it sends for each command, what it prints, and its exit status on every path.

#include "../support/FakeService.h"
#include "../support/ScriptedServer.h"
#include "../support/Subprocess.h"
#include "../support/UserDirs.h"

#include "DefineUnit.h"
#include "TextConv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace qarn;
using namespace qarn::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The programs started here read the settings file of this home, never the user's.
const PrivateUserDirs kUserDirs;

// Kept as UTF-8 because it goes into the child's environment and is searched for in its output.
// The UTF-16 form below, which seals the replies, is derived from it, so the two sides cannot end
// up with different pass phrases.
constexpr char kPassphraseUtf8[] = "cli loopback pass phrase";
const std::u16string kPassphrase = Utf8ToUtf16(kPassphraseUtf8);

// A reply envelope sealed under the test's pass phrase.
std::string Sealed(std::u16string_view function, std::u16string_view body) {
    return SealReplyEnvelope(function, body, kPassphrase);
}

// Runs the program with host, pass phrase and reply limit all set in the environment, so a
// settings file has no say in these three. The default reply limit of 5000 ms is well under the 30
// s allowed for the process, so a silent server ends in the program's own timeout message before
// the process limit is reached.
ProcessResult RunCli(const std::vector<std::string>& args, const std::string& host,
                     const std::string& replyTimeoutMs = "5000") {
    std::vector<std::string> argv{QARN_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r =
        RunProcess(argv,
                   {"QARN_SERVICE_HOST=" + host, std::string("QARN_PASSPHRASE=") + kPassphraseUtf8,
                    "QARN_REPLY_TIMEOUT_MS=" + replyTimeoutMs},
                   30s);
    // EXPECT and not ASSERT: googletest's ASSERT macros only work in functions that return void,
    // and this way the caller's own checks still run and add to the failure report.
    EXPECT_FALSE(r.timedOut);
    // Whatever happens, the pass phrase is never shown.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(kPassphraseUtf8)));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(kPassphraseUtf8)));
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Requests and printed replies

TEST(Cli, SearchSendsTheWordsAndPrintsOneLinePerHit) {
    FakeService service(kPassphrase);
    // The null between the two hits must be skipped without ending the list: two lines are
    // expected from three elements. A line holds SubTitle, Size and ED2K, so the Title values T1
    // and T2 must not turn up in the output.
    service.SetBody(kFnSearch,
                    u"{\"Result\":0,\"ResultMessage\":\"\",\"SearchString\":\"a\\/b \\u4e2d\","
                    u"\"SearchResult\":["
                    u"{\"ID\":\"1\",\"Title\":\"T1\",\"Size\":\"1.2 GB\",\"EXT\":\"mkv\","
                    u"\"ED2K\":\"ed2k:\\/\\/|file|a.mkv|1288490188|0123456789ABCDEF0123456789ABCDEF|\\/\","
                    u"\"SubTitle\":\"\\u4e2d\\u6587 one\"},"
                    u"null,"
                    u"{\"ID\":\"2\",\"Title\":\"T2\",\"Size\":\"700 MB\",\"EXT\":\"avi\","
                    u"\"ED2K\":\"ed2k:\\/\\/|file|b.avi|734003200|FEDCBA9876543210FEDCBA9876543210|\\/\","
                    u"\"SubTitle\":\"two\"}]}");
    const auto r = RunCli({"search", "a/b", "\xe4\xb8\xad"}, service.HostPort());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\xe4\xb8\xad\xe6\x96\x87 one\t1.2 GB\t"
                     "ed2k://|file|a.mkv|1288490188|0123456789ABCDEF0123456789ABCDEF|/\n"
                     "two\t700 MB\ted2k://|file|b.avi|734003200|FEDCBA9876543210FEDCBA9876543210|/\n");
    const auto seen = service.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].functionName, u"Nyx.Qarn.Desktop.Search");
    EXPECT_EQ(seen[0].body,
              u"{\"SearchString\":\"a\\/b \\u4e2d\",\"NeedAccessToken\":false,\"AccessToken\":\"\"}");
}

TEST(Cli, SearchKeepsTheWordsUnchanged) {
    FakeService service(kPassphrase);
    service.SetBody(kFnSearch, u"{\"Result\":0,\"SearchResult\":[]}");
    // Nothing is trimmed or collapsed. " padded " plus the joining space plus "x<tab>y" gives two
    // spaces in the middle, one from the word and one from the join.
    const auto r = RunCli({"search", " padded ", "x\ty"}, service.HostPort());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto seen = service.Seen();
    ASSERT_EQ(seen.size(), 1u);
    // The tab has to appear as the two characters \t, since a raw control character is not allowed
    // inside a JSON string.
    EXPECT_THAT(Utf16ToUtf8(seen[0].body), HasSubstr("\"SearchString\":\" padded  x\\ty\""));
}

// Each line is a label, a tab and the word. The groups come out as hotwords, AV list, movie list,
// and "m2" stays before "m1", which would fail if the words were sorted.
TEST(Cli, StartupPrintsTheWordsInReplyOrder) {
    FakeService service(kPassphrase);
    service.SetBody(kFnClientIni, u"{\"Result\":0,\"ResultMessage\":\"ok\",\"Hotwords\":[\"h1\",\"\\u70ed\"],"
                                  u"\"AVList\":[\"a1\"],\"MovieList\":[\"m2\",\"m1\"]}");
    const auto r = RunCli({"startup"}, service.HostPort());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hotword\th1\nhotword\t\xe7\x83\xad\nav\ta1\nmovie\tm2\nmovie\tm1\n");
    const auto seen = service.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].functionName, u"Nyx.Qarn.Desktop.ClientIni");
    EXPECT_EQ(seen[0].body, u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}");
}

TEST(Cli, CheckUpdateSendsTheVersionAndPrintsTheAnswer) {
    struct Case {
        std::vector<std::string> args;
        std::u16string sentBody;
        std::u16string reply;
        std::string printed;
    };
    // Without an argument the version sent is 1. It is written as 1 and not 1.0, while 1.5 keeps
    // its fraction. The second reply leaves out ResultMessage, so that member must stay optional
    // for the command to exit with 0.
    const Case cases[] = {
        {{"check-update"},
         u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":1}",
         u"{\"Result\":0,\"ResultMessage\":\"\",\"NeedUpdate\":false,\"DownloadURL\":\"\"}",
         "NeedUpdate=false\nDownloadURL=\n"},
        {{"check-update", "1.5"},
         u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":1.5}",
         u"{\"Result\":0,\"NeedUpdate\":true,\"DownloadURL\":\"http:\\/\\/127.0.0.1\\/new.exe\"}",
         "NeedUpdate=true\nDownloadURL=http://127.0.0.1/new.exe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        // A new service for each case, so that Seen() holds just this run's request and the size
        // check below stays at one.
        FakeService service(kPassphrase);
        service.SetBody(kFnCheckUpdate, c.reply);
        const auto r = RunCli(c.args, service.HostPort());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);
        const auto seen = service.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].functionName, u"Nyx.Qarn.Desktop.CheckUpdate");
        EXPECT_EQ(seen[0].body, c.sentBody);
    }
}

TEST(Cli, JsonPrintsTheUnsealedReplyAsIs) {
    const std::u16string body =
        u"{\"Result\":0,\"ResultMessage\":\"\\u4e2d\",\"Hotwords\":\"x\",\"Extra\":[1,2]}";
    FakeService service(kPassphrase);
    service.SetBody(kFnClientIni, body);
    const auto r = RunCli({"--json", "startup"}, service.HostPort());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Utf16ToUtf8(body) + "\n");
}

// What the service sends reaches the terminal as text: control characters (an escape sequence that would
// retitle or clear the terminal, tabs and line ends that would break the line format) escaped, direction
// controls shown as marks; the link keeps its direction controls so that a script gets the link as sent.
TEST(Cli, ServiceTextCannotDriveTheTerminal) {
    FakeService service(kPassphrase);
    service.SetBody(kFnClientIni,
                    u"{\"Result\":0,\"Hotwords\":[\"hot\\u001b]0;owned\\u0007word\",\"a\\tb\\nc\"],"
                    u"\"AVList\":[\"x\u009b2J\"],\"MovieList\":[\"Holiday\u202egpj.exe\"]}");
    service.SetBody(
        kFnSearch,
        u"{\"Result\":0,\"SearchResult\":[{\"ID\":\"1\",\"Title\":\"t\",\"Size\":\"1\\u001b[2J MB\","
        u"\"ED2K\":\"ed2k:\\/\\/|file|Holiday\\u202egpj.exe|1|0123456789ABCDEF0123456789ABCDEF|\\/\","
        u"\"SubTitle\":\"Holiday\\u202egpj.exe\"}]}");
    const auto startup = RunCli({"startup"}, service.HostPort());
    EXPECT_EQ(startup.exitCode, 0) << startup.err;
    EXPECT_EQ(startup.out, "hotword\thot\\x1B]0;owned\\x07word\nhotword\ta\\x09b\\x0Ac\n"
                           "av\tx\\x9B2J\nmovie\tHoliday[U+202E]gpj.exe\n");
    const auto search = RunCli({"search", "holiday"}, service.HostPort());
    EXPECT_EQ(search.exitCode, 0) << search.err;
    // One line shows both treatments: the subtitle has its direction control replaced by the mark,
    // while the link in the last column still contains the real U+202E character.
    EXPECT_EQ(search.out, "Holiday[U+202E]gpj.exe\t1\\x1B[2J MB\t"
                          "ed2k://|file|Holiday\u202egpj.exe|1|0123456789ABCDEF0123456789ABCDEF|/\n");
    // --json gives the same JSON value, with nothing in it that a terminal acts on.
    const auto json = RunCli({"--json", "startup"}, service.HostPort());
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // These two characters came in raw and must leave as JSON escapes, with upper-case hex digits.
    // A JSON reader gets the same strings from either form.
    EXPECT_THAT(json.out, HasSubstr("\"AVList\":[\"x\\u009B2J\"],\"MovieList\":[\"Holiday\\u202Egpj.exe\"]"));
    // The second and third entries are the UTF-8 byte sequences of U+009B and U+202E, so the
    // search is for the encoded characters and not for single bytes.
    for (const char* raw : {"\x1b", "\u009b", "\u202e"}) {
        EXPECT_THAT(json.out, ::testing::Not(HasSubstr(raw))) << json.out;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Failures

TEST(Cli, FailedExchangeExitsTwoWithTheFailureText) {
    {
        // Only the status line is reported. The body "nope" must appear neither on stderr nor on
        // stdout.
        ScriptedServer server(
            [](Connection& c) { c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"); });
        const auto r = RunCli({"startup"}, server.HostPort());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "HTTP/1.1 404 Not Found\n");
        EXPECT_EQ(r.out, "");
    }
    {
        // A status line is outside text too.
        ScriptedServer server([](Connection& c) {
            c.Send("HTTP/1.1 502 Bad\x1b]0;owned\x07 Gateway\r\nContent-Length: 0\r\n\r\n");
        });
        const auto r = RunCli({"startup"}, server.HostPort());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "HTTP/1.1 502 Bad\\x1B]0;owned\\x07 Gateway\n");
    }
    {
        const auto r = RunCli({"search", "x"}, "127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
        EXPECT_EQ(r.exitCode, 2);
        // The CR LF belongs to the program's own failure text and is printed as it is, unlike line
        // ends in text from the service, which are escaped. The last line feed ends the message.
        EXPECT_EQ(r.err, "Socket Error # 10061\r\nConnection refused.\n");
        EXPECT_EQ(r.out, "");
    }
}

// The reply limit comes from QARN_REPLY_TIMEOUT_MS.
TEST(Cli, SilentServiceEndsAtTheReplyLimitFromTheEnvironment) {
    // The script accepts the connection and sends nothing, so only the client's reply limit can
    // end the run.
    ScriptedServer server([](Connection& c) { c.WaitForStop(30s); });
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunCli({"startup"}, server.HostPort(), "300");
    // 10 s leaves ample time to start a process and wait 300 ms, yet is below the built-in limit
    // of 30000 ms. If the variable were ignored, this check would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Read timed out.\n");
    EXPECT_EQ(r.out, "");
}

// Here the HTTP exchange succeeds and the content is at fault, which is what separates status 3
// from status 2.
TEST(Cli, UnreadableReplyExitsThree) {
    struct Case {
        const char* name;
        std::string reply;     // the body of a 200 answer to the update check
        const char* errorPart; // a piece of the message on stderr
    };
    // The cases go inwards through the layers of a reply: the envelope's JSON, the sealing of its
    // fields, the function name, then the record inside the body. The "other function" reply is
    // sealed under the right pass phrase, so it unseals and can only fail on its name, which the
    // message must quote.
    const Case cases[] = {
        {"empty body", "", "no envelope"},
        {"not JSON", "<html>busy</html>", "no envelope"},
        {"envelope is an array", "[1]", "Marshalling error"},
        {"field that does not unseal", R"({"FunctionName":"YUdWc2JHOD0=","BodyString":"YUdWc2JHOD0="})",
         "Bad Data."},
        {"other function", Sealed(u"Nyx.Qarn.Desktop.Search", u"{\"Result\":0}"), "Nyx.Qarn.Desktop.Search"},
        {"body is null", Sealed(kFnCheckUpdate, u"null"), "no record"},
        {"Result missing", Sealed(kFnCheckUpdate, u"{\"NeedUpdate\":true}"), "Marshalling error"},
        {"empty sealed body", Sealed(kFnCheckUpdate, u""), "no record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service(kPassphrase);
        // SetReply is given the whole answer, sealed or not, because several cases are broken
        // outside the sealed body. The other tests hand plain JSON to SetBody.
        service.SetReply(kFnCheckUpdate, {c.reply});
        const auto r = RunCli({"check-update"}, service.HostPort());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.errorPart));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Usage

TEST(Cli, UsageErrorsExitOneWithoutContactingTheService) {
    // One service serves all the cases, so the connection count after the loop covers every one of
    // them.
    FakeService service(kPassphrase);
    // The less obvious cases: an empty word counts as no search words, a decimal comma is not a
    // version, and an unknown option is refused even when a valid command follows it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"search"},
        {"search", ""},
        {"startup", "extra"},
        {"check-update", "abc"},
        {"check-update", "1.0", "2.0"},
        {"check-update", "1,5"},
        {"--verbose", "startup"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = RunCli(args, service.HostPort());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("--help"));
    }
    EXPECT_EQ(service.Connections(), 0);
}

TEST(Cli, HelpExplainsCommandsOutputsAndExitCodes) {
    // Help has to work with no service behind it, so the address given here belongs to no server
    // of this test.
    const auto r = RunCli({"--help"}, "127.0.0.1:1");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // The exit codes are searched for with two spaces on both sides, so that a digit inside some
    // other text, such as a default value, does not pass for a table entry.
    for (const char* part :
         {"search WORDS", "startup", "check-update [VERSION]", "--json", "QARN_SERVICE_HOST",
          "QARN_PASSPHRASE", "QARN_REPLY_TIMEOUT_MS", "  0  ", "  1  ", "  2  ", "  3  "}) {
        EXPECT_THAT(r.out, HasSubstr(part));
    }
}

// ---------------------------------------------------------------------------------------------------------
// The settings file: ~/.config/Qarn/qarn.conf (XDG_CONFIG_HOME), under the environment, over the defaults

// Writes the settings file for one test and removes it again.
class SettingsFile final {
public:
    // The private home may not have the directory yet, so it is created before the file is
    // written.
    explicit SettingsFile(const std::string& text) : path_(kUserDirs.ConfigHome() / "Qarn" / "qarn.conf") {
        std::filesystem::create_directories(path_.parent_path());
        WriteFile(path_, text);
    }
    // All tests of this process share kUserDirs. A file left behind would give its settings to the
    // next program started.
    ~SettingsFile() { std::filesystem::remove(path_); }
    // Not copyable, since each copy's destructor would remove the same file, the first of them
    // while the other still needs it.
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;
    std::string Path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// One combination of file and environment with its expected outcome. In errParts the word FILE
// stands for the settings file's path, which is known only at run time.
struct FileCase {
    const char* name;
    bool fileHost;         // the file names the service (else a closed port)
    std::string envHost;   // "" (not set), "service", or a value to put in the environment as is
    std::string fileExtra; // more lines for the file
    int exitCode;
    std::vector<std::string> errParts; // stderr holds each; empty: stderr is empty
};

class CliSettingsFile : public ::testing::TestWithParam<FileCase> {};

// Shows which source wins by pointing the others at a closed port: exit status 0 is possible only
// if the host came from the expected place.
TEST_P(CliSettingsFile, EnvironmentThenFileThenDefault) {
    const FileCase& c = GetParam();
    FakeService service(kPassphrase);
    service.SetBody(kFnClientIni, u"{\"Result\":0,\"ResultMessage\":\"\",\"Hotwords\":[\"h\"],\"AVList\":["
                                  u"\"a\"],\"MovieList\":[\"m\"]}");
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    // The host and pass phrase lines come first and fileExtra last, so a case can add bad lines
    // and still require that the good ones take effect.
    const SettingsFile file(
        "; written by the test\nQARN_SERVICE_HOST=" + (c.fileHost ? service.HostPort() : closed) +
        "\nQARN_PASSPHRASE=" + kPassphraseUtf8 + "\n" + c.fileExtra);
    // Only the host ever goes into the environment. The pass phrase must come from the file, so a
    // successful exchange also proves that the file was read.
    EnvSettings env;
    if (c.envHost == "service") {
        env.push_back("QARN_SERVICE_HOST=" + service.HostPort());
    } else if (!c.envHost.empty()) {
        env.push_back("QARN_SERVICE_HOST=" + c.envHost);
    }
    // RunProcess is called directly because RunCli would set all three variables and so hide the
    // file.
    const ProcessResult r = RunProcess({QARN_CLI_PATH, "startup"}, env, 30s);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 0) {
        EXPECT_EQ(r.out, "hotword\th\nav\ta\nmovie\tm\n");
    }
    // An empty list is a check too: a well-formed file must not cause any warning.
    if (c.errParts.empty()) {
        EXPECT_EQ(r.err, "");
    }
    for (const std::string& part : c.errParts) {
        std::string expected = part;
        // Only the first FILE is replaced, so a part can name the path once.
        if (const auto at = expected.find("FILE"); at != std::string::npos)
            expected.replace(at, 4, file.Path());
        EXPECT_THAT(r.err, HasSubstr(expected));
    }
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(kPassphraseUtf8)));
}

// A bad value falls back one step at a time: a bad environment host gives way to the file's host,
// and a bad file value to the built-in default. Both only warn, so the status stays 0. The
// closed-port case has no environment host and must fail, which shows that the file's host is
// really used. googletest accepts only letters, digits and underscores in the names.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliSettingsFile,
    ::testing::Values(
        FileCase{"FileAlone", true, "", "", 0, {}},
        FileCase{"EnvironmentOverFile", false, "service", "", 0, {}},
        FileCase{"QuotedValuesAndComments", true, "", "# note\nQARN_CHAT_GROUP=\"a, b\"\n", 0, {}},
        FileCase{"BadEnvironmentFallsBackToFile",
                 true,
                 "no:port:here",
                 "",
                 0,
                 {"qarn-cli: QARN_SERVICE_HOST in the environment: \"no:port:here\" is not a host"}},
        FileCase{"BadFileValueNamedAndDefaultUsed",
                 true,
                 "",
                 "QARN_REPLY_TIMEOUT_MS=soon\nQARN_SERVIC_HOST=x\n",
                 0,
                 {"qarn-cli: QARN_REPLY_TIMEOUT_MS in FILE: \"soon\" is not a whole number of milliseconds "
                  "above 0; "
                  "using 30000 (the built-in default)\n",
                  "qarn-cli: FILE: unknown key \"QARN_SERVIC_HOST\" ignored\n"}},
        FileCase{
            "FileWithClosedPortFails", false, "", "", 2, {"Socket Error # 10061\r\nConnection refused.\n"}}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

} // namespace
