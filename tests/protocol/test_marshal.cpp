/*
 * Pins down how records become JSON text and how JSON text becomes records again. Writing is
 * compared byte for byte with fixed texts, because member order, escapes and number forms all
 * count. Reading has three outcomes, a record, no record or EMarshallingError, and a record that
 * was read is mostly checked by writing it back, which shows its fields. Two references back up
 * the tables: a plain reader over a parsed document tree, fed with random documents, and the
 * parser-driven reader, fed with damaged ones. One fixture changes the process-wide locale and
 * restores it.
 */
#include "../support/Subprocess.h"

#include "Marshal.h"
#include "TextConv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <locale>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qarn {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Writing

TNyxQarnDesktopSearchRequest SearchFor(std::u16string keyword) {
    // Just the keyword is set; the expected texts below rely on the other members defaulting to
    // false and empty.
    TNyxQarnDesktopSearchRequest r;
    r.SearchString = std::move(keyword);
    return r;
}

TNyxQarnDesktopCheckUpdateRequest CheckUpdate(double version) {
    TNyxQarnDesktopCheckUpdateRequest r;
    r.NowVersion = version;
    return r;
}

// The shared members do not come first in each record: SearchString is written before
// NeedAccessToken and AccessToken, NowVersion after them. Whole-text comparison catches a change
// in that order, which a comparison of parsed values would miss.
TEST(MarshalWrite, TheClientsRequestTextsByteForByte) {
    EXPECT_EQ(ToJsonText(TNyxQarnDesktopClientIniRequest{}),
              u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}");
    EXPECT_EQ(ToJsonText(CheckUpdate(1.0)),
              u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":1}");
    EXPECT_EQ(ToJsonText(SearchFor(u"a/b \u4e2d")),
              u"{\"SearchString\":\"a\\/b \\u4e2d\",\"NeedAccessToken\":false,\"AccessToken\":\"\"}");
}

// One row of the writing table. The record is built and written inside a function object, so rows
// of different record types share one array and the work runs under the row's trace.
struct WriteCase {
    const char* name;
    std::function<std::u16string()> write;
    std::u16string expected;
};

// Pastes the argument in as it stands, so callers pass the keyword in its escaped form, without
// the quotes around it.
std::u16string Keyword(std::u16string escaped) {
    return u"{\"SearchString\":\"" + escaped + u"\",\"NeedAccessToken\":false,\"AccessToken\":\"\"}";
}

std::u16string Version(std::u16string number) {
    return u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":" + number + u"}";
}

