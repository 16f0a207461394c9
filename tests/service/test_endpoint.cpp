/*
 * Exercises an Endpoint in process, handing sealed request bodies straight to HandleRestRequest
 * instead of sending them over HTTP. The fixture gives every test its own catalog in a temporary
 * directory, opened through a pool that the test's endpoints share. Its helpers carry a request
 * through the whole path: the record becomes JSON, the JSON is sealed with the test phrase, and
 * the outcome is checked and unsealed back into a typed record. Tests about refusals bypass the
 * helpers and look at status, rejection and raw reply themselves. A search needs the endpoint to
 * be ready, and a later import needs a wait until the endpoint has caught up. The last tests check
 * the formatting and keyword functions without an endpoint.
 */
#include "EmbeddedCatalogStore.h"
#include "Endpoint.h"
#include "HitFormat.h"
#include "Keywords.h"
#include "QueryLog.h"
#include "ServiceTestSupport.h"

#include "Crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include <sqlite3.h>

namespace qarn {
namespace {

using test::HashFor;
using test::ReadReply;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The endpoint and the test must seal with the same phrase, or the envelope fields would not
// unseal and the request would get a 400.
constexpr char16_t kPass[] = u"endpoint-test-phrase";

// The cast matters where char is signed: a byte from 0x80 up would then be negative and pass the
// comparison.
bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Members are destroyed in reverse order, so pool_ goes before dir_, the directory that holds its
// database. Endpoints are locals of the test bodies and are gone before either.
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fill(dir_ / "c.db");
        pool_ = std::make_unique<CatalogPool>(dir_ / "c.db");
    }

