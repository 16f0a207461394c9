#include "Ed2kLink.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

constexpr const char* kHash = "0123456789ABCDEF0123456789ABCDEF";

struct GoodCase {
    const char* link;
    Ed2kLink expected;
};

TEST(Ed2kLinkTest, ParsesWellFormedLinks) {
    const GoodCase cases[] = {
        {"ed2k://|file|Sintel.2010.mkv|734003200|0123456789ABCDEF0123456789ABCDEF|/",
         {"Sintel.2010.mkv", 734003200, kHash}},
        // Scheme and kind in any case; a lower-case hash is normalised.
        {"ED2K://|FILE|a.iso|1|0123456789abcdef0123456789abcdef|/", {"a.iso", 1, kHash}},
        // Percent-encoded UTF-8 and spaces.
        {"ed2k://"
         "|file|%E5%A5%BD%E7%9C%8B%E7%9A%84%E7%94%B5%E5%BD%B1720P.mkv|42|0123456789ABCDEF0123456789ABCDEF|/",
         {"好看的电影720P.mkv", 42, kHash}},
        {"ed2k://|file|Big%20Buck%20Bunny.avi|5|0123456789ABCDEF0123456789ABCDEF|/",
         {"Big Buck Bunny.avi", 5, kHash}},
        // A "%" that starts no escape stands for itself; an encoded "|" is part of the name.
        {"ed2k://|file|100%_free%zz.txt|7|0123456789ABCDEF0123456789ABCDEF|/",
         {"100%_free%zz.txt", 7, kHash}},
        {"ed2k://|file|a%7Cb.txt|7|0123456789ABCDEF0123456789ABCDEF|/", {"a|b.txt", 7, kHash}},
        // Raw UTF-8 and extra fields after the hash.
        {"ed2k://|file|西游记.epub|9|0123456789ABCDEF0123456789ABCDEF|h=ABCDEFGHIJ|/",
         {"西游记.epub", 9, kHash}},
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|p=AAA:BBB|h=CCC|/", {"x.bin", 9, kHash}},
        // Largest size that fits the catalog's 63-bit integers.
        {"ed2k://|file|big|9223372036854775807|0123456789ABCDEF0123456789ABCDEF|/",
         {"big", 9223372036854775807ULL, kHash}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto link = ParseEd2kLink(c.link);
        ASSERT_TRUE(link.has_value());
        EXPECT_EQ(*link, c.expected);
    }
}

TEST(Ed2kLinkTest, RejectsMalformedLinks) {
    const char* cases[] = {
        // Sizes: zero, negative, signed, fraction, hex, empty, letters, beyond 63 bits, beyond 64 bits.
        "ed2k://|file|a|0|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|-5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|+5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|1.5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|0x10|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a||0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|12ab|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|9223372036854775808|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a|99999999999999999999|0123456789ABCDEF0123456789ABCDEF|/",
        // Hashes: 31 and 33 digits, a non-hex digit, empty.
        "ed2k://|file|a|5|0123456789ABCDEF0123456789ABCDE|/",
        "ed2k://|file|a|5|0123456789ABCDEF0123456789ABCDEF0|/",
        "ed2k://|file|a|5|0123456789ABCDEF0123456789ABCDEG|/",
        "ed2k://|file|a|5||/",
        // Names: empty, empty after decoding nothing, control characters, invalid UTF-8.
        "ed2k://|file||5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a%0Ab|5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a%00b|5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a%FFb|5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|%C0%AF|5|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|%ED%A0%80|5|0123456789ABCDEF0123456789ABCDEF|/",
        // Structure: missing end, missing fields, empty extra field, other kinds and schemes.
        "ed2k://|file|a|5|0123456789ABCDEF0123456789ABCDEF|",
        "ed2k://|file|a|5|0123456789ABCDEF0123456789ABCDEF",
        "ed2k://|file|a|5|/",
        "ed2k://|file|a|5|0123456789ABCDEF0123456789ABCDEF||/",
        "ed2k://|server|1.2.3.4|4661|/",
        "http://|file|a|5|0123456789ABCDEF0123456789ABCDEF|/",
        "",
        "ed2k://|file|",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(ParseEd2kLink(c).has_value());
    }
}

TEST(Ed2kLinkTest, FindsLinksEmbeddedInText) {
    const std::string text =
        "<a href=\"ed2k://|file|one.mkv|10|0123456789ABCDEF0123456789ABCDEF|/\">one</a> and "
        "ed2k://|file|two.mkv|20|0123456789ABCDEF0123456789ABCDEF|h=XYZ|/two in a row:"
        "ed2k://|file|three.mkv|30|0123456789ABCDEF0123456789ABCDEF|/\r\n"
        "server links are not files: ed2k://|server|10.0.0.1|4661|/\n"
        "ED2K://|FILE|four.mkv|40|0123456789abcdef0123456789abcdef|/\n"
        "ed2k://|file|/five.mkv|50|0123456789ABCDEF0123456789ABCDEF|/";
    const Ed2kScan scan = FindEd2kLinks(text);
    ASSERT_EQ(scan.links.size(), 5U);
    EXPECT_EQ(scan.links[4].name, "/five.mkv");
    EXPECT_EQ(scan.links[0].name, "one.mkv");
    EXPECT_EQ(scan.links[1].name, "two.mkv");
    EXPECT_EQ(scan.links[2].name, "three.mkv");
    EXPECT_EQ(scan.links[3].name, "four.mkv");
    EXPECT_EQ(scan.links[3].hash, kHash);
    EXPECT_EQ(scan.malformed, 0U);
}

TEST(Ed2kLinkTest, MalformedLinkDoesNotSwallowItsNeighbours) {
    // An unterminated link runs to the next link or the end of its line, never across them.
    const std::string text =
        "ed2k://|file|broken.mkv|10|0123456789ABCDEF0123456789ABCDEF ed2k://|file|ok.mkv|1|"
        "0123456789ABCDEF0123456789ABCDEF|/\n"
        "ed2k://|file|cut.mkv|10|01234\n"
        "ed2k://|file|bad-size.mkv|ten|0123456789ABCDEF0123456789ABCDEF|/ "
        "ed2k://|file|next.mkv|2|0123456789ABCDEF0123456789ABCDEF|/";
    const Ed2kScan scan = FindEd2kLinks(text);
    ASSERT_EQ(scan.links.size(), 2U);
    EXPECT_EQ(scan.links[0].name, "ok.mkv");
    EXPECT_EQ(scan.links[1].name, "next.mkv");
    EXPECT_EQ(scan.malformed, 3U);
}

TEST(Ed2kLinkTest, FormattedLinkParsesBackToTheSameFile) {
    const Ed2kLink links[] = {
        {"Big Buck Bunny.avi", 5, kHash},
        {"a|b%c.txt", 7, kHash},
        {"好看的电影720P.mkv", 734003200, kHash},
        {"tab\tname", 1, kHash},
    };
    for (const auto& link : links) {
        const std::string text = FormatEd2kLink(link);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find_first_of(" \t"), std::string::npos);
        const auto back = ParseEd2kLink(text);
        if (link.name.find('\t') != std::string::npos) {
            // Control characters never come out of the parser, so they never reach the formatter either.
            EXPECT_FALSE(back.has_value());
            continue;
        }
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, link);
    }
    EXPECT_EQ(FormatEd2kLink({"Big Buck Bunny.avi", 5, kHash}),
              "ed2k://|file|Big%20Buck%20Bunny.avi|5|0123456789ABCDEF0123456789ABCDEF|/");
}

} // namespace
} // namespace qarn