TEST(MarshalWrite, Table) {
    // All units from 32 to 127 but the three that need a backslash. U+007F is included: the writer
    // leaves it as it is, and escapes begin again at U+0080.
    const std::u16string printable = [] {
        std::u16string s;
        for (char16_t c = 32; c <= 127; ++c) {
            if (c != u'"' && c != u'\\' && c != u'/') {
                s.push_back(c);
            }
        }
        return s;
    }();
    // Rules the rows fix: units below 32 and from 128 up are escaped, with the short form where
    // JSON has one and four lower-case hex digits otherwise, and a slash gets a backslash too.
    // Doubles carry 15 significant digits, so 123456789012345678 ends as 1.23456789012346e+17, and
    // a whole number loses its fraction, 1.0 becoming 1. The control character row gives its
    // length, 3, because the text starts with NUL and would otherwise be empty.
    const WriteCase cases[] = {
        {"quote, backslash, slash", [] { return ToJsonText(SearchFor(u"say \"a\\b/c\"")); },
         Keyword(u"say \\\"a\\\\b\\/c\\\"")},
        {"tab", [] { return ToJsonText(SearchFor(u"a\tb")); }, Keyword(u"a\\tb")},
        {"other short escapes", [] { return ToJsonText(SearchFor(u"\b\f\n\r")); }, Keyword(u"\\b\\f\\n\\r")},
        {"U+007F unchanged", [] { return ToJsonText(SearchFor(u"\u007f")); }, Keyword(u"\u007f")},
        {"printable ASCII unchanged", [&] { return ToJsonText(SearchFor(printable)); }, Keyword(printable)},
        {"U+00E9", [] { return ToJsonText(SearchFor(u"caf\u00e9")); }, Keyword(u"caf\\u00e9")},
        {"controls without a short form",
         [] { return ToJsonText(SearchFor(std::u16string(u"\0\x01\x1f", 3))); },
         Keyword(u"\\u0000\\u0001\\u001f")},
        {"128..255 and beyond, lower-case hex",
         [] { return ToJsonText(SearchFor(u"\u0080\u00ff\u0100\uabcd\uffff")); },
         Keyword(u"\\u0080\\u00ff\\u0100\\uabcd\\uffff")},
        {"outside the basic plane: both surrogates escaped",
         [] { return ToJsonText(SearchFor(u"\U0001F600")); }, Keyword(u"\\ud83d\\ude00")},
        {"unpaired surrogates escaped one by one",
         [] {
             return ToJsonText(SearchFor(std::u16string{char16_t(0xDC00), u'x', char16_t(0xD800)}));
         },
         Keyword(u"\\udc00x\\ud800")},
        {"empty keyword", [] { return ToJsonText(SearchFor(u"")); }, Keyword(u"")},
        {"NowVersion 1.0", [] { return ToJsonText(CheckUpdate(1.0)); }, Version(u"1")},
        {"NowVersion 1.5", [] { return ToJsonText(CheckUpdate(1.5)); }, Version(u"1.5")},
        {"NowVersion 0", [] { return ToJsonText(CheckUpdate(0.0)); }, Version(u"0")},
        {"NowVersion -2.25", [] { return ToJsonText(CheckUpdate(-2.25)); }, Version(u"-2.25")},
        {"NowVersion 0.1", [] { return ToJsonText(CheckUpdate(0.1)); }, Version(u"0.1")},
        {"NowVersion 1/3: 15 significant digits", [] { return ToJsonText(CheckUpdate(1.0 / 3.0)); },
         Version(u"0.333333333333333")},
        {"NowVersion large", [] { return ToJsonText(CheckUpdate(123456789012345678.0)); },
         Version(u"1.23456789012346e+17")},
        {"NowVersion 1e300", [] { return ToJsonText(CheckUpdate(1e300)); }, Version(u"1e+300")},
        {"NowVersion NaN is written null",
         [] { return ToJsonText(CheckUpdate(std::numeric_limits<double>::quiet_NaN())); }, Version(u"null")},
        {"envelope: body first, slashes escaped",
         [] {
             // Assignment order has no effect on the text: FunctionName is set first here but
             // BodyString is written first.
             TRequestObject e;
             e.FunctionName = u"Zm9v";
             e.BodyString = u"ab/c+d==";
             return ToJsonText(e);
         },
         u"{\"BodyString\":\"ab\\/c+d==\",\"FunctionName\":\"Zm9v\"}"},
        {"reply envelope in declaration order",
         [] {
             TResponseObject e;
             e.FunctionName = u"f";
             e.BodyString = u"b";
             return ToJsonText(e);
         },
         u"{\"FunctionName\":\"f\",\"BodyString\":\"b\"}"},
        {"check-update reply",
         [] {
             TNyxQarnDesktopCheckUpdateResponse r;
             // The lowest 32-bit value has no positive counterpart, so writing it by negating
             // first would overflow.
             r.Result = std::numeric_limits<std::int32_t>::min();
             r.ResultMessage = u"ok";
             r.NeedUpdate = true;
             r.DownloadURL = u"http://h/x";
             return ToJsonText(r);
         },
         u"{\"Result\":-2147483648,\"ResultMessage\":\"ok\",\"NeedUpdate\":true,\"DownloadURL\":\"http:\\/\\/"
         u"h\\/x\"}"},
        {"start-up reply: string arrays",
         [] {
             TNyxQarnDesktopClientIniResponse r;
             // AVList is left alone to show that an empty list is written as [] and not as null or
             // left out.
             r.Hotwords = {u"a", u""};
             r.MovieList = {u"\u4e2d"};
             return ToJsonText(r);
         },
         u"{\"Result\":0,\"ResultMessage\":\"\",\"Hotwords\":[\"a\",\"\"],\"AVList\":[],\"MovieList\":["
         u"\"\\u4e2d\"]}"},
        {"search reply: hits as objects, an absent hit as null",
         [] {
             TNyxQarnDesktopSearchResponse r;
             r.Result = 1;
             auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
             hit->ID = u"7";
             hit->Title = u"T";
             hit->Size = u"1 MB";
             hit->EXT = u"avi";
             hit->ED2K = u"ed2k://|file|T.avi|1|ABC|/";
             hit->SubTitle = u"t";
             // The null pointer keeps its place in the list as null, so positions of hits survive
             // a round trip.
             r.SearchResult = {hit, nullptr};
             r.SearchString = u"k";
             return ToJsonText(r);
         },
         u"{\"Result\":1,\"ResultMessage\":\"\",\"SearchResult\":[{\"ID\":\"7\",\"Title\":\"T\",\"Size\":\"1 "
         u"MB\","
         u"\"EXT\":\"avi\",\"ED2K\":\"ed2k:\\/\\/|file|T.avi|1|ABC|\\/\",\"SubTitle\":\"t\"},null],"
         u"\"SearchString\":\"k\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf16ToUtf8(c.write()), Utf16ToUtf8(c.expected));
    }
}

TEST(MarshalWrite, OutputIsAsciiOnly) {
    std::u16string all;
    // The counter is 32 bits wide because a char16_t could not reach 0x10000: it would wrap to 0
    // and the loop would not end.
    for (char32_t c = 0; c < 0x10000; ++c) {
        all.push_back(static_cast<char16_t>(c));
    }
    const std::u16string text = ToJsonText(SearchFor(all));
    for (char16_t c : text) {
        ASSERT_GE(c, 32);
        ASSERT_LE(c, 127);
    }
    // And the reader brings every code unit back, except the lone surrogates the parser refuses; pairs
    // are checked in the reading table.
    std::u16string noSurrogates;
    for (char16_t c : all) {
        // The ascending run has a high surrogate followed by a low one at a single spot, 0xDBFF
        // and 0xDC00, so the others are unpaired and must be left out before reading back.
        if (c < 0xD800 || c > 0xDFFF) {
            noSurrogates.push_back(c);
        }
    }
    const auto back = FromJsonText<TNyxQarnDesktopSearchRequest>(ToJsonText(SearchFor(noSurrogates)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->SearchString, noSurrogates);
}

// Long plain runs are checked several code units at a time. A unit that needs an escape must be found at
// every place in such a run: each one is written as it is when it stands alone.
TEST(MarshalWrite, EscapesAreFoundAtEveryPlaceInALongRun) {
    // The marker needs no escape, so finding it in the written text gives the place where the
    // keyword begins.
    const std::u16string marker = u"@@@";
    const std::u16string plain = ToJsonText(SearchFor(marker));
    const std::size_t at = plain.find(marker);
    ASSERT_NE(at, std::u16string::npos);
    // Units on both sides of each limit: 0x1F and space, 0x7E to 0x80, 0xFF and 0x100, along with
    // the characters that take a backslash and a lone surrogate.
    const char16_t units[] = {0x00, 0x0A, 0x1F, u' ',  u'"',   u'\\',  u'/',  0x7E,
                              0x7F, 0x80, 0xFF, 0x100, 0x2028, 0xD800, 0xFFFF};
    const std::u16string filler = u"abcdefghijklmnopqrst";
    for (const char16_t unit : units) {
        const std::u16string alone = ToJsonText(SearchFor(std::u16string(1, unit)));
        // The frame around the keyword has the length of plain less the three marker units, so
        // what alone has beyond it is the escape. For a line feed plain is 63 units and alone 62,
        // so the escape has 62 - 60 = 2.
        const std::u16string escaped = alone.substr(at, alone.size() - (plain.size() - marker.size()));
        // Twelve places in a 20-unit run move the unit through the first eight units and on into
        // the next.
        for (std::size_t place = 0; place < 12; ++place) {
            SCOPED_TRACE("unit " + std::to_string(unit) + " at " + std::to_string(place));
            std::u16string text = filler;
            text[place] = unit;
            std::u16string expected = plain;
            expected.replace(at, marker.size(), filler.substr(0, place) + escaped + filler.substr(place + 1));
            EXPECT_EQ(Utf16ToUtf8(ToJsonText(SearchFor(text))), Utf16ToUtf8(expected));
        }
    }
}

// The byte writer from UTF-8 gives what the records' writer gives for the text as Utf8ToUtf16 reads it: every
// escape, code points beyond the BMP as two escaped surrogates, and bytes that are not UTF-8 as U+FFFD or,
// cut short at the end, ending the text. Each case also at every place inside a run of plain text, where
// the writer checks eight bytes at a time.
TEST(MarshalWrite, Utf8StringsAsTheRecordsWriterWritesThem) {
    struct Case {
        const char* what;
        std::string utf8;
        std::string expected; // the JSON string; empty: only compared with the records' writer
    };
    // What bad UTF-8 turns into is fixed here. A lead byte without its continuation is replaced
    // alone, so the z after E4 stays; F4 90 80 80 is above U+10FFFF and becomes one U+FFFD for all
    // four bytes. C0 AF is read as its value 0x2F, a slash, and is then escaped like one. ED A0 80
    // gives the unit 0xD800, written as an escape.
    const std::vector<Case> cases = {
        {"empty", "", "\"\""},
        {"plain", "Big Buck Bunny 1080p.mkv", "\"Big Buck Bunny 1080p.mkv\""},
        {"short escapes", "a\"b\\c/d\b\f\n\r\t", R"("a\"b\\c\/d\b\f\n\r\t")"},
        {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"DEL stays", "\x7f", "\"\x7f\""},
        {"two-byte", "caf\xc3\xa9", R"("caf\u00e9")"},
        {"Chinese", "\xe7\x94\xb5\xe5\xbd\xb1", R"("\u7535\u5f71")"},
        {"beyond the BMP", "\xf0\x9f\x8e\xac!", R"("\ud83c\udfac!")"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        {"U+2028", "\xe2\x80\xa8", R"("\u2028")"},
        {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"stray lead byte", "a\xffz", R"("a\ufffdz")"},
        {"lead without continuation", "a\xe4z12", R"("a\ufffdz12")"},
        {"sequence cut short by the end ends the text", "ab\xe4\xb8", R"("ab\ufffd")"},
        {"four-byte lead cut short", "ab\xf0\x9f", R"("ab\ufffd")"},
        {"overlong slash", "\xc0\xaf", R"("\/")"},
        {"overlong A", "\xc1\x81", R"("A")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\ud800")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80x", R"("\ufffdx")"},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", ""},
        {"mixed", "\xe7\x94\xb5 a/b \"q\" \xf0\x9f\x8e\xac \x01 \xff end", ""},
    };
    // The reference path: bytes to UTF-16, through the record writer, and back to bytes, which
    // loses nothing because that writer puts out ASCII.
    const auto viaRecords = [](std::string_view utf8) {
        return NarrowBytes(ToJsonText(SearchFor(Utf8ToUtf16(utf8))));
    };
    const std::string plain = viaRecords("@@@");
    // This is the position of the opening quote, so the five characters from here are the whole
    // JSON string, quotes included.
    const std::size_t at = plain.find("\"@@@\"");
    ASSERT_NE(at, std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string written;
        AppendJsonStringUtf8(written, c.utf8);
        if (!c.expected.empty()) {
            EXPECT_EQ(written, c.expected);
        }
        std::string inRecord = plain;
        inRecord.replace(at, 5, written);
        EXPECT_EQ(inRecord, viaRecords(c.utf8));
        // The run has 17 letters, so place 17 appends the case at the end; at the others a
        // sequence that was cut short is followed by letters, and the expected text is worked out
        // anew for each place.
        for (std::size_t place = 0; place <= 17; place += 1) {
            SCOPED_TRACE("at " + std::to_string(place));
            const std::string text = std::string("abcdefghijklmnopq").insert(place, c.utf8);
            std::string longer = "x"; // appends to what is there
            AppendJsonStringUtf8(longer, text);
            std::string expected = "x" + viaRecords(text).substr(at);
            // Cuts off what follows the closing quote. plain has 63 characters with the opening
            // quote at 16, so 63 - 16 - 5 = 42 characters of later members go, and the leading x
            // is kept.
            expected.resize(expected.size() - (plain.size() - at - 5));
            EXPECT_EQ(longer, expected);
        }
    }
}

// The UTF-16 text in a byte string: the records' writer's string, narrowed.
TEST(MarshalWrite, TextStringsInAByteText) {
    for (const std::u16string& text :
         {std::u16string(), std::u16string(u"plain"), std::u16string(u"\u4e2d/\"\\\t"),
          std::u16string(u"\xd800 lone"), std::u16string(u"\U0001F3AC")}) {
        std::string written = "[";
        AppendJsonStringText(written, text);
        TNyxQarnDesktopCheckUpdateResponse r;
        r.DownloadURL = text;
        const std::string record = NarrowBytes(ToJsonText(r));
        // The member name with its quotes and colon is 14 characters long, so this is where the
        // value starts.
        const std::size_t at = record.find("\"DownloadURL\":") + 14;
        // DownloadURL is the last member, so leaving out one more character, the closing brace,
        // ends the slice at the string's closing quote.
        EXPECT_EQ(written, "[" + record.substr(at, record.size() - at - 1));
    }
}

// A decimal-comma locale, both for C++ streams (a numpunct facet) and, where the system can provide one,
// for the C library (setlocale), which is what printf and strtod consult.
class CommaNumpunct final : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three digits: an integer sent through a C++ stream would show it, 2500 becoming
    // 2.500.
    std::string do_grouping() const override { return "\3"; }
};

// Puts the whole process under a decimal-comma locale for one test and takes it back afterwards.
// The C++ and the C locale are separate settings, so both are saved; the C one may be impossible
// to get, in which case cLocale_ stays false and the test goes on with the C++ one.
class MarshalCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // The locale object owns the facet and deletes it. A locale combined from parts like this
        // has no name, so installing it does not touch the C locale, which is set separately
        // below.
        savedCpp_ = std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
        // Asking with a null name changes nothing. The answer is copied because later setlocale
        // calls may overwrite the buffer it points to.
        savedC_ = std::setlocale(LC_ALL, nullptr);
        cLocale_ = TryCommaCLocale();
    }
    void TearDown() override {
        // The saved locales come back before the folder goes, so no locale from that folder is in
        // use when its TempDir is destroyed.
        std::setlocale(LC_ALL, savedC_.c_str());
        std::locale::global(savedCpp_);
        if (locales_) {
            unsetenv("LOCPATH");
            locales_.reset();
        }
    }

    // de_DE.UTF-8 if installed; else compiled with localedef into a temporary folder (LOCPATH).
    bool TryCommaCLocale() {
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
            return true;
        }
        // localedef compiles from this source definition; without it there is nothing to build
        // from.
        if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
            return false;
        }
        locales_.emplace("qarn-locale");
        try {
            // The output folder carries the locale's name, because setlocale looks below LOCPATH
            // for a folder called that.
            const auto made = test::RunProcess(
                {"localedef", "-i", "de_DE", "-f", "UTF-8", (*locales_ / "de_DE.UTF-8").string()});
            if (made.exitCode != 0) {
                return false;
            }
        } catch (const std::system_error&) {
            return false; // no localedef
        }
        // Must come before the setlocale call, which reads LOCPATH to find the compiled locale.
        setenv("LOCPATH", locales_->Path().c_str(), 1);
        return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }

    std::locale savedCpp_;
    std::string savedC_;
    std::optional<test::TempDir> locales_;
    bool cLocale_ = false;
};