    // Static, and given the path, so that a test can also fill a catalog outside the fixture's
    // directory. The local Catalog is destroyed on return, before a pool opens the file. It adds
    // 24 links, 20 of them named "Spring part", and several tests depend on these counts.
    static void Fill(const std::filesystem::path& file) {
        Catalog catalog(file);
        catalog.BeginImport();
        catalog.AddLink({"好看的电影720P.mkv", 734217830, HashFor(1)});
        catalog.AddLink({"Big.Buck.Bunny.2008.1080p.x264.mkv", 928, HashFor(2)});
        catalog.AddLink({"Sintel \"quoted\" édition", 1073741824, HashFor(3)});
        // The only link with a fourth field, the AICH hash, which must come back in the ED2K link
        // as "|h=...|".
        catalog.AddLink({"紅樓夢 第一回.mp3", 4096, HashFor(4), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"});
        for (int i = 0; i < 20; ++i) {
            // Hash numbers 100 to 119 stay clear of 1 to 4 above, so no link here is a duplicate
            // of another by hash.
            catalog.AddLink({"Spring part " + std::to_string(i) + ".mkv",
                             static_cast<std::uint64_t>(1000 + i), HashFor(100 + i)});
        }
        catalog.CommitImport();
    }

    // The store is built from config first, because the next statement moves config into the
    // endpoint. Calling this twice in a test gives two endpoints with their own settings over one
    // pool.
    Endpoint MakeEndpoint(ServiceConfig config = {}) {
        auto store = std::make_unique<EmbeddedCatalogStore>(*pool_, config);
        return Endpoint(std::move(store), std::move(config), kPass);
    }

    // Sends one request and returns the reply as an R. It suits only requests that are answered
    // with status 200, and that includes error replies, so callers check Result themselves. The
    // reply is opened twice: once to check the raw JSON text, once by ReadReply to build the
    // record.
    template <typename R>
    R Call(Endpoint& endpoint, std::u16string_view function, std::u16string_view json,
           std::string_view client = "127.0.0.1") {
        const RestOutcome outcome =
            endpoint.HandleRestRequest(SealRequestEnvelope(function, json, kPass), client);
        EXPECT_EQ(outcome.status, 200) << outcome.Body();
        EXPECT_TRUE(IsAscii(outcome.Body()));
        // The unsealed reply is strict JSON in ASCII.
        const auto opened = OpenReplyEnvelope(outcome.Body(), kPass);
        const std::string json8 = Utf16ToUtf8(opened.body);
        EXPECT_TRUE(IsAscii(json8)) << json8;
        EXPECT_TRUE(nlohmann::json::accept(json8)) << json8;
        return ReadReply<R>(*outcome.body, kPass, function);
    }

    TNyxQarnDesktopSearchResponse Search(Endpoint& endpoint, std::u16string_view keywords,
                                         std::string_view client = "127.0.0.1") {
        // The catalog's index loads in the background, so a search sent right after construction
        // could come too early. Once the endpoint is ready, later calls have nothing left to wait
        // for.
        EXPECT_TRUE(endpoint.WaitReady(std::chrono::seconds(10)));
        TNyxQarnDesktopSearchRequest request;
        // The keywords go out exactly as given, with spaces and case, so that tests can check what
        // the reply echoes in SearchString.
        request.SearchString = std::u16string(keywords);
        return Call<TNyxQarnDesktopSearchResponse>(endpoint, kFnSearch, ToJsonText(request), client);
    }

    TempDir dir_;
    std::unique_ptr<CatalogPool> pool_;
};

TEST_F(EndpointTest, SearchReplyCarriesEveryFieldOfAHit) {
    Endpoint endpoint = MakeEndpoint();
    const auto reply = Search(endpoint, u"电影");
    EXPECT_EQ(reply.Result, 0);
    EXPECT_EQ(reply.ResultMessage, u"");
    EXPECT_EQ(reply.SearchString, u"电影");
    ASSERT_EQ(reply.SearchResult.size(), 1U);
    const auto& hit = *reply.SearchResult[0];
    EXPECT_FALSE(hit.ID.empty());
    EXPECT_EQ(hit.Title, u"好看的电影720P.mkv");
    EXPECT_EQ(hit.SubTitle, u"好看的电影720P");
    // 734217830 / 1048576 = 700.2047, shown with one decimal.
    EXPECT_EQ(hit.Size, u"700.2 MB");
    EXPECT_EQ(hit.EXT, u"mkv");
    EXPECT_EQ(hit.ED2K, u"ed2k://|file|好看的电影720P.mkv|734217830|" + Utf8ToUtf16(HashFor(1)) + u"|/");

    // Three things at once: the ideographic space U+3000 separates keywords as a plain space does,
    // outer spaces are ignored, and case folding covers É as well as ASCII. The quotes belong to
    // the keyword and match those in the name. SearchString still echoes the text untouched.
    const auto quoted = Search(endpoint, u"  \"QUOTED\"\u3000ÉDITION ");
    EXPECT_EQ(quoted.SearchString, u"  \"QUOTED\"\u3000ÉDITION ");
    ASSERT_EQ(quoted.SearchResult.size(), 1U);
    EXPECT_EQ(quoted.SearchResult[0]->Title, u"Sintel \"quoted\" édition");
    EXPECT_EQ(quoted.SearchResult[0]->Size, u"1.0 GB");
    EXPECT_EQ(quoted.SearchResult[0]->EXT, u"");
    // Within the link the spaces become %20, while quotes and é stay as they are. The name has no
    // dot, hence the empty EXT above.
    EXPECT_EQ(quoted.SearchResult[0]->ED2K,
              u"ed2k://|file|Sintel%20\"quoted\"%20édition|1073741824|" + Utf8ToUtf16(HashFor(3)) + u"|/");

    // Keywords in another width, case or Chinese script find the name, which comes back as imported, with
    // its AICH hash in the link.
    for (const std::u16string keywords : {u"ＳＩＮＴＥＬ", u"SINTEL ÉDITION", u"sintel Édition"}) {
        const auto folded = Search(endpoint, keywords);
        ASSERT_EQ(folded.SearchResult.size(), 1U);
        EXPECT_EQ(folded.SearchResult[0]->Title, u"Sintel \"quoted\" édition");
    }
    // The last text mixes simplified 红 with traditional 樓 inside one keyword, so folding has to
    // work character by character. Its second keyword, 第一, is only a part of 第一回.
    for (const std::u16string keywords : {u"红楼梦", u"紅樓夢", u"红樓 第一"}) {
        const auto chinese = Search(endpoint, keywords);
        ASSERT_EQ(chinese.SearchResult.size(), 1U);
        EXPECT_EQ(chinese.SearchResult[0]->Title, u"紅樓夢 第一回.mp3");
        EXPECT_EQ(chinese.SearchResult[0]->ED2K, u"ed2k://|file|紅樓夢%20第一回.mp3|4096|" +
                                                     Utf8ToUtf16(HashFor(4)) +
                                                     u"|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|/");
    }
}

TEST_F(EndpointTest, SearchHonoursTheConfiguredCap) {
    ServiceConfig config;
    config.maxResults = 7;
    Endpoint capped = MakeEndpoint(config);
    EXPECT_EQ(Search(capped, u"spring").SearchResult.size(), 7U);
    Endpoint open = MakeEndpoint();
    // The default cap must therefore be at least 20, the number of "Spring part" links.
    EXPECT_EQ(Search(open, u"spring").SearchResult.size(), 20U);
    // Blank text holds no keywords and finds nothing, rather than matching the whole catalog.
    EXPECT_TRUE(Search(open, u"   ").SearchResult.empty());
    EXPECT_TRUE(Search(open, u"nothing-like-this").SearchResult.empty());
}

// Repeated searches may be answered from the cache of sealed replies: the answer must be the same as a
// fresh one, each search must still reach the query log, and a catalog that grew (an import by another
// process) must show in the next answer.
TEST_F(EndpointTest, RepeatedSearchesSeeEveryImportAndAreAllLogged) {
    // Both rounds must behave alike, so the cache may change the speed of an answer but not its
    // content or its logging.
    for (const int cacheMb : {128, 0}) {
        SCOPED_TRACE("reply_cache_mb " + std::to_string(cacheMb));
        // A directory per round keeps the counts exact: the second round would otherwise start
        // with the extra link and the three log entries of the first.
        TempDir dir;
        Fill(dir / "c.db");
        CatalogPool pool(dir / "c.db");
        ServiceConfig config;
        config.replyCacheMb = cacheMb;
        Endpoint endpoint(std::make_unique<EmbeddedCatalogStore>(pool, config), config, kPass);
        ASSERT_TRUE(endpoint.WaitReady(std::chrono::seconds(10)));
        TNyxQarnDesktopSearchRequest request;
        request.SearchString = u"spring PART";
        const std::string body = SealRequestEnvelope(kFnSearch, ToJsonText(request), kPass);

        const RestOutcome first = endpoint.HandleRestRequest(body);
        const RestOutcome second = endpoint.HandleRestRequest(body);
        ASSERT_EQ(first.status, 200);
        // Compares the whole sealed text, in the round with 0 too, so equal replies have to seal
        // to equal bytes.
        EXPECT_EQ(second.Body(), first.Body());
        EXPECT_EQ(
            ReadReply<TNyxQarnDesktopSearchResponse>(*second.body, kPass, kFnSearch).SearchResult.size(),
            20U);

        {
            // A second Catalog on the same file plays the importing process. The scope closes it
            // after the commit, before the endpoint is asked again.
            Catalog other(dir / "c.db");
            other.BeginImport();
            other.AddLink({"Spring part new.mkv", 5, HashFor(999)});
            other.CommitImport();
        }
        // The endpoint notices a foreign import on its own time, so without this wait the next
        // search could still see 20 links.
        ASSERT_TRUE(endpoint.WaitCaughtUp(std::chrono::seconds(10)));
        const auto grown = ReadReply<TNyxQarnDesktopSearchResponse>(*endpoint.HandleRestRequest(body).body,
                                                                    kPass, kFnSearch);
        // The 20 links from Fill plus the one just imported. A stale cached reply would still give
        // 20.
        ASSERT_EQ(grown.SearchResult.size(), 21U);
        EXPECT_EQ(grown.SearchString, u"spring PART");
        EXPECT_TRUE(std::any_of(grown.SearchResult.begin(), grown.SearchResult.end(),
                                [](const auto& hit) { return hit->Title == u"Spring part new.mkv"; }));

        // Every search was committed to the log before it was answered.
        QueryLog reader(QueryLogPathFor(dir / "c.db"));
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(reader.Handle(),
                                     "SELECT COUNT(*) FROM entries WHERE text = 'spring PART'", -1, &raw,
                                     nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(reader.Handle());
        ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
        // The first, second and grown searches. The text is matched in its typed case, so the log
        // stores "spring PART" unfolded.
        EXPECT_EQ(sqlite3_column_int64(raw, 0), 3);
        // The statement must be finalized before reader closes its connection at the end of the
        // block, as SQLite does not fully close a connection with open statements.
        sqlite3_finalize(raw);
    }
}

// Control characters (NUL, SOH, ESC, C1) never reach the query log: each is kept there as U+FFFD, from the
// client's searches and the web version's alike.
TEST_F(EndpointTest, TheQueryLogKeepsTextOnly) {
    Endpoint endpoint = MakeEndpoint();
    // The explicit length of 17 units is needed because the string would otherwise end at the NUL
    // after "Sintel". Five units are controls: NUL, 0x01, 0x1B, 0x85 and 0x7F.
    const std::u16string typed(u"Sintel\0\x01\x1b[31m \x85x\x7f", 17);
    Search(endpoint, typed);
    // The web search uses another address than the client search, so the client column shows which
    // path wrote a row.
    endpoint.SearchForWeb(typed, "127.0.0.9");
    endpoint.SearchForWeb(u"plain 电影", "127.0.0.9");

    QueryLog reader(QueryLogPathFor(dir_ / "c.db"));
    sqlite3_stmt* raw = nullptr;
    // Ordering by rowid lines the rows up with the three calls above.
    ASSERT_EQ(sqlite3_prepare_v2(reader.Handle(), "SELECT text, client FROM entries ORDER BY rowid", -1, &raw,
                                 nullptr),
              SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        // The byte count from SQLite is used for the text, so a NUL that slipped into the log
        // would show up in the comparison instead of cutting the string short.
        rows.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))),
                          reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)));
    }
    sqlite3_finalize(raw);
    // One U+FFFD per control character: three after "Sintel" and two around the x. The printable
    // rest of the escape sequence, "[31m", stays.
    const std::string cleaned = "Sintel\uFFFD\uFFFD\uFFFD[31m \uFFFDx\uFFFD";
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::make_pair(cleaned, std::string("127.0.0.1")));
    EXPECT_EQ(rows[1], std::make_pair(cleaned, std::string("127.0.0.9")));
    EXPECT_EQ(rows[2], std::make_pair(std::string("plain 电影"), std::string("127.0.0.9")));
}

