// The web pages as the server renders them: escaping in each HTML context, paging, the cloud-play page and
// its errors, and the searches going through the endpoint's search and query log.

#include "EmbeddedCatalogStore.h"
#include "Endpoint.h"
#include "HitFormat.h"
#include "PlayUrl.h"
#include "QueryLog.h"
#include "ServiceTestSupport.h"
#include "WebPages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <regex>
#include <string>

namespace qarn {
namespace {

using test::HashFor;
using test::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The page code is driven from two sides. The first tests hand hits and links made in memory
// straight to the render and escape functions; those on WebSiteTest send a path and query through
// WebSite::Get to an endpoint over a catalog file, so that parsing, search, log and page are
// tested together. Both sides share kMarkup, a name full of markup, and ExpectNoScriptOfItsOwn,
// which looks at the finished page for anything that got through. Many expected strings are exact
// pieces of HTML, so a change of attribute order or wording in the pages shows up here.
constexpr char16_t kPass[] = u"web-test-phrase";
// 32 characters of the base32 alphabet, the length of an AICH hash as ed2k links write it.
constexpr char kAich[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Markup and quotes of every kind, as a name in the catalog or a search text might hold them.
const std::string kMarkup = "<img src=x onerror=alert(1)>\"'&amp;</title><script>alert(2)</script>";
// Spelled out instead of computed with EscapeHtml, so a change in the escaping cannot alter both
// sides of a comparison. The "&amp;" in the name must come out as "&amp;amp;", since the name is
// text and not HTML.
const std::string kMarkupEscaped = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;amp;&lt;/title&gt;"
                                   "&lt;script&gt;alert(2)&lt;/script&gt;";

// The search goes on one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// What the pages may hold of their own: one script element with a src, no event handler attributes, no
// style attributes, no javascript: addresses.
void ExpectNoScriptOfItsOwn(const std::string& html) {
    // The count and the next check work together: there is one script element, and it is the one
    // that loads /web.js. Escaped names do not count, as their "<" has become "&lt;".
    EXPECT_EQ(Count(html, "<script"), 1U) << html;
    EXPECT_THAT(html, HasSubstr("<script src=\"/web.js\" defer></script>"));
    // Attribute names inside tags, once the quoted values are set aside.
    const std::string tags = std::regex_replace(html, std::regex("\"[^\"]*\""), "\"\"");
    // With the quoted values emptied, an attribute name can be told from text. Otherwise a hint
    // such as title="&lt;img src=x onerror=alert(1)&gt;" would match, because the escaped name
    // holds no real ">" to stop the pattern.
    EXPECT_FALSE(std::regex_search(tags, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase))) << html;
    EXPECT_FALSE(std::regex_search(tags, std::regex(R"(<[^>]*\sstyle\s*=)", std::regex::icase))) << html;
    // This looks at the visible text as well as the attributes, so a test whose names or search
    // text contain this word would fail here even on a correctly escaped page.
    EXPECT_THAT(html, Not(HasSubstr("javascript:")));
    EXPECT_THAT(html, Not(HasSubstr("<img")));
}

TEST(EscapeHtmlTest, CharactersThatEndAContextBecomeReferences) {
    // The row with the NUL gives its length, 13, because a plain literal would end at the NUL. Its
    // pieces are split because \x07 followed by "de" would be read as one longer hex escape. Tab,
    // line feed and carriage return stay; other controls, U+0085 among them, become U+FFFD. Broken
    // UTF-8 gives one mark a byte, so the cut sequence E4 B8 gives two.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 中文 text", "plain 中文 text"},
        {kMarkup, kMarkupEscaped},
        {"a & b", "a &amp; b"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {std::string("nul\0bell\x07"
                     "del\x7F",
                     13),
         "nul\xEF\xBF\xBD"
         "bell\xEF\xBF\xBD"
         "del\xEF\xBF\xBD"},
        {"c1 \xC2\x85", "c1 \xEF\xBF\xBD"},
        {"bad \xFF utf-8 \xE4\xB8", "bad \xEF\xBF\xBD utf-8 \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& [text, html] : cases) {
        EXPECT_EQ(EscapeHtml(text), html);
    }
}

// The page of a search refused while its address has too many in progress: a page like the other failures,
// with the pages' own headers (the server adds Retry-After).
TEST(BusyPageTest, IsAnErrorPageWithStatus429) {
    const WebResponse page = BusyPage();
    EXPECT_EQ(page.status, 429);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("请稍后再搜索"));
    EXPECT_THAT(page.body, HasSubstr("同时发出的搜索太多"));
    const auto policy = std::find_if(page.headers.begin(), page.headers.end(),
                                     [](const auto& h) { return h.first == "Content-Security-Policy"; });
    // A fatal check, since the next line reads through the iterator and must not do so at the end
    // of the list.
    ASSERT_NE(policy, page.headers.end());
    EXPECT_EQ(policy->second, kWebContentSecurityPolicy);
}

TEST(PageHrefTest, ParametersAreEncodedThenEscapedForTheAttribute) {
    // A space becomes %20, not "+". An "&" inside a value becomes %26, while the one between two
    // parameters stays a separator and is written "&amp;" for the attribute, as the next case
    // shows.
    EXPECT_EQ(PageHref("/", {{"q", "a&b=c d\"<中"}}), "/?q=a%26b%3Dc%20d%22%3C%E4%B8%AD");
    EXPECT_EQ(PageHref("/", {{"q", "x"}, {"p", "2"}}), "/?q=x&amp;p=2");
    EXPECT_EQ(PageHref("/home.html", {{"playurl", "ed2k://|file|a|1|H|/"}}),
              "/home.html?playurl=ed2k%3A%2F%2F%7Cfile%7Ca%7C1%7CH%7C%2F");
    // A search text that looks like another address stays a parameter of this page.
    EXPECT_EQ(PageHref("/", {{"q", "//evil.example/"}}), "/?q=%2F%2Fevil.example%2F");
}

TEST(GroupDigitsTest, ThousandsSeparated) {
    // The edges of grouping: 999 gets no comma and 1000 gets the first. The last value is 2^63 -
    // 1, whose 19 digits leave a single 9 in front.
    EXPECT_EQ(GroupDigits(0), "0");
    EXPECT_EQ(GroupDigits(999), "999");
    EXPECT_EQ(GroupDigits(1000), "1,000");
    EXPECT_EQ(GroupDigits(734003200), "734,003,200");
    EXPECT_EQ(GroupDigits(9223372036854775807ULL), "9,223,372,036,854,775,807");
}

// Name, id and hash count from 1 but the size counts from 1000, so the first hit is "Spring part
// 1.mkv", size 1000, HashFor(1). Tests that rebuild the link of hits[0] depend on these values.
std::vector<CatalogHit> Hits(std::size_t count, const std::string& stem = "Spring part ") {
    std::vector<CatalogHit> hits;
    for (std::size_t i = 0; i < count; ++i) {
        CatalogHit hit;
        hit.id = static_cast<std::int64_t>(i + 1);
        hit.name = stem + std::to_string(i + 1) + ".mkv";
        hit.size = 1000 + i;
        hit.hash = HashFor(i + 1);
        hits.push_back(std::move(hit));
    }
    return hits;
}

// Every outside text lands in its context escaped: the search box's value, the title, the hint of a hit
// (attribute), its short title (text), the link (href, text, data attribute), the cloud-play address (a
// parameter of an href), the hot words (href and text) and the paging links.
TEST(RenderResultsPageTest, OutsideTextIsEscapedInEveryContext) {
    ResultsPage results;
    results.query = kMarkup;
    // Sixty hits need a second page, without which there would be no paging link to check for
    // escaping.
    results.hits = Hits(60);
    results.hits[0].name = kMarkup + ".avi";
    const std::string html = RenderResultsPage(results, {kMarkup, "电影"});
    ExpectNoScriptOfItsOwn(html);
    EXPECT_THAT(html, Not(HasSubstr(kMarkup)));
    EXPECT_THAT(html, HasSubstr("<title>" + kMarkupEscaped + " - "));
    EXPECT_THAT(html, HasSubstr("name=\"q\" value=\"" + kMarkupEscaped + "\""));
    EXPECT_THAT(html, HasSubstr("<div class=\"title\" title=\"" + kMarkupEscaped + ".avi\">"));
    // The visible title is the shortened name, so shortening has to come before escaping; cutting
    // escaped text could split a reference such as "&quot;".
    EXPECT_THAT(html, HasSubstr("\">" + EscapeHtml(ShortTitle(kMarkup + ".avi")) + "</div>"));
    // The link: "|" and the name's spaces as the canonical link writes them, then escaped.
    const std::string link = FormatEd2kLink(Ed2kLink{kMarkup + ".avi", 1000, HashFor(1)});
    EXPECT_THAT(
        html, HasSubstr("<a class=\"link\" href=\"" + EscapeHtml(link) + "\">" + EscapeHtml(link) + "</a>"));
    EXPECT_THAT(html, HasSubstr("data-link=\"" + EscapeHtml(link) + "\" hidden>复制链接</button>"));
    EXPECT_THAT(html, HasSubstr("<a class=\"play\" href=\"/home.html?playurl=" + PagePlayUrl(link) +
                                "\">迅雷云播</a>"));
    EXPECT_THAT(html,
                HasSubstr("<a href=\"/?q=" + PercentEncodeUtf8(kMarkup) + "\">" + kMarkupEscaped + "</a>"));
    // The percent-encoded query stands in the address unchanged, and it is the "&" before p=2 that
    // needs an HTML reference.
    EXPECT_THAT(html, HasSubstr("<a href=\"/?q=" + PercentEncodeUtf8(kMarkup) + "&amp;p=2\">下一页</a>"));
    EXPECT_THAT(html, HasSubstr("热门搜索词：</span>"));
    EXPECT_THAT(html, AllOf(HasSubstr(">搜索</button>"), HasSubstr("<summary>碰碰运气</summary>")));
}

// A name that disguises itself with a direction control ("photos" U+202E "gpj.exe" reads as "photosexe.jpg",
// and the link line after it as its hash and size reversed) is shown with the control as a visible mark,
// on the results page and the cloud-play page; the link's address and its copy keep the name's bytes.
TEST(RenderResultsPageTest, DirectionControlsInNamesAreShownAsMarks) {
    const std::string disguised = "Holiday.Photos\u202Egpj.exe";
    const std::string shown = "Holiday.Photos[U+202E]gpj.exe";
    ResultsPage results;
    results.query = "holiday";
    results.hits = Hits(1);
    results.hits[0].name = disguised;
    const std::string link = FormatEd2kLink(Ed2kLink{disguised, 1000, HashFor(1)});
    // Put together by hand, as FormatEd2kLink keeps the raw control character and would give the
    // address, not the text on show.
    const std::string shownLink = "ed2k://|file|" + shown + "|1000|" + HashFor(1) + "|/";
    const std::string html = RenderResultsPage(results, {});
    // The hint keeps the full name, while the title turns the dot into a space and drops ".exe".
    // The mark has to survive in both.
    EXPECT_THAT(html,
                HasSubstr("<div class=\"title\" title=\"" + shown + "\">Holiday Photos[U+202E]gpj</div>"));
    EXPECT_THAT(html, HasSubstr("<a class=\"link\" href=\"" + EscapeHtml(link) + "\">" +
                                EscapeHtml(shownLink) + "</a>"));
    EXPECT_THAT(html, HasSubstr("data-link=\"" + EscapeHtml(link) + "\" hidden>"));
    EXPECT_EQ(Count(html, "\u202E"), 2U); // the href and the copy's data, nowhere shown

    // The same name, size and hash as the hit above, so the link and its shown form can be
    // compared with the strings already built.
    const std::string play = RenderPlayPage(Ed2kLink{disguised, 1000, HashFor(1)});
    EXPECT_THAT(play, HasSubstr("<title>" + shown + " - 迅雷云播</title>"));
    EXPECT_THAT(play, HasSubstr("<h1>" + shown + "</h1>"));
    EXPECT_THAT(play, HasSubstr("<dd class=\"name\">" + shown + "</dd>"));
    EXPECT_THAT(play, HasSubstr("\">" + EscapeHtml(shownLink) + "</a>"));
    EXPECT_THAT(play, HasSubstr("data-link=\"" + EscapeHtml(link) + "\" hidden>"));
}

TEST(RenderResultsPageTest, FiftyHitsAPage) {
    ResultsPage results;
    results.query = "spring";
    results.hits = Hits(120);
    // The page asked for, the numbers of the first and last hit expected on it, and the page count
    // in words. With 120 hits the pages are 1-50, 51-100 and 101-120, and asking for 99 gives the
    // last one.
    struct Case {
        std::size_t asked;
        std::size_t first;
        std::size_t last;
        std::string count;
    };
    for (const Case& c : {Case{1, 1, 50, "第 1 / 3 页"}, Case{2, 51, 100, "第 2 / 3 页"},
                          Case{3, 101, 120, "第 3 / 3 页"}, Case{99, 101, 120, "第 3 / 3 页"}}) {
        SCOPED_TRACE(c.asked);
        results.page = c.asked;
        const std::string html = RenderResultsPage(results, {});
        EXPECT_THAT(html, HasSubstr("共 <strong>120</strong> 条结果，" + c.count));
        // On page 3 this is 120 - 101 + 1 = 20 items. The list's start attribute keeps the
        // numbering running on from page to page.
        EXPECT_EQ(Count(html, "<li class=\"hit\">"), c.last - c.first + 1);
        EXPECT_THAT(html, HasSubstr("<ol class=\"hits\" start=\"" + std::to_string(c.first) + "\">"));
        // The closing tag is part of the search, or "Spring part 1" would also be found in "Spring
        // part 10".
        EXPECT_THAT(html, HasSubstr(">Spring part " + std::to_string(c.first) + "</div>"));
        EXPECT_THAT(html, HasSubstr(">Spring part " + std::to_string(c.last) + "</div>"));
        EXPECT_THAT(html, Not(HasSubstr(">Spring part " + std::to_string(c.last + 1) + "</div>")));
        EXPECT_EQ(html.find("上一页") != std::string::npos, c.first > 1);
        EXPECT_EQ(html.find("下一页") != std::string::npos, c.last < 120);
        // Worked out from the first hit, not from the page asked for: page 99 starts at hit 101,
        // and (101 - 1) / 50 + 1 = 3 is the page marked as current.
        const std::size_t current = (c.first - 1) / 50 + 1;
        EXPECT_THAT(html, HasSubstr("<span aria-current=\"page\">" + std::to_string(current) + "</span>"));
    }
    // Exactly one full page: the count is followed by the end of the paragraph, with no page
    // numbers and no paging links.
    results.hits = Hits(50);
    results.page = 1;
    const std::string one = RenderResultsPage(results, {});
    EXPECT_THAT(one, HasSubstr("共 <strong>50</strong> 条结果</p>"));
    EXPECT_THAT(one, Not(HasSubstr("class=\"pages\"")));
}

TEST(RenderResultsPageTest, NothingFoundSaysSo) {
    ResultsPage results;
    results.query = "nothing";
    const std::string html = RenderResultsPage(results, {});
    EXPECT_THAT(html, HasSubstr("<p class=\"none\">没有搜索到数据！</p>"));
    EXPECT_THAT(html, Not(HasSubstr("<ol")));
}

TEST(RenderPlayPageTest, NameSizeHashLinkAndTheSearchForTheName) {
    const Ed2kLink link{kMarkup + " 中文.avi", 734003200, HashFor(7)};
    const std::string html = RenderPlayPage(link);
    ExpectNoScriptOfItsOwn(html);
    EXPECT_THAT(html, Not(HasSubstr(kMarkup)));
    EXPECT_THAT(html, HasSubstr("<title>" + kMarkupEscaped + " 中文.avi - 迅雷云播</title>"));
    EXPECT_THAT(html, HasSubstr("<h1>" + kMarkupEscaped + " 中文.avi</h1>"));
    // 734,003,200 bytes are 700 * 1024 * 1024, so the size is counted in units of 1024 although it
    // is labelled MB.
    EXPECT_THAT(html, HasSubstr("<dd class=\"size\">700.0 MB（734,003,200 字节）</dd>"));
    EXPECT_THAT(html, HasSubstr("<code>" + HashFor(7) + "</code>"));
    const std::string text = FormatEd2kLink(link);
    EXPECT_THAT(html, HasSubstr("href=\"" + EscapeHtml(text) + "\">" + EscapeHtml(text) + "</a>"));
    EXPECT_THAT(html, HasSubstr("data-link=\"" + EscapeHtml(text) + "\" hidden>复制链接</button>"));
    // The search for the same name: its words, in the box and as a link.
    const std::string words = kMarkup + " 中文.avi";
    // PageHref already returns text escaped for an attribute, so it is not escaped again; the
    // words shown in the link are, as they are plain text.
    EXPECT_THAT(html, HasSubstr("<a href=\"" + PageHref("/", {{"q", words}}) + "\">搜索同名资源：" +
                                EscapeHtml(words) + "</a>"));
    EXPECT_THAT(html, HasSubstr("name=\"q\" value=\"" + EscapeHtml(words) + "\""));
}

TEST(RenderPlayPageTest, TheSearchForALongNameKeepsTheKeywordLimits) {
    // The name has 41 words, w0 to w39 and "end". The search keeps the first 32, up to w31, and
    // the closing tag shows that nothing follows them. A search with too many words would be
    // answered with status 400, so the link would lead to an error page.
    std::string name;
    for (int i = 0; i < 40; ++i) {
        name += "w" + std::to_string(i) + " ";
    }
    const std::string html = RenderPlayPage(Ed2kLink{name + "end", 1, HashFor(1)});
    EXPECT_THAT(html, HasSubstr("搜索同名资源：w0 w1 w2"));
    EXPECT_THAT(html, HasSubstr(" w31</a>"));
    EXPECT_THAT(html, Not(HasSubstr(" w32</a>")));
}

// --- the pages against a real endpoint -------------------------------------------------------------------

class WebSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The inner block closes the catalog before the pool opens the same file.
            Catalog catalog(dir_ / "c.db");
            catalog.BeginImport();
            catalog.AddLink({"Sintel.2010.1080p.mkv", 734003200, HashFor(1)});
            catalog.AddLink({kMarkup + ".avi", 12, HashFor(2)});
            // Read alone, "%7EA2" would be 红: the catalog knows better (and has the AICH hash too).
            catalog.AddLink({"~A2 [BD].mkv", 99, HashFor(3), kAich});
            // 75 names that share two words give one full page of 50 and a second of 25. Their
            // hashes start at HashFor(100), clear of the three above.
            for (int i = 0; i < 75; ++i) {
                catalog.AddLink({"Spring part " + std::to_string(i) + ".mkv",
                                 static_cast<std::uint64_t>(1000 + i), HashFor(100 + i)});
            }
            catalog.CommitImport();
        }
        pool_ = std::make_unique<CatalogPool>(dir_ / "c.db");
        ServiceConfig config;
        config.hotwords = {"电影", "Sintel"};
        // One entry in each list makes the lucky draw certain, so a test can name the search it
        // expects.
        config.movieList = {"Sintel"};
        config.avList = {"spring"};
        endpoint_ =
            std::make_unique<Endpoint>(std::make_unique<EmbeddedCatalogStore>(*pool_, config), config, kPass);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, which would
        // otherwise use a site_ that was not yet created.
        ASSERT_TRUE(endpoint_->WaitReady(std::chrono::seconds(10)));
        site_ = std::make_unique<WebSite>(*endpoint_);
    }

    // Splits at the first "?" and passes the query on still encoded: "/?q=a&p=2" becomes the path
    // "/" and the query "q=a&p=2". Without a "?" the whole target is the path and the query is
    // empty. The client address is the one the query log records.
    WebResponse Get(std::string_view target, std::string_view client = "10.0.0.7") {
        const auto mark = target.find('?');
        return site_->Get(target.substr(0, mark),
                          mark == std::string_view::npos ? "" : target.substr(mark + 1), client);
    }

    // The name is compared with its exact case and the first match wins. A header that is absent
    // gives an empty string, the same as one with an empty value.
    static std::string Header(const WebResponse& r, const std::string& name) {
        for (const auto& [n, v] : r.headers) {
            if (n == name) {
                return v;
            }
        }
        return {};
    }

    // Counts the log entries with exactly this text and client, through a connection of its own to
    // the log beside the catalog. The order matters: queued entries must be written before the
    // count. A failed check does not stop the function, because GoogleTest's fatal checks cannot
    // be used where a value is returned.
    std::int64_t LoggedSearches(const std::string& text, const std::string& client) {
        endpoint_->RefreshHotwords(); // writes what is still queued
        QueryLog reader(QueryLogPathFor(dir_ / "c.db"));
        sqlite3_stmt* raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(reader.Handle(),
                                     "SELECT COUNT(*) FROM entries WHERE text = ? AND client = ?", -1, &raw,
                                     nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(raw, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, client.c_str(), -1, SQLITE_TRANSIENT);
        // COUNT(*) gives one row even when nothing matches, so a missing entry shows as 0 and not
        // as a missing row.
        EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
        const std::int64_t n = sqlite3_column_int64(raw, 0);
        sqlite3_finalize(raw);
        return n;
    }

    // Members are destroyed in reverse order, and this order is needed: the site uses the
    // endpoint, the endpoint's store uses the pool, and the pool's file lies in the directory.
    TempDir dir_;
    std::unique_ptr<CatalogPool> pool_;
    std::unique_ptr<Endpoint> endpoint_;
    std::unique_ptr<WebSite> site_;
};