TEST_F(MarshalCommaLocale, DoublesKeepTheDecimalPoint) {
    // The locale really is a comma locale, or the checks below would prove nothing.
    EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), ',');
    // Reports rather than fails: on a machine without the locale the C++ half of the check still
    // counts.
    if (cLocale_) {
        EXPECT_EQ(*std::localeconv()->decimal_point, ',');
    } else {
        std::printf("note: no decimal-comma C locale available; only the C++ locale was switched\n");
    }

    // A writer that goes through printf or a stream without fixing the locale would give 1,5 here,
    // which is not a JSON number.
    EXPECT_EQ(ToJsonText(CheckUpdate(1.5)), Version(u"1.5"));
    EXPECT_EQ(ToJsonText(CheckUpdate(1.0)), Version(u"1"));

    // Reading: a fraction read into a string field is written with "."; a Double field gets its value.
    const auto reply = FromJsonText<TNyxQarnDesktopCheckUpdateResponse>(
        "{\"Result\":3,\"ResultMessage\":1.5,\"NeedUpdate\":false,\"DownloadURL\":2.5e3}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ResultMessage, u"1.5");
    EXPECT_EQ(reply->DownloadURL, u"2500");
    const auto request =
        FromJsonText<TNyxQarnDesktopCheckUpdateRequest>("{\"NeedAccessToken\":true,\"NowVersion\":1.25}");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->NowVersion, 1.25);
}

// ---------------------------------------------------------------------------------------------------------
// Reading

enum class Rec { Envelope, ClientIni, Search, CheckUpdate, SearchRequest, CheckUpdateRequest };
// NoRecord is an empty optional, for text that is absent, null or not JSON; Fails is
// EMarshallingError, for JSON that does not fit the record.
enum class Outcome { Record, NoRecord, Fails };
// GoogleTest finds this overload by argument lookup and prints the name in failure messages in
// place of the bare enum value.
void PrintTo(Outcome o, std::ostream* os) {
    *os << (o == Outcome::Record ? "Record" : o == Outcome::NoRecord ? "NoRecord" : "Fails");
}

// Reads `text` as record `rec`; on success `written` is the record written back, which shows every field.
template <class R, class Text> Outcome ReadAs(Text text, std::u16string& written) {
    // Just EMarshallingError is turned into an outcome; another exception leaves the function and
    // fails the test. written is untouched unless a record was read.
    try {
        const std::optional<R> r = FromJsonText<R>(text);
        if (!r) {
            return Outcome::NoRecord;
        }
        written = ToJsonText(*r);
        return Outcome::Record;
    } catch (const EMarshallingError& e) {
        EXPECT_STREQ(e.what(), "Marshalling error");
        return Outcome::Fails;
    }
}

template <class Text> Outcome Read(Rec rec, Text text, std::u16string& written) {
    // Turns the run-time choice of a table row into the template argument ReadAs needs.
    switch (rec) {
    case Rec::Envelope:
        return ReadAs<TResponseObject>(text, written);
    case Rec::ClientIni:
        return ReadAs<TNyxQarnDesktopClientIniResponse>(text, written);
    case Rec::Search:
        return ReadAs<TNyxQarnDesktopSearchResponse>(text, written);
    case Rec::CheckUpdate:
        return ReadAs<TNyxQarnDesktopCheckUpdateResponse>(text, written);
    case Rec::SearchRequest:
        return ReadAs<TNyxQarnDesktopSearchRequest>(text, written);
    case Rec::CheckUpdateRequest:
        return ReadAs<TNyxQarnDesktopCheckUpdateRequest>(text, written);
    }
    return Outcome::Fails;
}

struct ReadCase {
    const char* name;
    Rec rec;
    std::string text; // UTF-8
    Outcome outcome;
    std::string written{}; // Record: the record written back
    bool utf8Only = false; // the case is about UTF-8 bytes and has no UTF-16 counterpart
};