// Votes are counted per text and address. At the refresh "sintel quoted" has 4, "spring" 2, "big
// buck" 1 and the 24-character text 1, which fills all four places and leaves none for the
// configured words.
TEST_F(EndpointTest, HotwordsComeFromTheQueryLogThenTheConfiguredList) {
    ServiceConfig config;
    config.hotwordCount = 4;
    config.hotwords = {"bunny", "电影", "spring", "dream"};
    config.avList = {"动画", "Blender"};
    config.movieList = {"Sintel"};
    Endpoint endpoint = MakeEndpoint(config);
    const std::u16string iniBody = u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}";

    auto fresh = Call<TNyxQarnDesktopClientIniResponse>(endpoint, kFnClientIni, iniBody);
    EXPECT_EQ(fresh.Result, 0);
    // Nothing has been searched yet, so the configured words fill all four places in their own
    // order.
    EXPECT_THAT(fresh.Hotwords, ElementsAre(u"bunny", u"电影", u"spring", u"dream"));
    EXPECT_THAT(fresh.AVList, ElementsAre(u"动画", u"Blender"));
    EXPECT_THAT(fresh.MovieList, ElementsAre(u"Sintel"));

    // Searches count in their normal form, once per address; searches that find nothing never become hot
    // words, and one address repeating a search counts once.
    for (int i = 0; i < 3; ++i) {
        Search(endpoint, u" sintel  quoted ", "10.1.0." + std::to_string(i));
        Search(endpoint, u"no such file anywhere", "10.1.0." + std::to_string(i));
    }
    // Without the extra spaces this is the same normal form as the text above, so it adds a fourth
    // address to that text's three.
    Search(endpoint, u"sintel quoted", "10.1.0.9");
    // These two addresses have already voted for "sintel quoted". A vote for one text does not use
    // up an address for another.
    Search(endpoint, u"spring", "10.1.0.1");
    Search(endpoint, u"spring", "10.1.0.2");
    for (int i = 0; i < 20; ++i) {
        Search(endpoint, u"big buck", "10.9.9.9");
    }
    // A search text longer than a hot word may be is never counted, however many addresses send it: the
    // longest that counts has 24 characters.
    const std::u16string longest = u"spring spring spring spr"; // 24
    // One character over the limit. It still finds the "Spring part" names, so its length is the
    // only thing that keeps it out, and the same goes for the Chinese text below.
    const std::u16string tooLong = u"spring spring spring spri";
    const std::u16string chinese = u"电影 电影 电影 电影 电影 电影 电影 电影 电影"; // 26
    for (int i = 0; i < 5; ++i) {
        const std::string client = "10.2.0." + std::to_string(i);
        Search(endpoint, tooLong, client);
        Search(endpoint, chinese, client);
        if (i < 1) {
            Search(endpoint, longest, client);
        }
    }
    // Counted by the hot words' own thread every hotword_refresh_seconds; here at once.
    endpoint.RefreshHotwords();
    auto logged = Call<TNyxQarnDesktopClientIniResponse>(endpoint, kFnClientIni, iniBody);
    // The texts too long to count had the most votes.
    EXPECT_THAT(logged.Hotwords, ElementsAre(u"sintel quoted", u"spring", u"big buck", longest));
}

