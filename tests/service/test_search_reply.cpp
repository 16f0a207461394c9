// The search reply written from the catalog's hits against the reply record filled hit by hit and written by
// the records' writer: the same JSON text and the same sealed envelope, byte for byte.

#include "SearchReply.h"

#include "Ed2kLink.h"
#include "Envelope.h"
#include "HitFormat.h"
#include "Marshal.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

// Both sides of each sealing comparison and both opening calls take this one phrase, so it has to
// stay shared between them.
constexpr char16_t kPass[] = u"search-reply-test-phrase";

// The reply record as the service filled it before it wrote replies from the hits directly.
TNyxQarnDesktopSearchResponse ReplyRecord(const std::vector<CatalogHit>& hits,
                                          std::u16string_view searchText) {
    TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = std::u16string(searchText);
    // Results go in the order of the hits, because the comparisons are byte for byte and a
    // reordered list would fail them.
    for (const auto& hit : hits) {
        auto info = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        info->ID = Utf8ToUtf16(std::to_string(hit.id));
        info->Title = Utf8ToUtf16(hit.name);
        info->SubTitle = Utf8ToUtf16(ShortTitle(hit.name));
        info->Size = Utf8ToUtf16(FormatSize(hit.size));
        info->EXT = Utf8ToUtf16(FileExtension(hit.name));
        // The link is built from the hit's raw name bytes and only then converted to UTF-16 as a
        // whole, so stray bytes in a name reach the link formatter unconverted.
        info->ED2K = Utf8ToUtf16(FormatEd2kLink(Ed2kLink{hit.name, hit.size, hit.hash, hit.aich}));
        reply.SearchResult.push_back(std::move(info));
    }
    return reply;
}

// The defaults give an ordinary hit with an empty aich; a test passes size or aich only when that
// value matters to it.
CatalogHit Hit(std::int64_t id, std::string name, std::uint64_t size = 734217830, std::string aich = {}) {
    return CatalogHit{id, std::move(name), size, "0123456789ABCDEF0123456789ABCDEF", std::move(aich)};
}

TEST(SearchReply, JsonTextIsTheRecordsWritersText) {
    struct Case {
        const char* what;
        std::string name;
    };
    // A hex escape swallows every hex digit after it, so text following one must start with some
    // other character, such as the space in "\xb1 720P". The stray-run title has 58 letters and
    // one three-byte character, 59 characters in all, so a cut at 60 lands among the four 0x80
    // bytes.
    const std::vector<Case> cases = {
        {"plain", "Big.Buck.Bunny.2008.1080p.x264.mkv"},
        {"Chinese", "\xe5\xa5\xbd\xe7\x9c\x8b\xe7\x9a\x84\xe7\x94\xb5\xe5\xbd\xb1 720P.mkv"},
        {"escapes", "Sintel \"quoted\" back\\slash a/b.avi"},
        {"control characters", std::string("tab\there\nnew\x01\x1f\x7f line.txt")},
        {"percent and bar", "100% | pure.iso"},
        {"beyond the BMP", "clap \xf0\x9f\x8e\xac and \xf0\x9f\x98\x80.mp4"},
        {"stray bytes", "bad \x80 and \xff bytes.bin"},
        {"cut short at the end", "ends in \xe4\xb8"},
        {"encoded surrogate", "sur\xed\xa0\x80rogate.txt"},
        {"long title cut at 60 characters",
         "\xe7\xba\xa2\xe6\xa5\xbc\xe6\xa2\xa6 " + std::string(70, 'x') + " \xe7\xac\xac.mkv"},
        {"long title cut inside a stray byte run", std::string(58, 'y') + "\xe4\xb8\xad\x80\x80\x80\x80.avi"},
        {"no extension, dots and underscores", "some_file.name.without.a.long_extension_here"},
        {"empty name", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three hits put each name through a list with separators, along with a negative id, an id
        // too large for 32 bits, sizes of 1 and 2^50, and a link both with and without an aich.
        const std::vector<CatalogHit> hits = {Hit(7, c.name),
                                              Hit(-3, c.name, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
                                              Hit(9000000000LL, c.name, 1ULL << 50)};
        std::string written;
        AppendSearchReplyJson(written, hits, u"key \u4e2d/\"");
        EXPECT_EQ(written, NarrowBytes(ToJsonText(ReplyRecord(hits, u"key \u4e2d/\""))));
    }
    std::string none;
    AppendSearchReplyJson(none, {}, u"");
    // The literal pins the field order and shows that empty fields are still written. It would
    // also catch a change that altered both writers in the same way.
    EXPECT_EQ(none, R"({"Result":0,"ResultMessage":"","SearchResult":[],"SearchString":""})");
    EXPECT_EQ(none, NarrowBytes(ToJsonText(ReplyRecord({}, u""))));
}

TEST(SearchReply, SealedEnvelopeIsTheOldEnvelopeAndOpens) {
    const std::optional<OpenedRequest> request =
        OpenRequestEnvelope(SealRequestEnvelope(kFnSearch, u"{}", kPass), kPass);
    // The loop dereferences the request, so the test must stop here if the envelope did not open.
    ASSERT_TRUE(request.has_value());
    for (const std::size_t count : {0, 1, 17, 1000}) {
        SCOPED_TRACE(count);
        std::vector<CatalogHit> hits;
        for (std::size_t i = 0; i < count; ++i) {
            hits.push_back(Hit(static_cast<std::int64_t>(i),
                               "\xe7\x94\xb5\xe5\xbd\xb1 No." + std::to_string(i) + " 1080p/BluRay.mkv",
                               1000 + i));
        }
        const TNyxQarnDesktopSearchResponse record = ReplyRecord(hits, u"\u7535\u5f71");
        const std::string sealed = SealSearchReply(*request, u"\u7535\u5f71", hits, kPass);
        // Equality holds only while sealing the same text for the same request and phrase gives
        // the same bytes; a fresh random value per reply would break this check and the next.
        EXPECT_EQ(sealed, SealReplyEnvelope(*request, ToJsonText(record), kPass));
        // A second reply on the same thread reuses the buffer and does not carry anything over.
        EXPECT_EQ(SealSearchReply(*request, u"\u7535\u5f71", hits, kPass), sealed);

        const OpenedEnvelope opened = OpenReplyEnvelope(sealed, kPass);
        EXPECT_EQ(opened.functionName, kFnSearch);
        const auto back = FromJsonText<TNyxQarnDesktopSearchResponse>(opened.body);
        ASSERT_TRUE(back.has_value());
        // A fatal check, since the back() calls below rely on the parsed list being as long as the
        // record's.
        ASSERT_EQ(back->SearchResult.size(), count);
        // With a count of 0 both lists are empty, and back() on an empty vector is undefined.
        if (count > 0) {
            EXPECT_EQ(back->SearchResult.back()->Title, record.SearchResult.back()->Title);
            EXPECT_EQ(back->SearchResult.back()->ED2K, record.SearchResult.back()->ED2K);
        }
    }
}

} // namespace
} // namespace qarn