// Check-update reply written back with the given members.
std::string Upd(const std::string& result, const std::string& needUpdate, const std::string& msg = "",
                const std::string& url = "") {
    // result and needUpdate are raw JSON, quotes included if they need any; msg and url go between
    // quotes and must already be escaped as the writer does it.
    return "{\"Result\":" + result + ",\"ResultMessage\":\"" + msg + "\",\"NeedUpdate\":" + needUpdate +
           ",\"DownloadURL\":\"" + url + "\"}";
}
std::string Ini(const std::string& hotwords) {
    return "{\"Result\":0,\"ResultMessage\":\"\",\"Hotwords\":" + hotwords +
           ",\"AVList\":[],\"MovieList\":[]}";
}
std::string Srch(const std::string& hits, const std::string& keyword = "") {
    return "{\"Result\":0,\"ResultMessage\":\"\",\"SearchResult\":" + hits + ",\"SearchString\":\"" +
           keyword + "\"}";
}
std::string Hit(const std::string& id, const std::string& title = "") {
    return "{\"ID\":\"" + id + "\",\"Title\":\"" + title +
           "\",\"Size\":\"\",\"EXT\":\"\",\"ED2K\":\"\",\"SubTitle\":\"\"}";
}

// Reads to a record with nothing but defaults, and serves as a well-formed value for the rows that
// add text before or after it.
const std::string kUpd = R"({"Result":0,"ResultMessage":"","NeedUpdate":false,"DownloadURL":""})";
std::string UpdWith(const std::string& members) {
    return "{" + members + "}";
}