TEST_F(EndpointTest, UpdateIsNeededBelowTheLatestVersion) {
    ServiceConfig config;
    config.latestVersion = 1.5;
    config.downloadUrl = "http://127.0.0.1:8080/download";
    Endpoint endpoint = MakeEndpoint(config);
    const struct {
        // Kept as text because it is pasted unquoted into the JSON body, where it becomes a
        // number. Only versions strictly below 1.5 need the update: 1.49 does, 1.5 itself does
        // not.
        const char16_t* version;
        bool needUpdate;
    } cases[] = {{u"1", true}, {u"1.49", true}, {u"1.5", false}, {u"2", false}, {u"0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.version));
        const std::u16string body = u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":" +
                                    std::u16string(c.version) + u"}";
        const auto reply = Call<TNyxQarnDesktopCheckUpdateResponse>(endpoint, kFnCheckUpdate, body);
        EXPECT_EQ(reply.Result, 0);
        EXPECT_EQ(reply.NeedUpdate, c.needUpdate);
        // The URL is sent whether or not an update is needed.
        EXPECT_EQ(reply.DownloadURL, u"http://127.0.0.1:8080/download");
    }
}

TEST_F(EndpointTest, BodiesThatAreNoEnvelopeAreRefused) {
    Endpoint endpoint = MakeEndpoint();
    // Covers empty text, JSON of the wrong kind, fields of the wrong type and a missing
    // FunctionName. The last entry states its length of 6 so that the NUL after "Fun" is part of
    // the body.
    const std::string bodies[] = {
        "",
        "hello",
        "null",
        "[]",
        "42",
        "{}",
        "{\"FunctionName\":[1],\"BodyString\":\"\"}",
        "{\"FunctionName\":{},\"BodyString\":\"\"}",
        "{\"BodyString\":\"YWJj\"}",
        std::string("{\"Fun\0", 6),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const RestOutcome outcome = endpoint.HandleRestRequest(body);
        EXPECT_EQ(outcome.status, 400);
        EXPECT_EQ(outcome.rejection, "body is not a request envelope");
    }
}

TEST_F(EndpointTest, FieldsThatDoNotUnsealAreRefused) {
    Endpoint endpoint = MakeEndpoint();
    const std::u16string ini = u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}";
    // The spoiled envelopes below are made from this one, except otherPhrase. It is sent unchanged
    // at the end and must succeed, which shows that each refusal comes from the alteration alone.
    TRequestObject good;
    good.FunctionName = SealText(kFnClientIni, kPass);
    good.BodyString = SealText(ini, kPass);

    TRequestObject otherPhrase;
    otherPhrase.FunctionName = SealText(kFnClientIni, u"another phrase");
    otherPhrase.BodyString = SealText(ini, u"another phrase");
    TRequestObject truncated = good;
    // Eight characters are two whole Base64 groups, so the rest keeps a valid length and is
    // refused for what is missing, not for its encoding.
    truncated.BodyString.resize(truncated.BodyString.size() - 8);
    TRequestObject notBase64 = good;
    notBase64.FunctionName = u"!!!!";
    TRequestObject tooShort = good;
    // Well-formed Base64, but with two padding characters it carries a single byte, too little for
    // a sealed text.
    tooShort.FunctionName = u"QQ==";

    for (const auto* envelope : {&otherPhrase, &truncated, &notBase64, &tooShort}) {
        const RestOutcome outcome = endpoint.HandleRestRequest(NarrowBytes(ToJsonText(*envelope)));
        EXPECT_EQ(outcome.status, 400) << outcome.Body();
        EXPECT_EQ(outcome.rejection, "envelope fields do not unseal");
        // The refusal is short and gives nothing of the request back.
        EXPECT_LT(outcome.Body().size(), 80U);
    }
    EXPECT_EQ(endpoint.HandleRestRequest(NarrowBytes(ToJsonText(good))).status, 200);
}

