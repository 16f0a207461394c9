/*
 * Checks the pass phrase cipher at its two layers: EncryptString turns text into Base64 of the
 * cipher text, SealText wraps that Base64 in a second one, and DecryptString and UnsealText undo
 * them. Correctness rests on a fixture file made outside this code, then on lengths, round trips
 * and failures. Sealing the same text twice gives the same result, so sealed texts can be compared
 * directly. Damaged input surfaces as EOSError, an empty pass phrase as EAssertionFailed.
 */
#include "AES.h"
#include "Base64.h"
#include "Crypto.h"
#include "Errors.h"
#include "Settings.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qarn;

namespace {

std::u16string Pass() {
    return Settings::BuildDefaults().passphrase;
}

// Widens char by char, so it fits ASCII only; a byte above 127 could be sign-extended.
std::u16string W(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

struct KnownAnswer {
    std::u16string text;
    std::u16string pass;
    std::u16string inner;
    std::u16string sealed;
};

// Made by tests/fixtures/make-sealed-vectors.sh with the openssl command line.
std::vector<KnownAnswer> LoadKnownAnswers() {
    // The macro must be a string literal, since it is joined to the file name at compile time. A
    // file that does not open leaves the loop without rows, which callers catch by asserting that
    // the list is not empty.
    std::ifstream in(QARN_FIXTURES_DIR "/sealed-vectors.tsv");
    std::vector<KnownAnswer> out;
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        // The text column is Base64, so tabs, line breaks and non-ASCII text can sit in one
        // tab-separated line.
        std::string text64, pass, inner, sealed;
        std::getline(ss, text64, '\t');
        std::getline(ss, pass, '\t');
        std::getline(ss, inner, '\t');
        std::getline(ss, sealed, '\t');
        const std::string utf8 = Base64DecodeBytes(text64.data(), text64.size());
        out.push_back({Utf8ToUtf16(utf8), Utf8ToUtf16(pass), W(inner), W(sealed)});
    }
    return out;
}

TEST(Cipher, KnownAnswersFromOpensslCommandLine) {
    const auto answers = LoadKnownAnswers();
    ASSERT_FALSE(answers.empty());
    for (const auto& a : answers) {
        SCOPED_TRACE(Utf16ToUtf8(a.text));
        EXPECT_EQ(EncryptString(a.text, a.pass), a.inner);
        EXPECT_EQ(DecryptString(a.inner, a.pass), a.text);
        EXPECT_EQ(SealText(a.text, a.pass), a.sealed);
        EXPECT_EQ(UnsealText(a.sealed, a.pass), a.text);
    }
}

TEST(Cipher, DefaultPassPhraseIsTheServiceOne) {
    // The build default must match what the service uses; the known answers were made with it.
    const auto answers = LoadKnownAnswers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().pass, Pass());
    EXPECT_EQ(Pass().size(), 20u);
}

TEST(Cipher, LengthTable) {
    struct Row {
        std::size_t n;
        std::size_t cipherBytes;
        std::size_t innerLength;
        std::size_t innerPads;
        std::size_t sealedLength;
        std::size_t sealedPads;
    };
    // Text counts two bytes a character and is padded to the next 16-byte block, with a whole
    // block added when it already fits: 7 characters are 14 bytes and give 16, 8 are 16 and give
    // 32. Those 32 bytes become 44 Base64 characters, and 44 become 60. Empty text stays empty.
    const std::vector<Row> rows = {
        {0, 0, 0, 0, 0, 0},     {1, 16, 24, 2, 32, 0},   {7, 16, 24, 2, 32, 0},
        {8, 32, 44, 1, 60, 1},  {15, 32, 44, 1, 60, 1},  {16, 48, 64, 0, 88, 2},
        {23, 48, 64, 0, 88, 2}, {24, 64, 88, 2, 120, 2}, {31, 64, 88, 2, 120, 2},
    };
    auto trailingPads = [](const std::u16string& s) {
        std::size_t k = 0;
        // The size test stops the scan on an empty string.
        while (k < s.size() && s[s.size() - 1 - k] == u'=') {
            ++k;
        }
        return k;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        const std::u16string text(r.n, u'z');
        const std::u16string inner = EncryptString(text, Pass());
        const std::u16string sealed = SealText(text, Pass());
        EXPECT_EQ(MimeDecodeBytes(inner).size(), r.cipherBytes);
        EXPECT_EQ(inner.size(), r.innerLength);
        EXPECT_EQ(trailingPads(inner), r.innerPads);
        EXPECT_EQ(sealed.size(), r.sealedLength);
        EXPECT_EQ(trailingPads(sealed), r.sealedPads);
        EXPECT_EQ(UnsealText(sealed, Pass()), text);
    }
}

