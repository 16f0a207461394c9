/*
 * Checks how settings are put together from the environment, a settings file and built-in
 * defaults, and what is reported when a value can't be used. The first tests change real process
 * variables and clean up afterwards. Most later ones go through a helper that passes a map as the
 * environment and writes a fresh file, then hands back the settings, the problem lines and the
 * file path. Two tables of cases drive the parameterized tests, one for the order of the sources
 * and one for single values. The last tests cover secrecy, unknown keys, unreadable files, absence
 * of side effects and the default path.
 */
#include "Settings.h"
#include "TextConv.h"

#include "../support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

using qarn::Settings;

namespace {

class SettingsEnv : public ::testing::Test {
protected:
    // setenv changes the whole process, so a variable left behind would leak into later tests.
    // This runs even when a test stops at a failed assertion. A test in this fixture that sets
    // another variable must add its name here; unsetting one that was never set does no harm.
    void TearDown() override {
        for (const char* name :
             {"QARN_SERVICE_HOST", "QARN_PASSPHRASE", "QARN_REPLY_TIMEOUT_MS", "QARN_AD1_URL"}) {
            unsetenv(name);
        }
    }
};

TEST_F(SettingsEnv, EnvironmentOverridesBuildDefaults) {
    const Settings defaults = Settings::BuildDefaults();
    setenv("QARN_SERVICE_HOST", "127.0.0.9:1234", 1);
    setenv("QARN_PASSPHRASE", "其他 pass", 1);
    setenv("QARN_AD1_URL", "http://127.0.0.1:9/", 1);
    setenv("QARN_REPLY_TIMEOUT_MS", "250", 1);
    const Settings s = Settings::FromEnvironment();
    EXPECT_EQ(s.serviceHost, "127.0.0.9:1234");
    // The variable holds UTF-8 bytes while the setting holds UTF-16, so the non-ASCII characters
    // check the conversion as well as the lookup.
    EXPECT_EQ(s.passphrase, u"其他 pass");
    EXPECT_EQ(s.ad1Url, "http://127.0.0.1:9/");
    EXPECT_EQ(s.replyTimeoutMs, 250);
    // This test gives the web address no variable, so overriding the other settings must leave it
    // at its default.
    EXPECT_EQ(s.webUrl, defaults.webUrl);
}

TEST_F(SettingsEnv, UnusableValuesKeepTheDefault) {
    const Settings defaults = Settings::BuildDefaults();
    // Each value fails in its own way: nothing to parse, no digits, negative, zero, and digits
    // followed by other text. "12x" must give the default and not 12.
    for (const char* bad : {"", "abc", "-5", "0", "12x"}) {
        SCOPED_TRACE(bad);
        // The last argument 1 allows overwriting. With 0 the value of the first round would stay,
        // and the later rounds would test it again.
        setenv("QARN_REPLY_TIMEOUT_MS", bad, 1);
        setenv("QARN_PASSPHRASE", "", 1);
        const Settings s = Settings::FromEnvironment();
        EXPECT_EQ(s.replyTimeoutMs, defaults.replyTimeoutMs);
        EXPECT_EQ(s.passphrase, defaults.passphrase) << "an empty pass phrase is never used";
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The settings file and the order of the sources

namespace {

using qarn::test::TempDir;
using qarn::test::WriteFile;
using ::testing::HasSubstr;
using Vars = std::map<std::string, std::string>;

// Loads with `vars` as the whole environment and `fileText` as the settings file (none when nullopt).
struct Loaded {
    // Starts out default-constructed and is replaced by the result of Load.
    Settings settings;
    // One entry for each reported problem, without a line end; empty when there was nothing to
    // report.
    std::vector<std::string> problems;
    // Path given to Load, kept because the problem lines quote it. It is set even when no file was
    // written.
    std::string file;
};

Loaded LoadWith(const Vars& vars, const std::optional<std::string>& fileText) {
    // The folder is shared by all calls and lasts until the process ends. The counter gives each
    // call its own file name, so a call without text really has no file instead of finding one
    // from an earlier call.
    static TempDir dir("qarn-settings");
    static int n = 0;
    Loaded out;
    out.file = (dir / ("qarn" + std::to_string(++n) + ".conf")).string();
    if (fileText)
        WriteFile(out.file, *fileText);
    // The lookup keeps its own copy of the map and tells a missing name (nullopt) from one that is
    // present but empty (""), a difference the cases below rely on.
    const Settings::Sources sources{[vars](const char* name) -> std::optional<std::string> {
                                        const auto it = vars.find(name);
                                        if (it == vars.end())
                                            return std::nullopt;
                                        return it->second;
                                    },
                                    out.file};
    out.settings = Settings::Load(sources, out.problems);
    return out;
}

// Ends each entry with a line break, so a test can match up to the end of a problem line, and a
// failure message shows one problem per line.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

struct SourceCase {
    // Becomes part of the test name once the generator below has replaced its spaces and
    // punctuation.
    const char* name;
    std::optional<std::string> env;        // QARN_SERVICE_HOST in the environment
    std::optional<std::string> file;       // QARN_SERVICE_HOST in the file
    std::string expected;                  // "" for the build's default
    // The parts are matched one by one, in no fixed order, so the changing file path between them
    // need not be known.
    std::vector<std::string> problemParts; // one problem line holding all of these, or none
};

class SettingsSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SettingsSources, EnvironmentThenFileThenDefault) {
    const SourceCase& c = GetParam();
    Vars vars;
    if (c.env)
        vars["QARN_SERVICE_HOST"] = *c.env;
    // Without a host for the file, the file is still written but holds only the web address. This
    // shows that a file lacking a key leaves that key to the next source, and it gives the last
    // check a value to look for.
    const Loaded l =
        LoadWith(vars, c.file ? std::optional("QARN_SERVICE_HOST=" + *c.file + "\n")
                              : std::optional<std::string>("QARN_WEB_URL=http://127.0.0.1:7/\n"));
    const std::string expected = c.expected.empty() ? Settings::BuildDefaults().serviceHost : c.expected;
    EXPECT_EQ(l.settings.serviceHost, expected);
    if (c.problemParts.empty()) {
        EXPECT_TRUE(l.problems.empty()) << Joined(l.problems);
    } else {
        // ASSERT leaves the test here on a wrong count, so the index 0 below is never used on an
        // empty vector.
        ASSERT_EQ(l.problems.size(), 1u) << Joined(l.problems);
        for (const auto& part : c.problemParts)
            EXPECT_THAT(l.problems[0], HasSubstr(part));
    }
    // The other keys are untouched by the host's sources: the file's web address is used.
    EXPECT_EQ(l.settings.webUrl, c.file ? Settings::BuildDefaults().webUrl : "http://127.0.0.1:7/");
}

// The port 99999 is above the 16-bit limit of 65535, so that host falls back to the default. A bad
// file value is reported even when the environment wins, while an empty variable counts as unset
// and goes unreported.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSources,
    ::testing::Values(SourceCase{"nothing", std::nullopt, std::nullopt, "", {}},
                      SourceCase{"file only", std::nullopt, "127.0.0.2:9000", "127.0.0.2:9000", {}},
                      SourceCase{"environment over file", "127.0.0.3:1", "127.0.0.2:9000", "127.0.0.3:1", {}},
                      SourceCase{"empty environment is not set", "", "127.0.0.2:9000", "127.0.0.2:9000", {}},
                      SourceCase{"bad environment, file used",
                                 "http://127.0.0.3",
                                 "127.0.0.2:9000",
                                 "127.0.0.2:9000",
                                 {"QARN_SERVICE_HOST in the environment: \"http://127.0.0.3\" is not a host",
                                  "using 127.0.0.2:9000"}},
                      SourceCase{
                          "bad file, default used",
                          std::nullopt,
                          "127.0.0.2:99999",
                          "",
                          {"QARN_SERVICE_HOST in ", ".conf: \"127.0.0.2:99999\"", "(the built-in default)"}},
                      SourceCase{"bad file under good environment still reported",
                                 "127.0.0.3:1",
                                 "a b",
                                 "127.0.0.3:1",
                                 {".conf: \"a b\" is not a host", "using 127.0.0.3:1 (the environment)"}},
                      SourceCase{"empty file value", std::nullopt, "", "", {"the value is empty"}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) {
        // GoogleTest takes only letters, digits and underscores in these names, and they must be
        // unique. "bad environment, file used" becomes "bad_environment__file_used". The cast
        // matters because isalnum is undefined for negative char values.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

struct ValueCase {
    const char* key;
    // Goes into the file unchanged, so quotes and backslashes in it are the file's own syntax.
    const char* line; // the value as written in the file, after "KEY="
    bool usable;
    // Text even for the timeout, where the test converts it with stoi. It is not read when usable
    // is false.
    const char* stored; // what the setting then holds (for usable text values)
};

class SettingsValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SettingsValues, UsableOrReportedWithTheKey) {
    const ValueCase& c = GetParam();
    // The environment is empty, so a refused value can only fall back to the built-in default,
    // which the problem line must name.
    const Loaded l = LoadWith({}, std::string(c.key) + "=" + c.line + "\n");
    const Settings defaults = Settings::BuildDefaults();
    if (c.usable) {
        EXPECT_TRUE(l.problems.empty()) << Joined(l.problems);
    } else {
        ASSERT_EQ(l.problems.size(), 1u) << Joined(l.problems);
        EXPECT_THAT(l.problems[0], HasSubstr(std::string(c.key) + " in " + l.file + ": "));
        EXPECT_THAT(l.problems[0], HasSubstr("(the built-in default)"));
    }
    // A std::string makes the comparisons below go by content; comparing the const char* would
    // compare addresses. A key without a branch fails the test, so a new key in the table can't
    // pass unchecked.
    const std::string key = c.key;
    if (key == "QARN_SERVICE_HOST")
        EXPECT_EQ(l.settings.serviceHost, c.usable ? c.stored : defaults.serviceHost);
    else if (key == "QARN_CLOUDPLAY_URL")
        EXPECT_EQ(l.settings.cloudPlayUrl, c.usable ? c.stored : defaults.cloudPlayUrl);
    else if (key == "QARN_REPLY_TIMEOUT_MS")
        EXPECT_EQ(l.settings.replyTimeoutMs, c.usable ? std::stoi(c.stored) : defaults.replyTimeoutMs);
    else if (key == "QARN_CHAT_GROUP")
        EXPECT_EQ(l.settings.chatGroup, c.usable ? c.stored : defaults.chatGroup);
    else
        FAIL() << "no check for " << key;
}

// Ports are tried at both ends: 65535 is accepted, 0 and a bare colon are not. 99999999999 doesn't
// fit a 32-bit int and must be refused, not cut down. The raw literals keep quotes and backslashes
// as they would stand in the file, so the escapes are decoded on reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsValues,
    ::testing::Values(ValueCase{"QARN_SERVICE_HOST", "search.example.org", true, "search.example.org"},
                      ValueCase{"QARN_SERVICE_HOST", "127.0.0.1:65535", true, "127.0.0.1:65535"},
                      ValueCase{"QARN_SERVICE_HOST", "[::1]:8080", true, "[::1]:8080"},
                      ValueCase{"QARN_SERVICE_HOST", "h:0", false, ""},
                      ValueCase{"QARN_SERVICE_HOST", "h:", false, ""},
                      ValueCase{"QARN_SERVICE_HOST", "h/path", false, ""},
                      ValueCase{"QARN_SERVICE_HOST", "[::1", false, ""},
                      // Would put a header line of its own into every request.
                      ValueCase{"QARN_SERVICE_HOST", R"("h\r\nX-Extra: 1")", false, ""},
                      ValueCase{"QARN_CLOUDPLAY_URL", "https://play.example.org", true,
                                "https://play.example.org"},
                      ValueCase{"QARN_CLOUDPLAY_URL", "ftp://play.example.org", false, ""},
                      ValueCase{"QARN_CLOUDPLAY_URL", "javascript:alert(1)", false, ""},
                      ValueCase{"QARN_CLOUDPLAY_URL", "play.example.org", false, ""},
                      ValueCase{"QARN_REPLY_TIMEOUT_MS", "250", true, "250"},
                      ValueCase{"QARN_REPLY_TIMEOUT_MS", "0", false, ""},
                      ValueCase{"QARN_REPLY_TIMEOUT_MS", "-5", false, ""},
                      ValueCase{"QARN_REPLY_TIMEOUT_MS", "1e3", false, ""},
                      ValueCase{"QARN_REPLY_TIMEOUT_MS", "99999999999", false, ""},
                      ValueCase{"QARN_CHAT_GROUP", "群 12345", true, "群 12345"},
                      ValueCase{"QARN_CHAT_GROUP", R"("a, b")", true, "a, b"},
                      // Unquoted, a comma makes a list: reported rather than guessed at.
                      ValueCase{"QARN_CHAT_GROUP", "a, b", false, ""},
                      ValueCase{"QARN_CHAT_GROUP", R"("a\tb")", false, ""}));

TEST(SettingsFile, PassPhraseIsReadButNeverShown) {
    const std::string phrase = "file phrase 甲乙";
    const Loaded good = LoadWith({}, "QARN_PASSPHRASE=" + phrase + "\n");
    EXPECT_TRUE(good.problems.empty()) << Joined(good.problems);
    EXPECT_EQ(good.settings.passphrase, u"file phrase 甲乙");

    // A list (unquoted comma) is not used, and the line about it does not repeat it.
    const Loaded list = LoadWith({}, "QARN_PASSPHRASE=secret1, secret2\n");
    EXPECT_EQ(list.settings.passphrase, Settings::BuildDefaults().passphrase);
    ASSERT_EQ(list.problems.size(), 1u);
    EXPECT_THAT(list.problems[0], HasSubstr("QARN_PASSPHRASE in "));
    // "secret" begins both items of the list, so this one check catches either of them. The next
    // one does the same for the default that was used instead, converted to UTF-8 to match the
    // problem text.
    EXPECT_THAT(list.problems[0], ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(list.problems[0],
                ::testing::Not(HasSubstr(qarn::Utf16ToUtf8(Settings::BuildDefaults().passphrase))));

    // The environment supplies the phrase, yet the empty file value is still reported. The line
    // names the source in place of the value, unlike the host's lines, which quote the value used.
    const Loaded empty = LoadWith({{"QARN_PASSPHRASE", "env phrase"}}, "QARN_PASSPHRASE=\n");
    EXPECT_EQ(empty.settings.passphrase, u"env phrase");
    ASSERT_EQ(empty.problems.size(), 1u);
    EXPECT_THAT(empty.problems[0], HasSubstr("using the pass phrase from the environment"));
    EXPECT_THAT(empty.problems[0], ::testing::Not(HasSubstr("env phrase")));
}

TEST(SettingsFile, UnknownKeysAndSectionsAreReported) {
    // A key under [General] counts like one outside any section, while [Other] becomes a prefix,
    // "Other/". The right key in the wrong section is therefore unknown, and the host stays at its
    // default. The comment line adds no problem, which the count of two confirms.
    const Loaded l =
        LoadWith({}, "; comment\nQARN_SERVIC_HOST=127.0.0.2:1\n[Other]\nQARN_SERVICE_HOST=127.0.0.2:2\n"
                     "[General]\nQARN_WEB_URL=http://127.0.0.1:7/\n");
    EXPECT_EQ(l.settings.serviceHost, Settings::BuildDefaults().serviceHost);
    EXPECT_EQ(l.settings.webUrl, "http://127.0.0.1:7/");
    EXPECT_THAT(Joined(l.problems), HasSubstr(l.file + ": unknown key \"QARN_SERVIC_HOST\" ignored\n"));
    EXPECT_THAT(Joined(l.problems),
                HasSubstr(l.file + ": unknown key \"Other/QARN_SERVICE_HOST\" ignored\n"));
    EXPECT_EQ(l.problems.size(), 2u) << Joined(l.problems);
}

TEST(SettingsFile, MissingFileIsNoProblemAndAnUnreadableOneIsReported) {
    const Loaded missing = LoadWith({}, std::nullopt);
    EXPECT_TRUE(missing.problems.empty());
    EXPECT_EQ(missing.settings.serviceHost, Settings::BuildDefaults().serviceHost);

    // A folder where the file should be cannot be read as one.
    TempDir dir;
    std::filesystem::create_directories(dir / "qarn.conf");
    std::vector<std::string> problems;
    const Settings s =
        Settings::Load(Settings::Sources{[](const char* name) {
                                             // Only the host is set. The test expects it to be
                                             // used although the file fails, so an unreadable file
                                             // costs one problem line and not the other sources.
                                             return std::string(name) == "QARN_SERVICE_HOST"
                                                        ? std::optional<std::string>("127.0.0.4:4")
                                                        : std::nullopt;
                                         },
                                         (dir / "qarn.conf").string()},
                       problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], HasSubstr("qarn.conf: cannot be read"));
    EXPECT_EQ(s.serviceHost, "127.0.0.4:4");
}

TEST(SettingsFile, ReadingWritesNothing) {
    TempDir dir;
    const auto file = dir / "qarn.conf";
    WriteFile(file, "QARN_SERVICE_HOST=127.0.0.2:5\n");
    std::vector<std::string> problems;
    // A null lookup stands for having no environment at all, so Load must not call it unchecked.
    const Settings s = Settings::Load(Settings::Sources{nullptr, file.string()}, problems);
    EXPECT_EQ(s.serviceHost, "127.0.0.2:5");
    EXPECT_EQ(qarn::test::ReadFile(file), "QARN_SERVICE_HOST=127.0.0.2:5\n");
    // A count of one means that only the settings file is in the folder, with no lock, backup or
    // temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(SettingsFile, DefaultFileFollowsXdgConfigHome) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    // Copied because later setenv and unsetenv calls may invalidate what getenv returned. The old
    // pointers are afterwards only tested for null, which tells an unset variable from an empty
    // one.
    const std::string keepXdg = oldXdg ? oldXdg : "";
    const std::string keepHome = oldHome ? oldHome : "";
    setenv("XDG_CONFIG_HOME", "/tmp/qarn-xdg-config", 1);
    EXPECT_EQ(Settings::DefaultFile(), "/tmp/qarn-xdg-config/Qarn/qarn.conf");
    // HOME only matters once XDG_CONFIG_HOME is gone, and then ".config" is added to the path.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/tmp/qarn-home", 1);
    EXPECT_EQ(Settings::DefaultFile(), "/tmp/qarn-home/.config/Qarn/qarn.conf");
    // If it was unset before, it is already unset at this point and needs no else branch, unlike
    // HOME. The checks above are EXPECT, not ASSERT, so a failure still reaches this restoring
    // step.
    if (oldXdg)
        setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1);
    if (oldHome)
        setenv("HOME", keepHome.c_str(), 1);
    else
        unsetenv("HOME");
}

} // namespace