TEST_F(EndpointTest, OversizedBodyIsRefused) {
    Endpoint endpoint = MakeEndpoint();
    // The size is judged before the content: these spaces would otherwise get the 400 of the next
    // case.
    EXPECT_EQ(endpoint.HandleRestRequest(std::string(kMaxRequestBody + 1, ' ')).status, 413);
    // Exactly the limit is still read (and refused for what it is, not for its size).
    EXPECT_EQ(endpoint.HandleRestRequest(std::string(kMaxRequestBody, ' ')).status, 400);
}

TEST_F(EndpointTest, UnknownFunctionGetsAnErrorReply) {
    Endpoint endpoint = MakeEndpoint();
    for (const std::u16string name : {u"Nyx.Qarn.Desktop.Nothing", u"nyx.qarn.desktop.search", u"x"}) {
        const std::string request = SealRequestEnvelope(name, u"{}", kPass);
        const RestOutcome outcome = endpoint.HandleRestRequest(request);
        // The envelope opened, so the client gets a sealed reply with status 200 and the error in
        // Result. The outcome's rejection text carries the reason alongside.
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.rejection, "unknown function");
        const auto opened = OpenReplyEnvelope(outcome.Body(), kPass);
        // The reply names the function that was asked, even though nobody handles it.
        EXPECT_EQ(opened.functionName, name);
        const auto reply = nlohmann::json::parse(Utf16ToUtf8(opened.body));
        EXPECT_EQ(reply.at("Result").get<int>(), static_cast<int>(ServiceResult::UnknownFunction));
        EXPECT_EQ(reply.at("ResultMessage").get<std::string>(), "unknown function");
    }
}