// How the rows treat a value that is missing or null: an Integer or Boolean makes the reading
// fail, a string becomes empty and an array has no elements. A single value in place of an array
// counts as an array of one. Text that does not parse gives NoRecord even if a member before the
// break would have failed, so a failure cannot be reported until the whole value has been read.
TEST(MarshalRead, Table) {
    // Integers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 gives
    // -2147483648. Numbers written with a fraction or exponent are refused for Integer and
    // Boolean, even 0.0. A string is opened once and read as JSON, so "7" in quotes gives 7, but a
    // string holding a quoted string fails. With duplicate members the last decides, whether it
    // mends the record or spoils it.
    const ReadCase cases[] = {
        // Check-update reply and the Integer / Boolean rows.
        {"full check-update reply", Rec::CheckUpdate,
         R"({"Result":5,"ResultMessage":"m","NeedUpdate":true,"DownloadURL":"http:\/\/x\/y"})",
         Outcome::Record, Upd("5", "true", "m", "http:\\/\\/x\\/y")},
        {"all four fields zero/empty", Rec::CheckUpdate, kUpd, Outcome::Record, Upd("0", "false")},
        {"Result missing", Rec::CheckUpdate, R"({"ResultMessage":"","NeedUpdate":false,"DownloadURL":""})",
         Outcome::Fails},
        {"Result null", Rec::CheckUpdate, UpdWith(R"("Result":null,"NeedUpdate":false)"), Outcome::Fails},
        {"Result 0.0", Rec::CheckUpdate, UpdWith(R"("Result":0.0,"NeedUpdate":false)"), Outcome::Fails},
        {"Result 1e2", Rec::CheckUpdate, UpdWith(R"("Result":1e2,"NeedUpdate":false)"), Outcome::Fails},
        {"Result \"7\"", Rec::CheckUpdate, UpdWith(R"("Result":"7","NeedUpdate":false)"), Outcome::Record,
         Upd("7", "false")},
        {"Result \" -7 \"", Rec::CheckUpdate, UpdWith(R"("Result":" -7 ","NeedUpdate":false)"),
         Outcome::Record, Upd("-7", "false")},
        {"Result \"true\"", Rec::CheckUpdate, UpdWith(R"("Result":"true","NeedUpdate":false)"),
         Outcome::Record, Upd("1", "false")},
        {"Result \"7.5\"", Rec::CheckUpdate, UpdWith(R"("Result":"7.5","NeedUpdate":false)"), Outcome::Fails},
        {"Result \"null\"", Rec::CheckUpdate, UpdWith(R"("Result":"null","NeedUpdate":false)"),
         Outcome::Fails},
        {"Result \"\"", Rec::CheckUpdate, UpdWith(R"("Result":"","NeedUpdate":false)"), Outcome::Fails},
        {"Result \"x\"", Rec::CheckUpdate, UpdWith(R"("Result":"x","NeedUpdate":false)"), Outcome::Fails},
        {"Result a string holding a JSON string", Rec::CheckUpdate,
         UpdWith(R"("Result":"\"7\"","NeedUpdate":false)"), Outcome::Fails},
        {"Result \"[7]\"", Rec::CheckUpdate, UpdWith(R"("Result":"[7]","NeedUpdate":false)"), Outcome::Fails},
        {"Result true", Rec::CheckUpdate, UpdWith(R"("Result":true,"NeedUpdate":false)"), Outcome::Record,
         Upd("1", "false")},
        {"Result false", Rec::CheckUpdate, UpdWith(R"("Result":false,"NeedUpdate":false)"), Outcome::Record,
         Upd("0", "false")},
        {"Result -1", Rec::CheckUpdate, UpdWith(R"("Result":-1,"NeedUpdate":false)"), Outcome::Record,
         Upd("-1", "false")},
        {"Result 2^32+1 keeps the low 32 bits", Rec::CheckUpdate,
         UpdWith(R"("Result":4294967297,"NeedUpdate":false)"), Outcome::Record, Upd("1", "false")},
        {"Result 2^31", Rec::CheckUpdate, UpdWith(R"("Result":2147483648,"NeedUpdate":false)"),
         Outcome::Record, Upd("-2147483648", "false")},
        {"Result 2^64-1 (unsigned)", Rec::CheckUpdate,
         UpdWith(R"("Result":18446744073709551615,"NeedUpdate":false)"), Outcome::Record, Upd("-1", "false")},
        {"Result beyond 64 bits", Rec::CheckUpdate,
         UpdWith(R"("Result":99999999999999999999,"NeedUpdate":false)"), Outcome::Record,
         Upd("1661992959", "false")},
        {"Result beyond 64 bits, negative", Rec::CheckUpdate,
         UpdWith(R"("Result":-99999999999999999999,"NeedUpdate":false)"), Outcome::Record,
         Upd("-1661992959", "false")},
        {"Result \"4294967298\"", Rec::CheckUpdate, UpdWith(R"("Result":"4294967298","NeedUpdate":false)"),
         Outcome::Record, Upd("2", "false")},
        {"Result array", Rec::CheckUpdate, UpdWith(R"("Result":[1],"NeedUpdate":false)"), Outcome::Fails},
        {"Result object", Rec::CheckUpdate, UpdWith(R"("Result":{},"NeedUpdate":false)"), Outcome::Fails},
        {"NeedUpdate 2", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":2)"), Outcome::Record,
         Upd("0", "true")},
        {"NeedUpdate 0", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":0)"), Outcome::Record,
         Upd("0", "false")},
        {"NeedUpdate \"false\"", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":"false")"),
         Outcome::Record, Upd("0", "false")},
        {"NeedUpdate \"true\"", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":"true")"),
         Outcome::Record, Upd("0", "true")},
        {"NeedUpdate \"3\"", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":"3")"), Outcome::Record,
         Upd("0", "true")},
        {"NeedUpdate \"yes\"", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":"yes")"), Outcome::Fails},
        {"NeedUpdate missing", Rec::CheckUpdate, UpdWith(R"("Result":0)"), Outcome::Fails},
        {"NeedUpdate null", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":null)"), Outcome::Fails},
        {"NeedUpdate 1.0", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":1.0)"), Outcome::Fails},
        {"NeedUpdate beyond 64 bits", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":100000000000000000000)"), Outcome::Record, Upd("0", "true")},
        {"NeedUpdate []", Rec::CheckUpdate, UpdWith(R"("Result":0,"NeedUpdate":[])"), Outcome::Fails},
        // The string row.
        {"strings from Boolean, integers and fractions", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":true,"DownloadURL":-12)"), Outcome::Record,
         Upd("0", "false", "true", "-12")},
        {"string from 1.0 and from 0.1+exponent", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":1.0,"DownloadURL":1E-1)"), Outcome::Record,
         Upd("0", "false", "1", "0.1")},
        {"string from a long fraction: 15 digits", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":0.12345678901234567)"), Outcome::Record,
         Upd("0", "false", "0.123456789012346")},
        {"string from an integer beyond 64 bits", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":123456789012345678901234)"),
         Outcome::Record, Upd("0", "false", "123456789012345678901234")},
        {"string null is empty", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":null)"), Outcome::Record,
         Upd("0", "false")},
        {"string from array fails", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":["a"])"), Outcome::Fails},
        {"string from object fails", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"DownloadURL":{"a":1})"), Outcome::Fails},
        {"escapes decoded, pair and BMP", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":"\u4E2D\ud83d\ude00\t\"\\\/\u00e9")"),
         Outcome::Record, Upd("0", "false", "\\u4e2d\\ud83d\\ude00\\t\\\"\\\\\\/\\u00e9")},
        {"raw UTF-8 in a string", Rec::CheckUpdate,
         UpdWith("\"Result\":0,\"NeedUpdate\":false,\"ResultMessage\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\""),
         Outcome::Record, Upd("0", "false", "\\u4e2d\\ud83d\\ude00")},
        // Names, unknown members, duplicates, trailing text.
        {"lower-case result does not fill Result", Rec::CheckUpdate,
         R"({"result":0,"ResultMessage":"","NeedUpdate":false,"DownloadURL":""})", Outcome::Fails},
        {"unknown members ignored, nested ones too", Rec::CheckUpdate,
         R"({"X":1,"Y":{"Result":"bad","Z":[[{}]]},"Result":0,"NeedUpdate":false,"W":[1,{"a":null}]})",
         Outcome::Record, Upd("0", "false")},
        {"text after the closing brace ignored", Rec::CheckUpdate, kUpd + "}]garbage{\"", Outcome::Record,
         Upd("0", "false")},
        {"text after the value with white space", Rec::CheckUpdate,
         " \n\t" + kUpd + "\r\n{\"Result\":", Outcome::Record, Upd("0", "false")},
        {"a member given twice counts once, the last", Rec::CheckUpdate,
         UpdWith(R"("Result":[],"NeedUpdate":false,"Result":3)"), Outcome::Record, Upd("3", "false")},
        {"a good member overwritten by a bad one", Rec::CheckUpdate,
         UpdWith(R"("Result":3,"NeedUpdate":false,"Result":{})"), Outcome::Fails},
        // Top level.
        {"empty text", Rec::Envelope, "", Outcome::NoRecord},
        {"white space only", Rec::Envelope, "  \n", Outcome::NoRecord},
        {"null", Rec::Envelope, "null", Outcome::NoRecord},
        {"null and more", Rec::Envelope, "null {\"FunctionName\":\"x\"}", Outcome::NoRecord},
        {"not JSON", Rec::Envelope, "<html>502</html>", Outcome::NoRecord},
        {"truncated object", Rec::Envelope, R"({"FunctionName":"x")", Outcome::NoRecord},
        {"truncated after a member that would fail", Rec::CheckUpdate, R"({"Result":[1],"NeedUpdate":)",
         Outcome::NoRecord},
        {"nul", Rec::Envelope, "nul", Outcome::NoRecord},
        {"number overflowing a double does not parse", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":1e400)"), Outcome::NoRecord},
        {"unpaired surrogate escape does not parse", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":"\ud800")"), Outcome::NoRecord},
        {"reversed surrogate pair does not parse", Rec::CheckUpdate,
         UpdWith(R"("Result":0,"NeedUpdate":false,"ResultMessage":"\ude00\ud83d")"), Outcome::NoRecord},
        {"invalid UTF-8 does not parse", Rec::CheckUpdate,
         UpdWith("\"Result\":0,\"NeedUpdate\":false,\"ResultMessage\":\"\xff\""), Outcome::NoRecord, "",
         true},
        {"comments are not JSON", Rec::Envelope, R"({/*c*/"FunctionName":"x"})", Outcome::NoRecord},
        {"top-level array fails", Rec::Envelope, R"([{"FunctionName":"x"}])", Outcome::Fails},
        {"top-level string fails", Rec::Envelope, R"("x")", Outcome::Fails},
        {"top-level number fails", Rec::Envelope, "5", Outcome::Fails},
        {"top-level Boolean fails", Rec::Envelope, "true", Outcome::Fails},
        {"envelope", Rec::Envelope, R"({"BodyString":"a\/b+=","FunctionName":"Zm9v"})", Outcome::Record,
         R"({"FunctionName":"Zm9v","BodyString":"a\/b+="})"},
        {"empty object: envelope strings empty", Rec::Envelope, "{}", Outcome::Record,
         R"({"FunctionName":"","BodyString":""})"},
        // String arrays.
        {"Hotwords missing", Rec::ClientIni, R"({"Result":0})", Outcome::Record, Ini("[]")},
        {"Hotwords null", Rec::ClientIni, R"({"Result":0,"Hotwords":null})", Outcome::Record, Ini("[]")},
        {"Hotwords \"x\"", Rec::ClientIni, R"({"Result":0,"Hotwords":"x"})", Outcome::Record,
         Ini(R"(["x"])")},
        {"Hotwords 5", Rec::ClientIni, R"({"Result":0,"Hotwords":5})", Outcome::Record, Ini(R"(["5"])")},
        {"Hotwords elements by the string row", Rec::ClientIni,
         R"({"Result":0,"Hotwords":[null,"a",1,true,1.50,"\u4e2d"]})", Outcome::Record,
         Ini(R"(["","a","1","true","1.5","\u4e2d"])")},
        {"Hotwords [{}]", Rec::ClientIni, R"({"Result":0,"Hotwords":[{}]})", Outcome::Fails},
        {"Hotwords [[\"x\"]]", Rec::ClientIni, R"({"Result":0,"Hotwords":[["x"]]})", Outcome::Fails},
        {"Hotwords {}", Rec::ClientIni, R"({"Result":0,"Hotwords":{}})", Outcome::Fails},
        {"all three lists", Rec::ClientIni,
         R"({"Result":0,"Hotwords":["h"],"AVList":["a","b"],"MovieList":"m","ResultMessage":"ok"})",
         Outcome::Record,
         R"({"Result":0,"ResultMessage":"ok","Hotwords":["h"],"AVList":["a","b"],"MovieList":["m"]})"},
        // Hits.
        {"SearchResult a single object", Rec::Search, R"({"Result":0,"SearchResult":{"ID":"1"}})",
         Outcome::Record, Srch("[" + Hit("1") + "]")},
        {"SearchResult [null]", Rec::Search, R"({"Result":0,"SearchResult":[null]})", Outcome::Record,
         Srch("[null]")},
        {"SearchResult null", Rec::Search, R"({"Result":0,"SearchResult":null})", Outcome::Record,
         Srch("[]")},
        {"SearchResult missing", Rec::Search, R"({"Result":0,"SearchString":"k"})", Outcome::Record,
         Srch("[]", "k")},
        {"hits in order, null between, members by the string row", Rec::Search,
         R"({"Result":0,"SearchResult":[{"ID":1,"Title":"a","Other":[1]},null,{"Title":"b","ID":true}],"SearchString":"k"})",
         Outcome::Record, Srch("[" + Hit("1", "a") + ",null," + Hit("true", "b") + "]", "k")},
        {"hit member names are case-sensitive", Rec::Search, R"({"Result":0,"SearchResult":[{"id":"1"}]})",
         Outcome::Record, Srch("[" + Hit("") + "]")},
        {"SearchResult true", Rec::Search, R"({"Result":0,"SearchResult":true})", Outcome::Fails},
        {"SearchResult \"x\"", Rec::Search, R"({"Result":0,"SearchResult":"x"})", Outcome::Fails},
        {"SearchResult [1]", Rec::Search, R"({"Result":0,"SearchResult":[{},1]})", Outcome::Fails},
        {"SearchResult [[]]", Rec::Search, R"({"Result":0,"SearchResult":[[]]})", Outcome::Fails},
        {"a hit member that is an array", Rec::Search, R"({"Result":0,"SearchResult":[{"Title":[]}]})",
         Outcome::Fails},
        {"a hit member that is an object", Rec::Search, R"({"Result":0,"SearchResult":{"ED2K":{}}})",
         Outcome::Fails},
        {"search reply without Result", Rec::Search, R"({"SearchResult":[]})", Outcome::Fails},
        // Requests, read by the service.
        {"search request", Rec::SearchRequest,
         R"({"SearchString":"a\/b \u4e2d","NeedAccessToken":false,"AccessToken":""})", Outcome::Record,
         R"({"SearchString":"a\/b \u4e2d","NeedAccessToken":false,"AccessToken":""})"},
        {"request without NeedAccessToken fails", Rec::SearchRequest, R"({"SearchString":"x"})",
         Outcome::Fails},
        {"NowVersion 1", Rec::CheckUpdateRequest, R"({"NeedAccessToken":false,"NowVersion":1})",
         Outcome::Record, R"({"NeedAccessToken":false,"AccessToken":"","NowVersion":1})"},
        {"NowVersion \"1.5\"", Rec::CheckUpdateRequest, R"({"NeedAccessToken":false,"NowVersion":"1.5"})",
         Outcome::Record, R"({"NeedAccessToken":false,"AccessToken":"","NowVersion":1.5})"},
        {"NowVersion missing", Rec::CheckUpdateRequest, R"({"NeedAccessToken":false})", Outcome::Fails},
        {"NowVersion true", Rec::CheckUpdateRequest, R"({"NeedAccessToken":false,"NowVersion":true})",
         Outcome::Fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string written;
        const Outcome got = Read(c.rec, std::string_view(c.text), written);
        EXPECT_EQ(got, c.outcome);
        // written is compared just when both sides say Record; after a wrong outcome it would add
        // a second, misleading failure.
        if (got == Outcome::Record && c.outcome == Outcome::Record) {
            EXPECT_EQ(Utf16ToUtf8(written), c.written);
        }
        // Converting these bytes to UTF-16 would replace the bad ones with U+FFFD and give text
        // that parses.
        if (c.utf8Only) {
            continue;
        }
        // The same text as UTF-16 must read the same.
        SCOPED_TRACE("as UTF-16");
        std::u16string written16;
        // The converted string is a temporary, but it lives until the end of this statement, after
        // Read has returned.
        const Outcome got16 = Read(c.rec, std::u16string_view(Utf8ToUtf16(c.text)), written16);
        EXPECT_EQ(got16, c.outcome);
        EXPECT_EQ(written16, written);
    }
}