TEST(Cipher, RoundTrips) {
    std::u16string bigJson = u"{\"SearchResult\":[";
    while (bigJson.size() < 200 * 1024) {
        bigJson += u"{\"Title\":\"\\u4e2d\\u6587 file.mkv\",\"ED2K\":\"ed2k:\\/\\/|file|a|1|0123|\\/\"},";
    }
    bigJson += u"{}]}";
    // Spaces must not be trimmed, a NUL must not end the text, and a lone surrogate must come back
    // unchanged.
    const std::vector<std::u16string> texts = {
        u"a",
        u"Nyx.Qarn.Desktop.ClientIni",
        u"好看的电影720P",
        u"\U0001F600 surrogate pair \U0001F3AC",
        u"ends in spaces    ",
        u"        ",
        std::u16string(1, u'\0') + u"nul inside",
        u"\xD800 lone",
        bigJson,
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.size());
        const std::u16string sealed = SealText(t, Pass());
        EXPECT_EQ(
            sealed.find_first_not_of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::u16string::npos);
        EXPECT_EQ(UnsealText(sealed, Pass()), t);
        EXPECT_EQ(SealText(t, Pass()), sealed) << "sealing is deterministic";
    }
}

TEST(Cipher, EmptyTextsTouchNothing) {
    EXPECT_EQ(SealText(u"", Pass()), u"");
    EXPECT_EQ(UnsealText(u"", Pass()), u"");
    EXPECT_EQ(EncryptString(u"", Pass()), u"");
    EXPECT_EQ(DecryptString(u"", Pass()), u"");
}

TEST(Cipher, DamagedOrForeignTextsFailWithBadData) {
    const std::string kBadData = "System Error.  Code: -2146893819.\r\nBad Data.";
    const std::u16string good = SealText(u"Nyx.Qarn.Desktop.Search", Pass());
    std::u16string flipped = good;
    // Swaps in a letter that differs from the one there, so the text is changed whatever it held.
    flipped[10] = flipped[10] == u'A' ? u'B' : u'A';
    // The Base64Encode rows are valid outer layers around bad inner ones: 8 and 12 bytes are not
    // whole 16-byte blocks, and QQ has no full group of four, so it decodes to nothing.
    const std::vector<std::pair<std::string, std::u16string>> bad = {
        {"foreign pass phrase", SealText(u"Nyx.Qarn.Desktop.Search", u"another pass")},
        {"inner decodes to 8 bytes", W(Base64Encode(std::string("QUJDREVGR0g=")))},
        {"inner decodes to 12 bytes", W(Base64Encode(std::string("QUJDREVGR0hJSktM")))},
        {"inner decodes to no bytes", W(Base64Encode(std::string("QQ")))},
        {"last block damaged", good.substr(0, good.size() - 8) + u"AAAAAAAA"},
        {"plain text", u"hello"},
    };
    for (const auto& [what, sealed] : bad) {
        SCOPED_TRACE(what);
        try {
            (void)UnsealText(sealed, Pass());
            ADD_FAILURE() << "no error";
        } catch (const EOSError& e) {
            EXPECT_EQ(std::string(e.what()), kBadData);
            EXPECT_EQ(e.Code(), kNteBadData);
        }
    }
    // A damaged middle block garbles text but may still pad correctly; it must never crash and never
    // give back the original.
    try {
        EXPECT_NE(UnsealText(flipped, Pass()), u"Nyx.Qarn.Desktop.Search");
    } catch (const EOSError& e) {
        EXPECT_EQ(std::string(e.what()), kBadData);
    }
}

TEST(Cipher, EmptyPasswordIsACallersErrorNotAnAbort) {
    for (auto op : {&EncryptString, &DecryptString}) {
        try {
            (void)op(u"text", u"");
            ADD_FAILURE() << "no error";
        } catch (const EAssertionFailed& e) {
            // A match at position 0 is a prefix test; the line number is left out because edits to
            // the source move it.
            EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (AES.cpp, line ", 0), 0u) << e.what();
        }
    }
}

TEST(Cipher, OsErrorMessageForms) {
    // Code 0 drops the message passed in for a fixed text.
    EXPECT_STREQ(EOSError(0, "ignored").what(), "A call to an OS function failed");
    EXPECT_STREQ(EOSError(5, "Access is denied.").what(), "System Error.  Code: 5.\r\nAccess is denied.");
}

} // namespace