TEST_F(EndpointTest, BusinessBodiesThatDoNotFitGetAnErrorReply) {
    Endpoint endpoint = MakeEndpoint();
    // Each body is sealed correctly and names a known function, so the refusal comes from the
    // inner JSON or its limits. The last two go just past a limit: one unit over kMaxSearchUnits
    // and one keyword over kMaxSearchTerms.
    const struct {
        const char16_t* function;
        std::u16string body;
    } cases[] = {
        {kFnSearch, u"not json"},
        {kFnSearch, u"null"},
        {kFnSearch, u"{\"SearchString\":[\"a\"]}"},
        {kFnCheckUpdate, u"{\"NowVersion\":\"soon\"}"},
        {kFnClientIni, u"[1,2]"},
        {kFnSearch, u"{\"SearchString\":\"" + std::u16string(kMaxSearchUnits + 1, u'a') + u"\"}"},
        {kFnSearch, u"{\"SearchString\":\"" +
                        [] {
                            std::u16string many;
                            // The <= makes kMaxSearchTerms + 1 keywords.
                            for (std::size_t i = 0; i <= kMaxSearchTerms; ++i) {
                                many += u"ab ";
                            }
                            return many;
                        }() +
                        u"\"}"},
    };
    for (const auto& c : cases) {
        // Cut to 40 bytes because the body at the length limit would flood a failure message. The
        // bodies are ASCII, so the cut splits no character.
        SCOPED_TRACE(Utf16ToUtf8(c.body).substr(0, 40));
        const RestOutcome outcome =
            endpoint.HandleRestRequest(SealRequestEnvelope(c.function, c.body, kPass));
        EXPECT_EQ(outcome.status, 200);
        EXPECT_FALSE(outcome.rejection.empty());
        const auto opened = OpenReplyEnvelope(outcome.Body(), kPass);
        EXPECT_EQ(opened.functionName, c.function);
        const auto reply = nlohmann::json::parse(Utf16ToUtf8(opened.body));
        EXPECT_EQ(reply.at("Result").get<int>(), static_cast<int>(ServiceResult::BadRequest));
        EXPECT_FALSE(reply.at("ResultMessage").get<std::string>().empty());
        // The client reads the refusal as the reply record of the function it asked, never as a
        // "Marshalling error".
        const std::u16string_view function(c.function);
        // The record type is a template argument and cannot be picked at run time, hence one
        // branch per function. ASSERT_TRUE leaves the test when parsing failed, before the result
        // is dereferenced.
        if (function == kFnSearch) {
            const auto r = FromJsonText<TNyxQarnDesktopSearchResponse>(opened.body);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->SearchResult.empty());
        } else if (function == kFnCheckUpdate) {
            const auto r = FromJsonText<TNyxQarnDesktopCheckUpdateResponse>(opened.body);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->NeedUpdate);
        } else {
            const auto r = FromJsonText<TNyxQarnDesktopClientIniResponse>(opened.body);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->Hotwords.empty());
        }
    }
}