TEST_F(WebSiteTest, HomeHasTheSearchBoxAndTheHotWords) {
    // No query, an empty one, one of blanks ("+" stands for a space) and an unknown parameter lead
    // to the same home page and not to an empty result.
    for (const char* target : {"/", "/?q=", "/?q=+++", "/?other=1"}) {
        SCOPED_TRACE(target);
        const WebResponse r = Get(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(Header(r, "Content-Security-Policy"), kWebContentSecurityPolicy);
        EXPECT_THAT(Header(r, "Content-Security-Policy"),
                    AllOf(HasSubstr("script-src 'self'"), Not(HasSubstr("unsafe-inline"))));
        EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
        // The hot words follow the order of the configuration, with the address percent-encoded
        // and the text as written.
        EXPECT_THAT(
            r.body,
            HasSubstr("<a href=\"/?q=%E7%94%B5%E5%BD%B1\">电影</a><a href=\"/?q=Sintel\">Sintel</a>"));
        EXPECT_THAT(r.body, Not(HasSubstr("class=\"hit\"")));
        ExpectNoScriptOfItsOwn(r.body);
    }
}

TEST_F(WebSiteTest, SearchesGoThroughTheEndpointAndItsQueryLog) {
    // The "+" is read as a space. "1080P" finds "1080p", yet the search box and the log keep the
    // text as it was typed.
    const WebResponse r = Get("/?q=sintel+1080P", "10.0.0.8");
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("共 <strong>1</strong> 条结果</p>"));
    EXPECT_THAT(r.body,
                HasSubstr("<div class=\"title\" title=\"Sintel.2010.1080p.mkv\">Sintel 2010 1080p</div>"));
    EXPECT_THAT(r.body, HasSubstr("<div class=\"size\">700.0 MB</div>"));
    EXPECT_THAT(r.body, HasSubstr("value=\"sintel 1080P\""));
    EXPECT_EQ(LoggedSearches("sintel 1080P", "10.0.0.8"), 1);

    const WebResponse none = Get("/?q=%E6%B2%A1%E6%9C%89%E8%BF%99%E4%B8%AA");
    EXPECT_EQ(none.status, 200);
    EXPECT_THAT(none.body, HasSubstr("没有搜索到数据！"));

    // The search text is a piece of the kMarkup name, so one page has to escape it both as the
    // box's value and inside the hit that it finds.
    const WebResponse markup = Get("/?q=" + PercentEncodeUtf8("onerror=alert(1)>\""));
    EXPECT_THAT(markup.body, HasSubstr("共 <strong>1</strong> 条结果"));
    EXPECT_THAT(markup.body, Not(HasSubstr(kMarkup)));
    ExpectNoScriptOfItsOwn(markup.body);
}

