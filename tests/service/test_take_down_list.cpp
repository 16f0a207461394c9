// What `qarn-service remove` reads from its arguments and take-down files: every link and hash given is
// taken, and anything else refuses the whole take-down.

#include "ServiceTestSupport.h"
#include "TakeDownList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarn {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Two levels of take-down input are checked here: a table of single lines goes through
// ReadTakeDownLine, and whole arguments, among them files on disk, go through
// ReadTakeDownArgument. Both fill a list of hashes that the caller owns and put the reason for a
// refusal in a string. A row of the table with a null error expects its hashes after what the list
// already held, and a row with an error expects the list unchanged. The argument test writes its
// files to a temporary directory.
constexpr char kA[] = "00112233445566778899AABBCCDDEE18";
constexpr char kB[] = "00112233445566778899AABBCCDDEE21";
constexpr char kC[] = "0123456789abcdef0123456789ABCDEF";

// The name goes in unencoded, so "a movie  name.mkv" gives a link with blanks inside it, which the
// reader must not split there.
std::string LinkTo(const std::string& name, const std::string& hash) {
    return "ed2k://|file|" + name + "|1|" + hash + "|/";
}

struct LineCase {
    const char* what;
    std::string line;
    std::vector<std::string> hashes; // what the line names, when it is taken
    const char* error;               // a piece of the refusal, when it is not
};

class TakeDownLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TakeDownLineTest, TakesEverythingGivenOrRefuses) {
    const LineCase& c = GetParam();
    // The entry already in the list shows that a taken line appends instead of replacing, and that
    // a refused one leaves earlier hashes alone.
    std::vector<std::string> hashes = {"earlier"};
    std::string error;
    const bool ok = ReadTakeDownLine(c.line, hashes, error);
    if (c.error == nullptr) {
        ASSERT_TRUE(ok) << error;
        std::vector<std::string> expected = {"earlier"};
        expected.insert(expected.end(), c.hashes.begin(), c.hashes.end());
        EXPECT_THAT(hashes, ElementsAreArray(expected));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_THAT(error, HasSubstr(c.error));
        // A refused line adds nothing, not even the links before the fault.
        EXPECT_THAT(hashes, ElementsAreArray({"earlier"}));
    }
}

// kC mixes lower and upper case and is expected back exactly as written. Dropping the first digit
// of kA leaves 31, one too few for a hash.
INSTANTIATE_TEST_SUITE_P(
    Lines, TakeDownLineTest,
    ::testing::Values(
        LineCase{"a link then a hash", LinkTo("a", kA) + " " + kB, {kA, kB}, nullptr},
        LineCase{"a hash then a link", std::string(kB) + "\t" + LinkTo("a", kA), {kB, kA}, nullptr},
        LineCase{"two hashes", std::string(kA) + " " + kB, {kA, kB}, nullptr},
        LineCase{"two links, no space between", LinkTo("a", kA) + LinkTo("b", kB), {kA, kB}, nullptr},
        LineCase{"a name with spaces", "  " + LinkTo("a movie  name.mkv", kA) + "  ", {kA}, nullptr},
        LineCase{"a lower-case hash", kC, {kC}, nullptr},
        LineCase{"an encoded link",
                 "ed2k://%7Cfile%7Ca.mkv%7C1%7C" + std::string(kA) + "%7C/ " + kB,
                 {kA, kB},
                 nullptr},
        LineCase{"blank", " \t ", {}, nullptr}, LineCase{"a comment", std::string("  # ") + kA, {}, nullptr},
        LineCase{
            "a word after a link", LinkTo("a", kA) + " please", {}, "neither an ed2k file link nor a hash"},
        LineCase{"text before a link", "see " + LinkTo("a", kA), {}, "\"see\""},
        LineCase{
            "a hash one digit short", std::string(kA).substr(1), {}, "neither an ed2k file link nor a hash"},
        LineCase{"a malformed link", LinkTo("a", "ABC") + " " + kB, {}, "not an ed2k file link"},
        LineCase{
            "a link without its end", "ed2k://|file|a|1|" + std::string(kA), {}, "not an ed2k file link"},
        LineCase{"a server link",
                 std::string("ed2k://|server|127.0.0.1|4661|/ ") + kA,
                 {},
                 "not an ed2k file link"}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
        // GoogleTest takes only letters, digits and underscores here, so "a link then a hash"
        // becomes a_link_then_a_hash. Names must differ after this change too. The cast matters
        // because isalnum is undefined for a negative char.
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
        }
        return name;
    });

TEST(TakeDownArgumentTest, AFileIsReadWholeAndItsFaultNamesTheLine) {
    test::TempDir dir;
    // A comment, a line ending in CR LF, an empty line and a plain hash: three hashes come out, in
    // the order of the file.
    test::WriteFile(dir / "good.txt", "# list\n" + LinkTo("a", kA) + " " + kB + "\r\n\n" + kC + "\n");
    std::vector<std::string> hashes;
    std::string error;
    ASSERT_TRUE(ReadTakeDownArgument("@" + (dir / "good.txt").string(), hashes, error)) << error;
    EXPECT_THAT(hashes, ElementsAreArray({kA, kB, kC}));

    test::WriteFile(dir / "bad.txt", std::string(kA) + "\n" + LinkTo("a", kB) + " and more\n");
    error.clear();
    EXPECT_FALSE(ReadTakeDownArgument("@" + (dir / "bad.txt").string(), hashes, error));
    EXPECT_THAT(error, HasSubstr((dir / "bad.txt").string() + ":2: "));

    EXPECT_FALSE(ReadTakeDownArgument("@" + (dir / "missing.txt").string(), hashes, error));
    EXPECT_THAT(error, HasSubstr("cannot read"));
    // Without a leading @ the argument is read as a link or a hash. The refusal differs from that
    // of a line, as it also offers @FILE.
    EXPECT_FALSE(ReadTakeDownArgument("not-a-hash", hashes, error));
    EXPECT_THAT(error, HasSubstr("neither an ed2k file link, a hash nor @FILE"));
}

} // namespace
} // namespace qarn
