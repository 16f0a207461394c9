#include "Ed2kLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace qarn {
namespace {

constexpr const char* kHash = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kAich = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct GoodCase {
    std::string link;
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
        // Raw UTF-8 and extra fields after the hash; an "h=" that is no AICH hash is dropped.
        {"ed2k://|file|西游记.epub|9|0123456789ABCDEF0123456789ABCDEF|h=ABCDEFGHIJ|/",
         {"西游记.epub", 9, kHash}},
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|p=AAA:BBB|h=CCC|/", {"x.bin", 9, kHash}},
        // The AICH root hash: 32 base32 characters, kept upper-cased, wherever its field stands; only the
        // first "h=" counts.
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|h=" + std::string(kAich) + "|/",
         {"x.bin", 9, kHash, kAich}},
        {"ed2k://"
         "|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|p=AAA:BBB|h=abcdefghijklmnopqrstuvwxyz234567|/",
         {"x.bin", 9, kHash, kAich}},
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|h=" + std::string(kAich) +
             "|h=ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ|/",
         {"x.bin", 9, kHash, kAich}},
        // Digits 0, 1, 8 and 9 are no base32; 31 or 33 characters are no AICH hash.
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234501|/",
         {"x.bin", 9, kHash}},
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ23456|/",
         {"x.bin", 9, kHash}},
        {"ed2k://|file|x.bin|9|0123456789ABCDEF0123456789ABCDEF|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ2345677|/",
         {"x.bin", 9, kHash}},
        // Separators percent-encoded as in an href (hex in any case): decoded once, then read as usual.
        {"ed2k://%7Cfile%7CSintel.mkv%7C734003200%7C0123456789ABCDEF0123456789ABCDEF%7C/",
         {"Sintel.mkv", 734003200, kHash}},
        {"ED2K://%7cFILE%7cBig%20Buck.avi%7c5%7c0123456789abcdef0123456789abcdef%7ch=" + std::string(kAich) +
             "%7C/",
         {"Big Buck.avi", 5, kHash, kAich}},
        // Encoded as a whole: the name's own escapes come out of the second decoding.
        {"ed2k://%7Cfile%7CBig%2520Buck%257Cx.avi%7C5%7C0123456789ABCDEF0123456789ABCDEF%7C/",
         {"Big Buck|x.avi", 5, kHash}},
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
        // Encoded: a missing end, a field that decodes to a control character, encoded twice over.
        "ed2k://%7Cfile%7Ca%7C5%7C0123456789ABCDEF0123456789ABCDEF%7C",
        "ed2k://%7Cfile%7Ca%250Ab%7C5%7C0123456789ABCDEF0123456789ABCDEF%7C/",
        "ed2k://%257Cfile%257Ca%257C5%257C0123456789ABCDEF0123456789ABCDEF%257C/",
        "ed2k://%7Cserver%7C1.2.3.4%7C4661%7C/",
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
    EXPECT_EQ(scan.servers, 1U);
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

// What a scan found, in a form that compares in one go.
struct ScanResult {
    std::vector<std::string> names; // the link texts as FormatEd2kLink writes them
    std::size_t malformed = 0;
    std::size_t servers = 0;
    bool operator==(const ScanResult&) const = default;
};

void PrintTo(const ScanResult& r, std::ostream* os) {
    *os << r.names.size() << " links, " << r.malformed << " malformed, " << r.servers << " servers:";
    for (const auto& n : r.names) {
        *os << "\n  " << n;
    }
}

ScanResult Collect(const std::vector<Ed2kLink>& links, const Ed2kScanner& scanner) {
    ScanResult r;
    for (const auto& link : links) {
        r.names.push_back(FormatEd2kLink(link));
    }
    r.malformed = scanner.Malformed();
    r.servers = scanner.Servers();
    return r;
}

// The text fed in pieces of `piece` bytes (0: in one piece).
ScanResult ScanInPieces(std::string_view text, std::size_t piece, std::size_t maxLinkBytes) {
    Ed2kScanner scanner(maxLinkBytes);
    std::vector<Ed2kLink> links;
    if (piece == 0) {
        scanner.Feed(text, links);
    } else {
        for (std::size_t i = 0; i < text.size(); i += piece) {
            scanner.Feed(text.substr(i, piece), links);
        }
    }
    scanner.Finish(links);
    return Collect(links, scanner);
}

std::string L(const std::string& name, std::uint64_t size, const std::string& aich = "") {
    return FormatEd2kLink({name, size, kHash, aich});
}