TEST(EndpointHelpersTest, SizesAreHumanReadable) {
    // Below 1024 bytes the count is shown whole; above, with one decimal. The unit steps up once
    // rounding would reach 1024.0: 1048524 / 1024 = 1023.949 stays "1023.9 KB", while 1048525 /
    // 1024 = 1023.9502 becomes "1.0 MB". For the exact halves, 1280 / 1024 = 1.25 gives 1.2 and
    // 1792 / 1024 = 1.75 gives 1.8.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {734217830, "700.2 MB"},
        {1073741824, "1.0 GB"},
        {1048575, "1.0 MB"},
        {4700000000ULL, "4.4 GB"},
        {9223372036854775807ULL, "8.0 EB"},
        // Exact halves round to the even digit, as printf rounds them; the unit changes at 1023.95.
        {1280, "1.2 KB"},
        {1792, "1.8 KB"},
        {1408, "1.4 KB"},
        {2359296, "2.2 MB"},
        {3932160, "3.8 MB"},
        {1048524, "1023.9 KB"},
        {1048525, "1.0 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
    }
}

TEST(EndpointHelpersTest, ShortTitlesAndExtensions) {
    // The extension goes and the dots between words become spaces.
    EXPECT_EQ(ShortTitle("Big.Buck.Bunny.2008.1080p.mkv"), "Big Buck Bunny 2008 1080p");
    EXPECT_EQ(ShortTitle("Pride and Prejudice - Jane Austen.epub"), "Pride and Prejudice - Jane Austen");
    EXPECT_EQ(ShortTitle("README"), "README");
    const std::string longName(70, 'x');
    // A title is at most 60 characters long: the first 59 are kept and the ellipsis U+2026,
    // written here as its three UTF-8 bytes, is the 60th.
    EXPECT_EQ(ShortTitle(longName + ".iso"), std::string(59, 'x') + "\xE2\x80\xA6");
    // Cut on whole characters, never inside one.
    std::string chinese;
    for (int i = 0; i < 70; ++i) {
        chinese += "电";
    }
    const std::string cut = ShortTitle(chinese);
    // 59 characters of 3 bytes each plus the 3-byte ellipsis make 180 bytes, so the limit counts
    // characters, not bytes.
    EXPECT_EQ(cut.size(), 59U * 3 + 3);
    EXPECT_EQ(FileExtension("a.MKV"), "mkv");
    // A dot at the very start begins a hidden file's name, not an extension.
    EXPECT_EQ(FileExtension(".hidden"), "");
    EXPECT_EQ(FileExtension("no extension here"), "");
    // What follows the last dot is "0 final", which does not count as an extension.
    EXPECT_EQ(FileExtension("v1.0 final"), "");
}

TEST(EndpointHelpersTest, KeywordsSplitOnAnyWhiteSpace) {
    // Takes UTF-16 and returns UTF-8. The ideographic space U+3000 and the no-break space U+00A0
    // separate like a tab, and leading, trailing or repeated spaces leave no empty keyword.
    EXPECT_THAT(SplitKeywords(u" a\tb\u3000电影\u00a0c  "), ElementsAre("a", "b", "电影", "c"));
    EXPECT_TRUE(SplitKeywords(u" \t\u3000").empty());
}

} // namespace
} // namespace qarn