TEST_F(WebSiteTest, PagesOfFifty) {
    const WebResponse first = Get("/?q=spring+part");
    EXPECT_THAT(first.body, HasSubstr("共 <strong>75</strong> 条结果，第 1 / 2 页"));
    EXPECT_EQ(Count(first.body, "<li class=\"hit\">"), 50U);
    const WebResponse second = Get("/?q=spring+part&p=2");
    EXPECT_THAT(second.body, HasSubstr("第 2 / 2 页"));
    EXPECT_EQ(Count(second.body, "<li class=\"hit\">"), 25U);
    // One rule for every page parameter: it is read after percent-decoding, a number past the last page is
    // the last page whatever its length, and anything that is no page number is the first page.
    const std::vector<std::pair<std::string, int>> pages = {{"0", 1},
                                                            {"-1", 1},
                                                            {"x", 1},
                                                            {"", 1},
                                                            {"2x", 1},
                                                            {"1", 1},
                                                            {"%32", 2},
                                                            {"2", 2},
                                                            {"02", 2},
                                                            {"7", 2},
                                                            {"99999999999", 2},
                                                            {"%39%39%39%39%39%39%39", 2},
                                                            {"18446744073709551616", 2},
                                                            {"%2D2", 1},
                                                            {"+2", 1}};
    // "%32" is "2" once decoded, while "%2D2" is "-2" and "+2" is a blank and a 2, neither of them
    // a page number. 18446744073709551616 is 2^64, one more than 64 bits hold, and must still give
    // the last page instead of wrapping round to 0.
    for (const auto& [p, page] : pages) {
        EXPECT_THAT(Get("/?q=spring+part&p=" + p).body, HasSubstr("第 " + std::to_string(page) + " / 2 页"))
            << "p=" << p;
    }
}