TEST(MarshalRead, WireTextIsOneCodeUnitPerByte) {
    // A reply as it comes off the wire: each byte widened to one code unit. A byte above 127 inside a
    // string is that code unit; an unpaired surrogate in UTF-16 text does not parse.
    const std::u16string wire = u"{\"FunctionName\":\"caf\u00e9\",\"BodyString\":\"\\u00e9\"}";
    // The first value has the unit U+00E9 itself, the second its escape; both must give the same
    // character.
    const auto e = FromJsonText<TResponseObject>(wire);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->FunctionName, u"caf\u00e9");
    EXPECT_EQ(e->BodyString, u"\u00e9");

    std::u16string lone = u"{\"FunctionName\":\"x\"}";
    // Index 17 is just behind the opening quote: the brace is 0, the quoted name 1 to 14, the
    // colon 15 and the quote 16.
    lone.insert(lone.begin() + 17, char16_t(0xD800));
    EXPECT_FALSE(FromJsonText<TResponseObject>(lone).has_value());
}

// A caller that keeps other work going while a long reply is read is called back every few hundred hits,
// gets the same record as without, and can end the reading by throwing.
TEST(MarshalRead, ProgressIsReportedWhileALongReplyIsRead) {
    TNyxQarnDesktopSearchResponse r;
    r.SearchString = u"long";
    // With a call per 256 hits, 1000 hits pass 256, 512 and 768, which makes three calls and one
    // more after the conversion.
    for (int i = 0; i < 1000; ++i) {
        auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        hit->ID = Utf8ToUtf16(std::to_string(i));
        hit->Title = u"\u4e2d\u6587 " + hit->ID;
        r.SearchResult.push_back(hit);
    }
    const std::u16string text = ToJsonText(r);

    int calls = 0;
    // Captures the counter by reference, so resetting calls to 0 makes the same function usable
    // for the next reading.
    const ReadProgress count = [&calls] { ++calls; };
    const auto withProgress = FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(text), count);
    ASSERT_TRUE(withProgress.has_value());
    EXPECT_GE(calls, 4) << "once after the conversion and once per 256 hits";
    // The upper limit leaves room for a finer step, down to one call per 100 hits.
    EXPECT_LE(calls, 1 + 1000 / 100) << "not once per hit";
    ASSERT_EQ(withProgress->SearchResult.size(), 1000u);
    EXPECT_EQ(ToJsonText(*withProgress), text);

    // A short reply: at most the one call after the conversion.
    TNyxQarnDesktopSearchResponse one;
    one.SearchResult.assign(r.SearchResult.begin(), r.SearchResult.begin() + 3);
    calls = 0;
    ASSERT_TRUE(FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(ToJsonText(one)), count));
    EXPECT_LE(calls, 1);

    // No function: read as without.
    const auto without =
        FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(text), ReadProgress());
    // An empty std::function throws when called, so the reader has to check for one first.
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->SearchResult.size(), 1000u);

    // What the caller throws ends the reading and comes back out.
    calls = 0;
    const ReadProgress stop = [&calls] {
        // The first call comes after the conversion, so throwing at the second stops in the middle
        // of the hits.
        if (++calls == 2)
            throw std::runtime_error("stop reading");
    };
    try {
        (void)FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(text), stop);
        FAIL() << "the caller's exception was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop reading");
    }
    EXPECT_EQ(calls, 2);
}

TEST(MarshalRead, RepliesRoundTripThroughTheWriter) {
    TNyxQarnDesktopSearchResponse r;
    r.Result = -5;
    r.ResultMessage = u"m\u00e9\U0001F600";
    r.SearchString = u"\"k\\/\n";
    for (int i = 0; i < 3; ++i) {
        auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        hit->ID = std::u16string(1, char16_t(u'0' + i));
        hit->Title = u"\u4e2d\u6587 " + hit->ID;
        hit->ED2K = u"ed2k://|file|" + hit->ID + u"|1|A|/";
        r.SearchResult.push_back(hit);
    }
    r.SearchResult.push_back(nullptr);
    const auto back = FromJsonText<TNyxQarnDesktopSearchResponse>(ToJsonText(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Result, r.Result);
    EXPECT_EQ(back->ResultMessage, r.ResultMessage);
    EXPECT_EQ(back->SearchString, r.SearchString);
    ASSERT_EQ(back->SearchResult.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back->SearchResult[i]->Title, r.SearchResult[i]->Title);
        EXPECT_EQ(back->SearchResult[i]->ED2K, r.SearchResult[i]->ED2K);
        EXPECT_NE(back->SearchResult[i], r.SearchResult[i]); // fresh hits
    }
    EXPECT_EQ(back->SearchResult[3], nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// The streaming reader against a plain one: parse to a document tree, then convert field by field. Random
// documents (nesting, duplicates, every kind in every place) must read the same both ways.

using Json = nlohmann::json;

// Plain form of the Integer rule. again allows one look inside a string: "7" is parsed and read a
// second time with again false, so a string within a string is refused. Numbers beyond 64 bits are
// floats to this parser and fail here, though the real reader takes their low bits, so documents
// for this function must stay within 64 bits.
bool RefInteger(const Json& v, std::int32_t& out, bool again = true) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_number_integer()) { // signed or unsigned
        // Through unsigned types the cut to 32 bits is modular: -1 becomes 0xFFFFFFFF and then -1
        // again, 4294967297 becomes 1.
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(
            v.is_number_unsigned() ? v.get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(v.get<std::int64_t>())));
        return true;
    }
    if (v.is_string() && again) {
        // The last argument turns exceptions off; text that is not JSON comes back as a discarded
        // value.
        const Json inner = Json::parse(v.get<std::string>(), nullptr, false);
        return !inner.is_discarded() && (inner.is_boolean() || inner.is_number_integer()) &&
               RefInteger(inner, out, false);
    }
    return false;
}

