/*
 * Exercises Base64 in both directions: encoding from strings, raw buffers and UTF-16, and decoding
 * to byte strings, to UTF-16 text and into memory the caller owns. Expected values come from a
 * fixed vector table, from round trips, or from a slow encoder written out in the test itself.
 * Malformed text still yields bytes and no error, so the tests fix the exact length and content it
 * gives. Buffer tests put a marker byte behind the destination to show a write past the promised
 * size.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Vector {
    std::string plain;
    std::string encoded;
};

// RFC 4648, section 10.
const std::vector<Vector> kRfcVectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// Keeps the low byte of each code unit, which loses nothing here because the decoder under test
// gives one unit per byte, 0 to 255.
std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

TEST(Base64, RfcVectorsBothWays) {
    for (const auto& v : kRfcVectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(Base64Encode(v.plain), v.encoded);
        EXPECT_EQ(Base64EncodedLength(v.plain.size()), v.encoded.size());
        EXPECT_EQ(Base64DecodeBytes(v.encoded.data(), v.encoded.size()), v.plain);
        EXPECT_EQ(Narrow(Base64Decode(v.encoded)), v.plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Every tail length (0, 1, 2) and every start offset.
    for (std::size_t start = 0; start < 3; ++start) {
        // Steps of 37 leave remainder 1 when divided by 3, so lengths 0, 37 and 74 end in tails of
        // 0, 1 and 2 bytes, and the cycle repeats up to 222.
        for (std::size_t len = 0; len + start <= all.size(); len += 37) {
            const std::string part = all.substr(start, len);
            const std::string enc = Base64Encode(part);
            EXPECT_EQ(
                enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos);
            EXPECT_EQ(Base64DecodeBytes(enc.data(), enc.size()), part);
        }
    }
    const std::string enc = Base64Encode(all);
    EXPECT_EQ(Base64DecodeBytes(enc.data(), enc.size()), all);
    const std::u16string wide = Base64Decode(enc);
    ASSERT_EQ(wide.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        // Bytes from 128 up must widen without sign extension: 0xFF has to become U+00FF, not
        // U+FFFF.
        EXPECT_EQ(wide[static_cast<std::size_t>(i)], static_cast<char16_t>(i));
    }
}

TEST(Base64, DecodedLengthAndPads) {
    struct Case {
        std::string text;
        std::size_t length;
        std::size_t pads;
    };
    // Whole groups of four give three bytes each and leftover characters are dropped, so QUJDQ
    // gives 3. At most two trailing pads are taken off: ==== is 3 - 2 = 1.
    const std::vector<Case> cases = {
        {"", 0, 0},         {"QUJD", 3, 0},     {"QUI=", 2, 1},     {"QQ==", 1, 2},
        {"QUJDQUI=", 5, 1}, {"QUJDQQ==", 4, 2}, {"QUJD=A==", 4, 2}, // "=" inside counts as 0
        {"QUJ", 0, 0},      {"QUJDQ", 3, 0},    {"====", 1, 2},     // malformed: no error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A value no case expects, so a call that leaves the pad count unset fails even where 0 is
        // right.
        std::size_t pads = 99;
        EXPECT_EQ(Base64DecodedLength(c.text.data(), c.text.size(), pads), c.length);
        EXPECT_EQ(pads, c.pads);
        EXPECT_EQ(Base64DecodeBytes(c.text.data(), c.text.size()).size(), c.length);
    }
}

TEST(Base64, NonAlphabetCharactersCountAsZero) {
    // "-" and "_" (the URL-safe alphabet) and "=" inside a group decode like "A".
    const std::vector<std::pair<std::string, std::string>> same = {
        {"-UJD", "AUJD"},
        {"Q_JD", "QAJD"},
        {"QU=D", "QUAD"},
        {"QUJ~", "QUJA"},
        {"QU\x01"
         "D",
         "QUAD"},
        {"QU\xff"
         "D",
         "QUAD"},
    };
    // The \x01 and \xff literals are split before D because a hex escape takes in every hex digit
    // that follows it.
    for (const auto& [odd, plain] : same) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Base64DecodeBytes(odd.data(), odd.size()), Base64DecodeBytes(plain.data(), plain.size()));
    }
}

TEST(Base64, DecoderStaysInsideItsBuffers) {
    // Exact-size destination with a guard byte after it: nothing past the decoded length is written.
    const std::vector<std::string> inputs = {"A",
                                             "AB",
                                             "ABC",
                                             "AB=",
                                             "=",
                                             "==",
                                             "===",
                                             "QQ===",
                                             "QQ====",
                                             "Zm9vYmFy!",
                                             std::string(4, '\0'),
                                             "z{|}",
                                             "++++////"};
    for (const auto& in : inputs) {
        SCOPED_TRACE(in);
        const std::size_t n = Base64DecodedLength(in.data(), in.size());
        // One byte more than needed holds the guard; it also keeps the vector non-empty when n is
        // 0, as for a single A.
        std::vector<unsigned char> dest(n + 1, 0xAB);
        EXPECT_EQ(Base64DecodeBuffer(in.data(), in.size(), dest.data()), n);
        EXPECT_EQ(dest[n], 0xAB);
    }
}

TEST(Base64, EncoderReadsOnlyItsSource) {
    // Exactly sized heap sources (the sanitizer build catches any read past them) of every length around
    // the encoder's two-group steps, checked against a plain bit-by-bit encoding.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t n = 0; n <= 40; ++n) {
        std::vector<unsigned char> source(n);
        for (std::size_t i = 0; i < n; ++i) {
            source[i] = static_cast<unsigned char>(i * 97 + 13);
        }
        std::string expected;
        for (std::size_t i = 0; i < n; i += 3) {
            const std::size_t k = std::min<std::size_t>(3, n - i);
            std::uint32_t v = 0;
            for (std::size_t j = 0; j < 3; ++j) {
                v = (v << 8) | (j < k ? source[i + j] : 0);
            }
            for (std::size_t j = 0; j < 4; ++j) {
                // k source bytes yield k + 1 characters and the rest is padding. For n = 1 the
                // byte is 13: k is 1, v is 0x0D0000, and the result is D, Q and two pads.
                expected.push_back(j <= k ? alphabet[(v >> (18 - 6 * j)) & 63] : '=');
            }
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(Base64Encode(source.data(), n), expected);
        // The spare last element is a guard; # is outside the Base64 alphabet, so stray output
        // over it shows.
        std::vector<char> dest(Base64EncodedLength(n) + 1, '#');
        EXPECT_EQ(Base64EncodeBuffer(source.data(), n, dest.data()), expected.size());
        EXPECT_EQ(dest.back(), '#');
    }
}

// The form inside a JSON string: the plain encoding with every "/" written \/, for every length around the
// groups and for sources full of the bytes that encode to "/"; nothing written past the room promised.
TEST(Base64, JsonEscapedFormIsThePlainFormWithSlashesEscaped) {
    for (const unsigned char fill : {0x00, 0xFF, 0x3F, 0xFC}) {
        for (std::size_t n = 0; n <= 40; ++n) {
            std::vector<unsigned char> source(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The fill byte opens every group, so 0xFF and 0xFC make its first six bits all
                // ones, which encode to a slash.
                source[i] = i % 3 == 0 ? fill : static_cast<unsigned char>(i * 97 + 13);
            }
            std::string expected;
            for (const char c : Base64Encode(source.data(), n)) {
                if (c == '/') {
                    expected.push_back('\\');
                }
                expected.push_back(c);
            }
            SCOPED_TRACE(std::to_string(fill) + " " + std::to_string(n));
            // The worst case is two characters for each encoded one; the further 2 belong to the
            // room a caller must provide.
            const std::size_t room = 2 * Base64EncodedLength(n) + 2;
            std::vector<char> dest(room + 1, '#');
            const std::size_t written = Base64EncodeJsonEscaped(source.data(), n, dest.data());
            EXPECT_EQ(std::string(dest.data(), written), expected);
            EXPECT_EQ(dest[room], '#');
        }
    }
    // All "/": every character escaped.
    const std::vector<unsigned char> slashes(30, 0xFF);
    std::vector<char> dest(2 * Base64EncodedLength(slashes.size()) + 2);
    // 30 bytes encode to 40 characters, each doubled by its backslash.
    EXPECT_EQ(Base64EncodeJsonEscaped(slashes.data(), slashes.size(), dest.data()), 80u);
}

TEST(Base64, DecodingUtf16TextMatchesBytes) {
    const std::vector<std::u16string> texts = {
        u"", u"Zm9vYmFy", u"Zm9vYg==", u"Zm9=", u"Z\u0141\u4e2dv", u"QU\u0100D", u"abc"};
    for (const auto& t : texts) {
        std::string narrow;
        for (char16_t c : t) {
            // A unit above 255 must decode as zero like other characters outside the alphabet, and
            // NUL has that effect in the byte text.
            narrow.push_back(c < 256 ? static_cast<char>(c) : '\0');
        }
        EXPECT_EQ(Base64DecodeBytes(t.data(), t.size()), Base64DecodeBytes(narrow.data(), narrow.size()));
    }
}

TEST(Base64, Utf16OverloadMatchesBytes) {
    const std::u16string text = u"Nyx.Qarn.Desktop.Search {\"a\":1}";
    const std::string bytes(text.begin(), text.end());
    EXPECT_EQ(Base64Encode(text), Base64Encode(bytes));
}

TEST(Base64, NoLineBreaksInLongOutput) {
    const std::string big(100000, 'x');
    const std::string enc = Base64Encode(big);
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    // 100000 bytes need 33334 groups, 133336 characters; an equal length also rules out inserted
    // characters other than a line feed.
    EXPECT_EQ(enc.size(), Base64EncodedLength(big.size()));
}

} // namespace