TEST_F(WebSiteTest, KeywordLimitsOfTheProtocol) {
    std::string many;
    // The loop runs up to and including the limit, which makes one word too many. The last "+"
    // adds a blank and no further word.
    for (std::size_t i = 0; i <= kMaxSearchTerms; ++i) {
        many += "w" + std::to_string(i) + "+";
    }
    // The limit itself is allowed: a word of exactly kMaxSearchUnits letters gets a 200, and one
    // letter more a 400.
    const std::string longest(kMaxSearchUnits, 'a');
    struct Case {
        std::string target;
        int status;
    };
    for (const Case& c :
         {Case{"/?q=" + many, 400}, Case{"/?q=" + longest + "a", 400}, Case{"/?q=" + longest, 200}}) {
        const WebResponse r = Get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target.substr(0, 40);
        if (c.status == 400) {
            EXPECT_THAT(r.body, HasSubstr("搜索词太长"));
        }
    }
}

TEST_F(WebSiteTest, LuckyDrawsFromTheClientsLists) {
    const WebResponse movie = Get("/?lucky=movie");
    // The drawn word appears in the search box as if it had been typed, and its results come on
    // the same page. A list name that is not known, as in the last check, brings no hits.
    EXPECT_THAT(movie.body, HasSubstr("value=\"Sintel\""));
    EXPECT_THAT(movie.body, HasSubstr("Sintel 2010 1080p"));
    EXPECT_THAT(Get("/?lucky=av").body, HasSubstr("value=\"spring\""));
    EXPECT_THAT(Get("/?lucky=other").body, Not(HasSubstr("class=\"hit\"")));
}