bool RefBoolean(const Json& v, bool& out) {
    std::int32_t i = 0;
    // Integers are judged in full width before RefInteger can cut them: 4294967296 has 32 zero low
    // bits but counts as true.
    if (v.is_number_integer()) {
        out = v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
        return true;
    }
    // Serves here as the test of whether the value is acceptable; its 32-bit result is used just
    // for true and false at the end.
    if (!RefInteger(v, i)) {
        return false;
    }
    // A string is parsed again for the same reason, so that its number is compared with zero in
    // full width. The call above has already made sure that it holds a Boolean or an integer.
    if (v.is_string()) {
        const Json inner = Json::parse(v.get<std::string>(), nullptr, false);
        out = inner.is_boolean() ? inner.get<bool>()
                                 : (inner.is_number_unsigned() ? inner.get<std::uint64_t>() != 0
                                                               : inner.get<std::int64_t>() != 0);
        return true;
    }
    out = i != 0;
    return true;
}

bool RefString(const Json& v, std::u16string& out) {
    if (v.is_null()) {
        out.clear();
    } else if (v.is_boolean()) {
        out = v.get<bool>() ? u"true" : u"false";
    } else if (v.is_number_unsigned()) {
        // Asked before the signed test, because is_number_integer is true for unsigned numbers as
        // well, and a value above 2^63 - 1 would come out negative there.
        out = Utf8ToUtf16(std::to_string(v.get<std::uint64_t>()));
    } else if (v.is_number_integer()) {
        out = Utf8ToUtf16(std::to_string(v.get<std::int64_t>()));
    } else if (v.is_number_float()) {
        // Uses FormatJsonDouble from the code under test, so this comparison does not check the
        // digits; the tables with fixed texts do.
        out = Utf8ToUtf16(FormatJsonDouble(v.get<double>()));
    } else if (v.is_string()) {
        out = Utf8ToUtf16(v.get<std::string>());
    } else {
        return false;
    }
    return true;
}

bool RefHit(const Json& v, SearchHit& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_object()) {
        return false;
    }
    out = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
    // The field table drives the loop, so a member added to it is covered without a change here,
    // provided it is a string.
    for (const FieldDesc& f : RecordFields<TNyxQarnDesktopSearchResultInfo>::fields) {
        const auto it = v.find(std::string(f.name));
        // A missing member is treated as null, which RefString turns into an empty string.
        if (!RefString(it == v.end() ? Json() : *it, f.Of<std::u16string>(out.get()))) {
            return false;
        }
    }
    return true;
}

// Null gives an empty list, but a null inside an array is an element and goes to readOne. A value
// that is not an array is read as a list of one, so a lone object becomes one hit with RefHit and
// fails with RefString.
template <class Element, class ReadOne>
bool RefArray(const Json& v, std::vector<Element>& out, ReadOne readOne) {
    out.clear();
    if (v.is_null()) {
        return true;
    }
    // A named object, so the loop below can refer to it; both arms of the conditional are then
    // lvalues of the same type and no array is copied.
    const Json one = Json::array({v});
    for (const Json& e : v.is_array() ? v : one) {
        out.emplace_back();
        if (!readOne(e, out.back())) {
            return false;
        }
    }
    return true;
}

// Outcome of the plain reader; on Record, `written` is the record written back.
template <class R> Outcome RefRead(const std::string& text, std::u16string& written) {
    // Unlike the reader under test, this parse refuses text after the first value. The two agree
    // because RandomDoc writes a single object and nothing behind it.
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || doc.is_null()) {
        return Outcome::NoRecord;
    }
    if (!doc.is_object()) {
        return Outcome::Fails;
    }
    R record;
    // Fields are looked up by exact name, and the tree has kept the last of any duplicates, which
    // is the rule the table sets.
    for (const FieldDesc& f : RecordFields<R>::fields) {
        const auto it = doc.find(std::string(f.name));
        const Json v = it == doc.end() ? Json() : *it;
        bool ok = false;
        switch (f.kind) {
        case FieldKind::String:
            ok = RefString(v, f.Of<std::u16string>(&record));
            break;
        case FieldKind::Integer:
            ok = RefInteger(v, f.Of<std::int32_t>(&record));
            break;
        case FieldKind::Boolean:
            ok = RefBoolean(v, f.Of<bool>(&record));
            break;
        case FieldKind::Double:
            // A record with a Double therefore fails here in any case, so CompareWithPlainReader
            // fits the reply records and not the check-update request.
            ok = false; // no reply has one
            break;
        case FieldKind::StringArray:
            ok = RefArray(v, f.Of<std::vector<std::u16string>>(&record), RefString);
            break;
        case FieldKind::HitArray:
            ok = RefArray(v, f.Of<std::vector<SearchHit>>(&record), RefHit);
            break;
        }
        if (!ok) {
            return Outcome::Fails;
        }
    }
    written = ToJsonText(record);
    return Outcome::Record;
}

// Makes JSON objects that parse but often do not fit a record. Most names come from the replies
// and the values are picked without regard to the name, so a value of one kind can turn up in a
// field of another. A fixed seed repeats the same sequence, which lets a failure be run again.
class RandomDoc {
public:
    explicit RandomDoc(unsigned seed) : rng_(seed) {}

    std::string Object(int depth) {
        std::string s = "{";
        // Zero to five members; names are drawn with repetition, so duplicates occur.
        const int n = Pick(6);
        for (int i = 0; i < n; ++i) {
            if (i) {
                s += ",";
            }
            s += "\"" + std::string(kNames[Pick(std::size(kNames))]) + "\":" + Value(depth);
        }
        return s + "}";
    }

private:
    // result and X match no field: one tests that case counts, the other is an unknown member. ID,
    // Title and ED2K also land at the top level, where they are unknown.
    static constexpr const char* kNames[] = {
        "Result",       "ResultMessage", "NeedUpdate", "DownloadURL", "Hotwords", "AVList", "MovieList",
        "SearchResult", "SearchString",  "ID",         "Title",       "ED2K",     "result", "X"};
    // The numbers reach the limits of 64 bits, unsigned and signed, and stop there, because
    // RefInteger refuses larger ones that the real reader accepts. Strings holding numbers,
    // Booleans, null, a list or another string feed the rule that a string is opened once.
    static constexpr const char* kScalars[] = {"null",
                                               "true",
                                               "false",
                                               "0",
                                               "1",
                                               "-1",
                                               "2",
                                               "4294967297",
                                               "18446744073709551615",
                                               "-9223372036854775808",
                                               "0.0",
                                               "1.5",
                                               "1e2",
                                               "-0.25",
                                               "\"\"",
                                               "\"x\"",
                                               "\"7\"",
                                               "\"-3\"",
                                               "\"true\"",
                                               "\"false\"",
                                               "\"1.5\"",
                                               "\"null\"",
                                               "\"[1]\"",
                                               "\"{}\"",
                                               "\"\\\"7\\\"\"",
                                               "\"a\\/b \\u4e2d\\ud83d\\ude00\"",
                                               "\"4294967298\""};

    // Gives 0 to n - 1; n must not be 0. Plain modulo keeps to the generator's defined sequence,
    // where a standard distribution may differ between libraries.
    int Pick(std::size_t n) { return static_cast<int>(rng_() % n); }

    std::string Value(int depth) {
        // Of ten values, on average, one is an object and two are arrays; the rest are scalars.
        // From depth 3 on only scalars are made, which ends the recursion.
        const int k = Pick(10);
        if (depth < 3 && k == 0) {
            return Object(depth + 1);
        }
        if (depth < 3 && k <= 2) {
            std::string s = "[";
            const int n = Pick(4);
            for (int i = 0; i < n; ++i) {
                // About one element in three is made an object outright, so that lists of hits are
                // common enough to test.
                s += (i ? "," : "") + (Pick(3) == 0 ? Object(depth + 1) : Value(depth + 1));
            }
            return s + "]";
        }
        return kScalars[Pick(std::size(kScalars))];
    }