TEST(Ed2kScannerTest, FindsTheSameLinksHoweverTheTextIsCut) {
    struct Case {
        const char* what;
        std::string text;
        ScanResult expected;
        std::size_t maxLinkBytes = Ed2kScanner::kMaxLinkBytes;
    };
    const std::string h = kHash;
    const Case cases[] = {
        {"empty", "", {}},
        {"one link, no line end", L("a.mkv", 1), {{L("a.mkv", 1)}}},
        {"links back to back and CRLF lines",
         L("a", 1) + L("b", 2) + "\r\n" + L("c", 3) + "\r\n\r\n" + L("d", 4) + "\n",
         {{L("a", 1), L("b", 2), L("c", 3), L("d", 4)}}},
        {"inside HTML",
         "<ul><li><a href=\"" + L("one two.mkv", 10) + "\">one</a></li><li><a href='" +
             "ed2k://%7Cfile%7Cthree%20four.mkv%7C20%7C" + h + "%7Ch=" + kAich + "%7C/'>3</a></li></ul>",
         {{L("one two.mkv", 10), L("three four.mkv", 20, kAich)}}},
        {"inside JSON",
         "{\"links\":[\"" + L("x.iso", 5) + "\",\"" + L("y.iso", 6, kAich) +
             "\"],\"server\":\"ed2k://|server|10.0.0.1|4661|/\"}",
         {{L("x.iso", 5), L("y.iso", 6, kAich)}, 0, 1}},
        {"server and server-list links in any case and encoding",
         "ed2k://|server|1.2.3.4|4661|/ ED2K://|SERVERLIST|http://example.invalid/server.met|/ "
         "ed2k://%7Cserver%7C1.2.3.4%7C4661%7C/ ed2k://%7cserverlist%7chttp://x.invalid/s.met%7c/" +
             L("after.bin", 7),
         {{L("after.bin", 7)}, 0, 4}},
        {"a line end cuts a link", "ed2k://|file|cut|5|" + h + "\n|/" + L("next", 1), {{L("next", 1)}, 1}},
        {"a CR alone cuts a link too", "ed2k://|file|cut|5|" + h + "\r|/", {{}, 1}},
        {"another link's start cuts a link", "ed2k://|file|open " + L("inner", 1), {{L("inner", 1)}, 1}},
        {"a server link's start cuts a link too",
         "ed2k://|file|open ed2k://|server|1.2.3.4|4661|/",
         {{}, 1, 1}},
        {"the end of the text cuts a link", L("ok", 1) + "ed2k://|file|open|5|" + h + "|", {{L("ok", 1)}, 1}},
        {"no end in an encoded link", "ed2k://%7Cfile%7Copen%7C5%7C" + h + "%7", {{}, 1}},
        {"a name starting with a slash", "ed2k://|file|/x.bin|5|" + h + "|/", {{L("/x.bin", 5)}}},
        {"encoded link ended by a plain bar", "ed2k://%7Cfile%7Cm.bin%7C5%7C" + h + "|/", {{L("m.bin", 5)}}},
        {"near misses are text",
         "ed2k:/|file|a|1|" + h + "|/ ed2k//|file| ed2k:://|file| e2k://|file| ed2k://file|a|1|" + h +
             "|/ ed2k://|fil| ed2k:",
         {}},
        {"colons and partial starts around a link",
         ":::ed2::ed2k:" + L("c.bin", 3) + "ed2k:/:/",
         {{L("c.bin", 3)}}},
        {"a malformed link does not swallow the next",
         "ed2k://|file|bad|ten|" + h + "|/" + L("good", 2) + "ed2k://|file|bad hash|1|XYZ|/",
         {{L("good", 2)}, 2}},
        {"a link at the length limit", L(std::string(49, 'n'), 1), {{L(std::string(49, 'n'), 1)}}, 100},
        {"a link past the length limit", L(std::string(60, 'n'), 1) + L("next", 2), {{L("next", 2)}, 1}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ScanInPieces(c.text, 0, c.maxLinkBytes), c.expected);
        if (c.maxLinkBytes == Ed2kScanner::kMaxLinkBytes) {
            const Ed2kScan whole = FindEd2kLinks(c.text);
            EXPECT_EQ(Collect(whole.links, Ed2kScanner()).names, c.expected.names);
            EXPECT_EQ(whole.malformed, c.expected.malformed);
            EXPECT_EQ(whole.servers, c.expected.servers);
        }
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(ScanInPieces(c.text, piece, c.maxLinkBytes), c.expected);
        }
        // Cut in two at every place.
        for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
            Ed2kScanner scanner(c.maxLinkBytes);
            std::vector<Ed2kLink> links;
            scanner.Feed(std::string_view(c.text).substr(0, cut), links);
            scanner.Feed(std::string_view(c.text).substr(cut), links);
            scanner.Finish(links);
            ASSERT_EQ(Collect(links, scanner), c.expected) << "cut at " << cut;
        }
    }
}