TEST_F(WebSiteTest, CloudPlayPageOfALink) {
    const std::string hash = HashFor(1);
    // The client's form, the pages' own form, and an address the client of another service might send.
    for (const std::string& raw :
         {ClientUrlEncode(FormatEd2kLink({"Sintel.2010.1080p.mkv", 734003200, hash})),
          PercentEncodeUtf8(FormatEd2kLink({"Sintel.2010.1080p.mkv", 734003200, hash}))}) {
        SCOPED_TRACE(raw);
        // Both encodings stand for the same link, so the page must come out alike whichever of
        // them was sent.
        const WebResponse r = Get("/home.html?playurl=" + raw);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(Header(r, "Content-Security-Policy"), kWebContentSecurityPolicy);
        EXPECT_THAT(r.body, HasSubstr("<h1>Sintel.2010.1080p.mkv</h1>"));
        EXPECT_THAT(r.body, HasSubstr("700.0 MB（734,003,200 字节）"));
        EXPECT_THAT(r.body, HasSubstr("<code>" + hash + "</code>"));
    }
}

TEST_F(WebSiteTest, TheCatalogsOwnLinkWinsOverTheUsualReading) {
    const std::string link = FormatEd2kLink({"~A2 [BD].mkv", 99, HashFor(3), kAich});
    const std::string raw = ClientUrlEncode(link);
    // Shows that the address really is ambiguous, or the test would prove nothing: "~" is written
    // %7E, and with the "A2" after it this reads as U+7EA2, which is 红. Only the catalog's entry
    // for the hash can tell the two apart.
    ASSERT_EQ(ReadPlayUrl(raw)->link.name, "红 [BD].mkv"); // what the address alone suggests
    const std::string page = Get("/home.html?playurl=" + raw).body;
    EXPECT_THAT(page, HasSubstr("<h1>~A2 [BD].mkv</h1>"));
    EXPECT_THAT(page, HasSubstr("data-link=\"" + EscapeHtml(link) + "\""));
    EXPECT_THAT(link, HasSubstr("|h=" + std::string(kAich) + "|"));
    // The results page hands out the same link, AICH hash and all.
    EXPECT_THAT(Get("/?q=%5BBD%5D").body, HasSubstr("data-link=\"" + EscapeHtml(link) + "\""));
    // A link of the same name under a hash the catalog does not have is read by the rule alone.
    const std::string other = ClientUrlEncode(FormatEd2kLink({"~A2 [BD].mkv", 99, HashFor(4)}));
    // HashFor(4) was not imported in SetUp, so there is no entry to correct the reading and the
    // ambiguous name stays 红.
    EXPECT_THAT(Get("/home.html?playurl=" + other).body, HasSubstr("<h1>红 [BD].mkv</h1>"));
}