    std::mt19937 rng_;
};

// Outcomes are compared first, and the written records when both have one. An ASSERT leaves this
// function but not the calling test, which goes on with the next record type.
template <class R> void CompareWithPlainReader(const std::string& text) {
    std::u16string streamed;
    std::u16string plain;
    const Outcome a = ReadAs<R>(std::string_view(text), streamed);
    const Outcome b = RefRead<R>(text, plain);
    ASSERT_EQ(a, b) << text;
    if (a == Outcome::Record) {
        ASSERT_EQ(Utf16ToUtf8(streamed), Utf16ToUtf8(plain)) << text;
    }
}

TEST(MarshalRead, AgreesWithAPlainReaderOnRandomDocuments) {
    RandomDoc gen(20261215);
    int records = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = gen.Object(0);
        SCOPED_TRACE(text);
        CompareWithPlainReader<TNyxQarnDesktopSearchResponse>(text);
        CompareWithPlainReader<TNyxQarnDesktopClientIniResponse>(text);
        CompareWithPlainReader<TNyxQarnDesktopCheckUpdateResponse>(text);
        std::u16string w;
        // Counts how many of the 3000 texts gave a start-up record; a missing or unfit Result is
        // enough to make one fail.
        records += ReadAs<TNyxQarnDesktopClientIniResponse>(std::string_view(text), w) == Outcome::Record;
    }
    // The generator must reach both outcomes for the comparison to mean anything.
    EXPECT_GT(records, 100);
    EXPECT_LT(records, 2900);
}

} // namespace
} // namespace qarn

namespace qarn {
namespace {

// The reader takes most texts directly and leaves the rest to the JSON parser's events; either way the
// record (or its absence, or the failure) must be the parser's. Documents of the generator above are
// damaged in the ways the direct reader must notice: cut anywhere, a byte replaced, odd bytes and escapes
// put in, deep nesting, numbers beyond 64 bits and beyond double's range, a byte-order mark, text after the
// first value. Each text is read as UTF-8 and as wire UTF-16 (one unit per byte).
template <class R> void CompareWithParser(const std::string& text) {
    // The reference result. An outcome is kept for each of the three ways FromJsonTextByParser can
    // end, so that refusing a text also has to match.
    const auto byParser = [&text](std::u16string& written) {
        try {
            const std::optional<R> r = FromJsonTextByParser<R>(text);
            if (!r) {
                return Outcome::NoRecord;
            }
            written = ToJsonText(*r);
            return Outcome::Record;
        } catch (const EMarshallingError&) {
            return Outcome::Fails;
        }
    };
    std::u16string expected;
    const Outcome want = byParser(expected);
    std::u16string got;
    ASSERT_EQ(ReadAs<R>(std::string_view(text), got), want) << text;
    if (want == Outcome::Record) {
        ASSERT_EQ(got, expected) << text;
    }
    // The wire form: each byte one code unit. The parser reads it as the UTF-8 of those units.
    const std::u16string wide = WidenBytes(text);
    // This expectation is worked out afresh and not taken from above, because widening can change
    // the outcome: the byte FF is not valid UTF-8, but as the unit U+00FF it is an ordinary
    // character in a string.
    std::u16string expectedWide;
    Outcome wantWide = Outcome::NoRecord;
    try {
        const std::optional<R> r = FromJsonTextByParser<R>(Utf16ToUtf8(wide));
        if (r) {
            expectedWide = ToJsonText(*r);
            wantWide = Outcome::Record;
        }
    } catch (const EMarshallingError&) {
        wantWide = Outcome::Fails;
    }
    std::u16string gotWide;
    ASSERT_EQ(ReadAs<R>(std::u16string_view(wide), gotWide), wantWide) << text;
    if (wantWide == Outcome::Record) {
        ASSERT_EQ(gotWide, expectedWide) << text;
    }
}

TEST(MarshalRead, DirectReadingAgreesWithTheParserOnDamagedDocuments) {
    // Each piece is put where a direct reader could go wrong: half escapes and unpaired
    // surrogates, raw control bytes, overlong and cut-off UTF-8, stray structure, malformed or
    // oversized numbers, cut-off literals and a byte-order mark. The NUL piece gives its length,
    // since a literal read up to its first NUL would be empty.
    const std::vector<std::string> pieces = {"\"",
                                             "\\",
                                             "\\u",
                                             "\\ud800",
                                             "\\udc00",
                                             "\\ud800\\u0041",
                                             "\\ud83d\\ude00",
                                             "\\x",
                                             "\x01",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xc0\xaf",
                                             "\xed\xa0\x80",
                                             "\xf4\x90\x80\x80",
                                             "\xe4\xb8",
                                             "\xff",
                                             " ",
                                             "\t\r\n",
                                             ",",
                                             ":",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             "-",
                                             "01",
                                             "1e400",
                                             "-1e-400",
                                             "1.",
                                             ".5",
                                             "1e",
                                             "123456789012345678901234567890",
                                             "-99999999999999999999",
                                             "\xef\xbb\xbf",
                                             "tru",
                                             "nul",
                                             "\"\\u004Ee\"",
                                             std::string("\0", 1)};
    // Damage is drawn from a generator of its own, so the documents do not change when the damage
    // steps do.
    RandomDoc gen(424242);
    std::mt19937 rng(7);
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int i = 0; i < 2500; ++i) {
        std::string text = gen.Object(0);
        switch (i % 5) {
        case 0:
            // The new length runs from 0 to the full size, so the empty text and the whole one can
            // both occur.
            text.resize(pick(text.size() + 1));
            break;
        case 1:
            // A generated object has at least its two braces, so the divisor in pick is not 0. The
            // new byte can have any value, the old one included.
            text[pick(text.size())] = static_cast<char>(rng());
            break;
        case 2:
            // One more than the size, so a piece can also go behind the closing brace, where text
            // is ignored.
            text.insert(pick(text.size() + 1), pieces[pick(pieces.size())]);
            break;
        case 3:
            text.insert(pick(text.size() + 1), pieces[pick(pieces.size())]);
            // The second piece can land beside or inside the first, which gives combinations the
            // list does not have.
            text.insert(pick(text.size() + 1), pieces[pick(pieces.size())]);
            break;
        default:
            break; // undamaged
        }
        SCOPED_TRACE(i);
        CompareWithParser<TNyxQarnDesktopSearchResponse>(text);
        CompareWithParser<TNyxQarnDesktopClientIniResponse>(text);
        CompareWithParser<TNyxQarnDesktopCheckUpdateResponse>(text);
        // Generated documents lack NeedAccessToken, so here this request fails or gives no record;
        // the texts below supply the members that let its Double be read.
        CompareWithParser<TNyxQarnDesktopCheckUpdateRequest>(text);
    }
    // Texts of their own: nesting far deeper than any reply, a mark before the value, what follows it.
    const std::vector<std::string> texts = {
        R"({"Result":0,"X":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
        R"({"Result":0,"X":)" + std::string(5000, '[') + "}",
        "\xef\xbb\xbf{\"Result\":0}",
        R"({"Result":0} trailing "unclosed)",
        R"({"Result":0}{"Result":1})",
        R"({"Result":1e400,"NowVersion":1e400,"NeedAccessToken":true})",
        R"({"Result":"1e400","NowVersion":"-1e-400","NeedAccessToken":"1"})",
        R"({"Result":123456789012345678901234567890,"ResultMessage":-123456789012345678901234567890})",
        "  \n\t null",
        "",
        "7",
        "\"text\"",
    };
    // 5000 open brackets would take a reader that calls itself for each level 5000 calls deep, and
    // must give the parser's result whether they are closed or not. The 1e400 rows set a number
    // beyond a double's range against the same digits inside a string.
    for (const std::string& text : texts) {
        // Shortens the trace, since the first two texts are thousands of characters long.
        SCOPED_TRACE(text.substr(0, 80));
        CompareWithParser<TNyxQarnDesktopSearchResponse>(text);
        CompareWithParser<TNyxQarnDesktopCheckUpdateRequest>(text);
    }
}

} // namespace
} // namespace qarn