TEST(Ed2kScannerTest, LinksNeverRunFromOneTextIntoTheNext) {
    Ed2kScanner scanner;
    std::vector<Ed2kLink> links;
    scanner.Feed("ed2k://|file|first|1|", links);
    scanner.Finish(links);
    scanner.Feed(std::string(kHash) + "|/ " + L("second", 2) + " ed2k", links);
    scanner.Finish(links);
    scanner.Feed("://|server|1.2.3.4|4661|/", links);
    scanner.Finish(links);
    ASSERT_EQ(links.size(), 1U);
    EXPECT_EQ(links[0].name, "second");
    EXPECT_EQ(scanner.Malformed(), 1U);
    EXPECT_EQ(scanner.Servers(), 0U);
}

// The work of a scan grows with the text, not with the square of a line's length, and what it holds
// between pieces stays bounded: long lines of links, and hostile lines of starts and near-starts.
TEST(Ed2kScannerTest, WorkIsLinearAndMemoryBoundedOnLongLines) {
    struct Case {
        const char* what;
        std::string unit; // repeated to make one line
        std::size_t linksPerUnit;
        std::size_t malformedPerUnit;
    };
    const Case cases[] = {
        {"links", L("Some.Movie.2010.1080p.mkv", 734003200, kAich) + " ", 1, 0},
        {"links in HTML", "<a href=\"" + L("a b.mkv", 5) + "\">a b</a>", 1, 0},
        {"encoded links", "ed2k://%7Cfile%7Cname.avi%7C5%7C" + std::string(kHash) + "%7C/", 1, 0},
        {"starts without end", "ed2k://|file|never ending ", 0, 1},
        {"bars and colons", "|||:::%%%://", 0, 0},
        {"near starts", "ed2k://|fileed2k://|serve", 0, 0},
    };
    constexpr std::size_t kLineBytes = 1 << 20;
    constexpr std::size_t kPiece = 4096;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string line;
        std::size_t units = 0;
        while (line.size() < kLineBytes) {
            line += c.unit;
            ++units;
        }
        Ed2kScanner scanner;
        std::vector<Ed2kLink> links;
        std::size_t held = 0;
        for (std::size_t i = 0; i < line.size(); i += kPiece) {
            scanner.Feed(std::string_view(line).substr(i, kPiece), links);
            held = std::max(held, scanner.BytesHeld());
        }
        scanner.Finish(links);
        EXPECT_EQ(links.size(), units * c.linksPerUnit);
        // The last unit's start may run into the end of the text.
        EXPECT_GE(scanner.Malformed(), units * c.malformedPerUnit);
        EXPECT_LE(scanner.Malformed(), units * c.malformedPerUnit + 1);
        // Each byte is looked at a bounded number of times, however long the line.
        EXPECT_LE(scanner.BytesExamined(), 8 * line.size());
        EXPECT_LE(held, 2 * (c.unit.size() + kPiece));
    }
}

TEST(Ed2kScannerTest, AnOverlongCandidateIsDroppedAtTheLimit) {
    // A candidate without end on a line of 16 MiB: the scanner never holds much more than its limit.
    constexpr std::size_t kLimit = 64 * 1024;
    Ed2kScanner scanner(kLimit);
    std::vector<Ed2kLink> links;
    scanner.Feed("ed2k://|file|", links);
    const std::string piece(256 * 1024, 'x');
    std::size_t held = 0;
    for (int i = 0; i < 64; ++i) {
        scanner.Feed(piece, links);
        held = std::max(held, scanner.BytesHeld());
    }
    scanner.Feed("|5|" + std::string(kHash) + "|/" + L("after", 1), links);
    scanner.Finish(links);
    EXPECT_LE(held, 2 * (kLimit + piece.size()));
    ASSERT_EQ(links.size(), 1U);
    EXPECT_EQ(links[0].name, "after");
    EXPECT_EQ(scanner.Malformed(), 1U);
}

TEST(Ed2kLinkTest, FormattedLinkParsesBackToTheSameFile) {
    const Ed2kLink links[] = {
        {"Big Buck Bunny.avi", 5, kHash, kAich},  {"Big Buck Bunny.avi", 5, kHash}, {"a|b%c.txt", 7, kHash},
        {"好看的电影720P.mkv", 734003200, kHash}, {"tab\tname", 1, kHash},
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
    EXPECT_EQ(FormatEd2kLink({"Big Buck Bunny.avi", 5, kHash, kAich}),
              "ed2k://|file|Big%20Buck%20Bunny.avi|5|0123456789ABCDEF0123456789ABCDEF|"
              "h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|/");
}

} // namespace
} // namespace qarn