TEST_F(WebSiteTest, MissingOrMalformedPlayUrlIsAClearError) {
    for (const std::string& target :
         {std::string("/home.html"), std::string("/home.html?playurl="), std::string("/home.html?other=1"),
          std::string("/home.html?playurl=http%3A%2F%2Fevil.example%2F"),
          std::string("/home.html?playurl=ed2k%3A%2F%2F%7Cfile%7Cx%7C1%7C0%7C%2F"),
          "/home.html?playurl=" + PercentEncodeUtf8(kMarkup)}) {
        SCOPED_TRACE(target);
        const WebResponse r = Get(target);
        // No parameter, an empty one, another parameter, an http address, a hash of one digit and
        // plain markup get the same answer, which names the parameter at fault.
        EXPECT_EQ(r.status, 400);
        EXPECT_THAT(r.body, HasSubstr("<h1>链接无效</h1>"));
        EXPECT_THAT(r.body, HasSubstr("playurl"));
        // The address given is not followed: the answer holds no redirect, even for the http one.
        EXPECT_EQ(Header(r, "Location"), "");
        ExpectNoScriptOfItsOwn(r.body);
    }
}

TEST_F(WebSiteTest, AssetsAndUnknownPaths) {
    const WebResponse css = Get("/web.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.contentType, "text/css; charset=utf-8");
    EXPECT_THAT(css.body, HasSubstr("#232323"));
    // The pages' single script element points to this path, so the two must change together.
    const WebResponse js = Get("/web.js");
    EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
    EXPECT_THAT(js.body, HasSubstr("button.copy"));
    const WebResponse missing = Get("/nothing-here");
    EXPECT_EQ(missing.status, 404);
}

} // namespace
} // namespace qarn
