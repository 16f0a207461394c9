/*
 * Turns a request path and its raw query into a finished page or asset, built in memory as one
 * string. Route registers the paths with the server; their handler calls Get, which picks Search,
 * Play or a static asset, and ToHttp moves the result into the server's response type. Search and
 * Play read the parameters, ask the Endpoint and give plain data to the Render functions, which
 * build a page in the order Head, TopBar, main element, kTail. Text stays unescaped until it goes
 * into markup, so for each helper it matters whether it takes plain text or finished markup.
 */
#include "WebPages.h"

#include "Endpoint.h"
#include "HitFormat.h"
#include "Keywords.h"
#include "PlayUrl.h"
#include "SecurityHeaders.h"
#include "ShownText.h"
#include "TextConv.h"
#include "WebQuery.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

namespace qarn {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// Goes into the top bar without escaping, so it must hold none of the characters AppendEscapedHtml
// replaces.
constexpr const char* kSiteName = "青梧强力搜索网页版";
constexpr std::size_t kPageLinks = 10; // page numbers shown around the current one

// The look of the client: dark grey window, grey buttons, light grey text, yellow titles, red sizes and
// hot words. One column that wraps, so that it reads on a phone as well.
constexpr std::string_view kStyleSheet = R"css(:root { color-scheme: dark; }
html { background: #232323; color: #C0C0C0;
       font: 14px/1.5 Tahoma, "DejaVu Sans", "WenQuanYi Micro Hei", "Noto Sans CJK SC", sans-serif;
       -webkit-text-size-adjust: 100%; }
body { margin: 0; }
a { color: #9CC4FF; }
.top { background: #2B2B2B; border-bottom: 1px solid #3E3E3E; padding: 10px 16px 8px; }
.top > * { max-width: 1000px; margin-left: auto; margin-right: auto; }
.brand { display: block; color: #E0E0E0; font-size: 18px; text-decoration: none; margin-bottom: 6px; }
.search { display: flex; flex-wrap: wrap; gap: 6px; align-items: flex-start; }
.search input { flex: 1 1 16em; min-width: 0; box-sizing: border-box; height: 34px; padding: 4px 8px;
                color: #C0C0C0; background: #1B1B1B; border: 1px solid #5A5A5A; font: inherit; font-size: 16px; }
.search input:focus { border-color: #8A8A8A; outline: none; }
button, summary { color: #C0C0C0; background: #3E3E3E; border: 1px solid #5A5A5A; border-radius: 2px;
                  font: inherit; cursor: pointer; }
button:hover, summary:hover { background: #4C4C4C; border-color: #7A7A7A; }
.search button, .search summary { height: 34px; box-sizing: border-box; padding: 0 14px; }
.search summary { list-style: none; display: flex; align-items: center; }
.search summary::-webkit-details-marker { display: none; }
.lucky { position: relative; }
.lucky .menu { position: absolute; right: 0; z-index: 1; display: flex; flex-direction: column;
               background: #2B2B2B; border: 1px solid #5A5A5A; min-width: 8em; }
.lucky .menu a { color: #C0C0C0; padding: 6px 14px; text-decoration: none; white-space: nowrap; }
.lucky .menu a:hover { background: #4C4C4C; }
.hot { margin-top: 8px; font-size: 16px; }
.hot a { color: #FF0000; margin-right: 12px; text-decoration: none; display: inline-block; }
.hot a:hover { text-decoration: underline; }
main { max-width: 1000px; margin: 0 auto; padding: 10px 16px 24px; }
.count { margin: 4px 0 10px; }
.count strong { color: #E0E0E0; }
.note { color: #E0A060; }
.none { color: #E0E0E0; font-size: 18px; margin: 24px 0; }
.hits { list-style: none; margin: 0; padding: 0; }
.hit { border-bottom: 1px solid #3E3E3E; padding: 8px 0; display: flex; flex-wrap: wrap;
       align-items: baseline; gap: 4px 14px; }
.hit .title { color: #FFFF00; font-size: 15px; flex: 1 1 22em; min-width: 0; overflow-wrap: anywhere; }
.hit .size { color: #FF0000; font-size: 15px; white-space: nowrap; }
.link { flex: 1 1 100%; font-family: "DejaVu Sans Mono", monospace; font-size: 12px; color: #9A9A9A;
        overflow-wrap: anywhere; word-break: break-all; user-select: all; -webkit-user-select: all; }
.actions { display: flex; gap: 8px; }
.actions button, .actions a { font-size: 13px; padding: 3px 10px; }
.actions a { color: #C0C0C0; background: #3E3E3E; border: 1px solid #5A5A5A; border-radius: 2px;
             text-decoration: none; }
.actions a:hover { background: #4C4C4C; }
.pages { margin: 16px 0; display: flex; flex-wrap: wrap; gap: 6px; }
.pages a, .pages span { padding: 4px 10px; border: 1px solid #5A5A5A; border-radius: 2px; text-decoration: none;
                        color: #C0C0C0; background: #3E3E3E; }
.pages span[aria-current] { background: #5A5A5A; color: #FFFFFF; }
.play h1 { color: #FFFF00; font-size: 20px; font-weight: normal; overflow-wrap: anywhere; margin: 10px 0 14px; }
.file { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 8px 16px; margin: 0; }
.file dt { color: #8A8A8A; }
.file dd { margin: 0; overflow-wrap: anywhere; }
.file .size { color: #FF0000; }
.file code { font-family: "DejaVu Sans Mono", monospace; user-select: all; -webkit-user-select: all; }
.file .actions { margin-top: 6px; }
.same { margin-top: 18px; overflow-wrap: anywhere; }
.error h1 { color: #FF6060; font-size: 20px; font-weight: normal; }
@media (max-width: 480px) {
  .top { padding: 8px 10px; }
  main { padding: 8px 10px 20px; }
  .file { grid-template-columns: 1fr; gap: 2px; }
  .file dd { margin-bottom: 8px; }
}
)css";

// The copy buttons: shown only where script runs (without it the link itself is selectable). The link
// comes from the button's data-link attribute and goes to the clipboard as text.
constexpr std::string_view kScript = R"js('use strict';
(function () {
  function copied(button, text) {
    var caption = button.getAttribute('data-caption');
    button.textContent = text;
    setTimeout(function () { button.textContent = caption; }, 1500);
  }
  function fallback(button, link) {
    var area = document.createElement('textarea');
    area.value = link;
    area.setAttribute('readonly', '');
    area.className = 'offscreen';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    document.body.removeChild(area);
    copied(button, ok ? '已复制' : '请选中链接后复制');
  }
  var buttons = document.querySelectorAll('button.copy');
  for (var i = 0; i < buttons.length; ++i) {
    (function (button) {
      button.setAttribute('data-caption', button.textContent);
      button.hidden = false;
      button.addEventListener('click', function () {
        var link = button.getAttribute('data-link') || '';
        if (navigator.clipboard && navigator.clipboard.writeText) {
          navigator.clipboard.writeText(link).then(function () { copied(button, '已复制'); },
                                                   function () { fallback(button, link); });
        } else {
          fallback(button, link);
        }
      });
    })(buttons[i]);
  }
})();
)js";

// The class that the copy script puts on its temporary text area. The area is moved out of view
// rather than hidden, because a field that is not displayed cannot be selected for copying. Get
// appends this rule to the style sheet.
constexpr std::string_view kOffscreen = ".offscreen { position: fixed; left: -9999px; top: 0; }\n";

// Opens the document and leaves body open, so each page has to end with kTail. The title is plain
// text and is escaped here; a caller that escaped it first would show "&amp;" in the window title.
// The script is deferred so that it runs once the document is parsed and finds every copy button.
std::string Head(std::string_view title) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           EscapeHtml(title) +
           "</title>\n<link rel=\"stylesheet\" href=\"/web.css\">\n"
           "<script src=\"/web.js\" defer></script>\n</head>\n<body>\n";
}

constexpr std::string_view kTail = "</body>\n</html>\n";

// The result is already escaped for a quoted href and must not be escaped again.
std::string SearchHref(std::string_view text) {
    return PageHref("/", {{"q", std::string(text)}});
}

// The top bar: the search box with the text searched, 碰碰运气 with the client's two keyword lists, and the
// hot words.
std::string TopBar(std::string_view query, const std::vector<std::string>& hotwords) {
    std::string html = "<header class=\"top\">\n<a class=\"brand\" href=\"/\">";
    html += kSiteName;
    html += "</a>\n<form class=\"search\" action=\"/\" method=\"get\" role=\"search\">\n"
            "<input type=\"search\" name=\"q\" value=\"";
    html += EscapeHtml(query);
    // Browsers count maxlength in UTF-16 units, the same unit in which SearchTextFor measures its
    // text against kMaxSearchUnits.
    html += "\" maxlength=\"" + std::to_string(kMaxSearchUnits) +
            "\" aria-label=\"关键词\" placeholder=\"输入关键词，多个关键词用空格分开\">\n"
            "<button type=\"submit\">搜索</button>\n"
            "<details class=\"lucky\"><summary>碰碰运气</summary><div class=\"menu\">"
            "<a href=\"/?lucky=av\">我是宅男</a><a href=\"/?lucky=movie\">电影爱好者</a></div></details>\n"
            "</form>\n";
    if (!hotwords.empty()) {
        html += "<nav class=\"hot\" aria-label=\"热门搜索词\"><span>热门搜索词：</span>";
        // Each word is written twice in two encodings: percent-encoded as the q parameter of the
        // address, and escaped as the text of the link.
        for (const auto& word : hotwords) {
            html += "<a href=\"" + SearchHref(word) + "\">" + EscapeHtml(word) + "</a>";
        }
        html += "</nav>\n";
    }
    html += "</header>\n";
    return html;
}

// The link for a download manager, with a copy button that script shows.
void AppendLinkAndCopy(std::string& html, const std::string& link, std::string_view playHref) {
    // The caller passes `link` as plain text but `playHref` ready for the attribute, since it is
    // appended below as it stands. An empty `playHref` leaves out the cloud-play link, which is
    // how the play page avoids linking to itself.
    html += "<a class=\"link\" href=\"";
    const std::size_t from = html.size();
    AppendEscapedHtml(html, link);
    // Takes back the escaped form just written, so that the data-link attribute gets the same text
    // as the href without a second pass. It must be cut out before anything else is appended.
    const std::string copy = html.substr(from);
    html += "\">";
    // The link as shown marks its direction controls; the address and the copy keep its bytes.
    AppendEscapedHtml(html, MarkDirectionControls(link));
    html += "</a>\n<div class=\"actions\"><button type=\"button\" class=\"copy\" data-link=\"";
    html += copy;
    html += "\" hidden>复制链接</button>";
    if (!playHref.empty()) {
        html += "<a class=\"play\" href=\"";
        html += playHref;
        html += "\">迅雷云播</a>";
    }
    html += "</div>\n";
}

// The caption goes in as finished markup; callers pass fixed captions or digits. The current page
// becomes a span without an address, and its aria-current attribute is also what the style sheet
// selects to highlight it. Otherwise query "abc" and page 2 give the address "/?q=abc&amp;p=2".
std::string PageLink(std::string_view query, std::size_t page, std::string_view caption, bool current) {
    if (current) {
        return "<span aria-current=\"page\">" + std::string(caption) + "</span>";
    }
    return "<a href=\"" + PageHref("/", {{"q", std::string(query)}, {"p", std::to_string(page)}}) + "\">" +
           std::string(caption) + "</a>";
}

// The search for a name: its words, as many as one search takes.
std::string SearchTextFor(const std::string& name) {
    std::string text;
    std::size_t count = 0;
    for (const auto& term : SplitKeywords(Utf8ToUtf16(name))) {
        std::string longer = text.empty() ? term : text + " " + term;
        // Both limits are tested on the text with the new word already joined, so the space
        // between words counts too. The loop stops at the first word that does not fit and tries
        // no later, shorter one, which keeps the result a run of the name's leading words. If even
        // the first word is too long the result is empty, and the play page then shows no
        // same-name link.
        if (++count > kMaxSearchTerms || Utf8ToUtf16(longer).size() > kMaxSearchUnits) {
            break;
        }
        text = std::move(longer);
    }
    return text;
}

// The page asked for: a decimal number, read after percent-decoding. A number past the last page asks for
// the last page however many digits it has (the caller clamps); anything else asks for the first page.
std::size_t PageNumber(const QueryString& params) {
    const auto text = params.Text("p");
    // The digit test comes first because from_chars would read "12a" as 12 and leave the rest.
    // With it, "12a", "-3" and an empty value all ask for page 1, while "007" still reads as 7.
    if (!text || text->empty() ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 1;
    }
    std::size_t page = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), page);
    // On overflow from_chars leaves `page` at 0, which the last line would turn into page 1. The
    // largest value is returned instead, and the clamp in RenderResultsPage brings it down to the
    // last page.
    if (ec == std::errc::result_out_of_range) {
        return std::numeric_limits<std::size_t>::max();
    }
    return ec != std::errc() || page == 0 ? 1 : page;
}

std::string Pick(const std::vector<std::string>& list) {
    // Without this test size() - 1 would wrap around to the largest index. The empty string
    // returned leaves the search text empty, as if no keyword had been asked for.
    if (list.empty()) {
        return {};
    }
    std::random_device device;
    // Two draws from the device fill the upper and lower half of the 64-bit seed. The cast must
    // come before the shift, since a 32-bit value cannot be shifted by 32. The generator is made
    // anew for each call, so requests running at the same time share no state.
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    std::uniform_int_distribution<std::size_t> index(0, list.size() - 1);
    return list[index(generator)];
}

// Every HTML answer, errors included, is made here and so carries the same security headers.
// "no-store" keeps browsers from showing an earlier copy of a page, whose hits and hot words can
// change. Callers may add headers afterwards, as the loading answer does with Retry-After.
WebResponse HtmlPage(int status, std::string body) {
    WebResponse response;
    response.status = status;
    response.contentType = kHtml;
    response.body = std::move(body);
    response.headers = PageHeaders(kWebContentSecurityPolicy);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The status stays at the default 200. Unlike the pages, an asset may be kept for 3600 seconds, so
// after a change to the style sheet or script a browser can go on using the old one for up to an
// hour.
WebResponse Asset(std::string body, const char* type) {
    WebResponse response;
    response.contentType = type;
    response.body = std::move(body);
    response.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "max-age=3600"}};
    return response;
}

} // namespace

void AppendEscapedHtml(std::string& out, std::string_view utf8) {
    // `i` is the first byte not yet written. Each round copies a run of plain bytes, then deals
    // with the single character that ended it: "a<b" gives "a", "&lt;" and "b" in two rounds.
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Printable ASCII that ends no context goes over in runs.
        std::size_t run = i;
        while (run < utf8.size()) {
            const auto b = static_cast<unsigned char>(utf8[run]);
            // Bytes of 0x7F and above end the run too, so DEL and all multi-byte characters go
            // through the strict decoder below. So do tab and line feed, being under 0x20.
            if (b < 0x20 || b >= 0x7F || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') {
                break;
            }
            ++run;
        }
        out.append(utf8.data() + i, run - i);
        i = run;
        if (i == utf8.size()) {
            break;
        }
        // The `continue` in each case goes on with the outer loop; only the default case falls out
        // of the switch to the decoder.
        switch (utf8[i]) {
        case '&':
            out += "&amp;";
            ++i;
            continue;
        case '<':
            out += "&lt;";
            ++i;
            continue;
        case '>':
            out += "&gt;";
            ++i;
            continue;
        case '"':
            out += "&quot;";
            ++i;
            continue;
        case '\'':
            out += "&#39;";
            ++i;
            continue;
        default:
            break;
        }
        // NextCodePoint moves `i` past what it read, so `start` to `i` spans the original bytes of
        // one character. A valid character is copied from there unchanged; a stray byte or a
        // control character becomes one U+FFFD.
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(utf8, i, Utf8Reading::Strict);
        if (cp >= kStrayByte || IsControlCharacter(cp)) {
            out += "\xEF\xBF\xBD"; // U+FFFD
        } else {
            out.append(utf8.data() + start, i - start);
        }
    }
}

std::string EscapeHtml(std::string_view utf8) {
    std::string out;
    // Leaves room for the text to grow by an eighth. This is only a guess at the cost of the
    // references; longer results still grow as needed.
    out.reserve(utf8.size() + utf8.size() / 8);
    AppendEscapedHtml(out, utf8);
    return out;
}

std::string PageHref(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string href(path);
    // The first parameter follows "?" and the later ones "&"; with no parameters the path stays
    // bare.
    char separator = '?';
    for (const auto& [name, value] : params) {
        href += separator;
        href += PercentEncodeUtf8(name);
        href += '=';
        href += PercentEncodeUtf8(value);
        separator = '&';
    }
    // Escaping runs once over the whole address, after the values are encoded. It turns the
    // separators into "&amp;", so q=abc and p=2 on "/" give "/?q=abc&amp;p=2".
    return EscapeHtml(href);
}

std::string GroupDigits(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the number of digits still to come is a multiple of three. For
        // 734003200 that is at i = 3 (six left) and i = 6 (three left). The test on `i` keeps a
        // comma from standing in front of the first digit.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return out;
}

std::string RenderHomePage(const std::vector<std::string>& hotwords) {
    std::string html = Head(kSiteName);
    html += TopBar({}, hotwords);
    html += "<main class=\"home\"></main>\n";
    html += kTail;
    return html;
}

std::string RenderResultsPage(const ResultsPage& results, const std::vector<std::string>& hotwords) {
    std::string html = Head(results.query + " - " + kSiteName);
    html += TopBar(results.query, hotwords);
    html += "<main class=\"results\">\n";
    const std::size_t total = results.hits.size();
    // This case must return before the page arithmetic: with no hits there would be 0 pages, and
    // std::clamp requires its lower bound of 1 not to exceed the upper one.
    if (total == 0) {
        html += "<p class=\"none\">没有搜索到数据！</p>\n";
        if (results.cutShort) {
            html += "<p class=\"note\">搜索超时，请稍后再试或换个关键词。</p>\n";
        }
        html += "</main>\n";
        html += kTail;
        return html;
    }
    // Rounds up, so 101 hits at 50 a page make (101 + 49) / 50 = 3 pages. The number asked for is
    // then brought into 1 to 3, whatever the address said.
    const std::size_t pages = (total + kHitsPerPage - 1) / kHitsPerPage;
    const std::size_t page = std::clamp<std::size_t>(results.page, 1, pages);
    html += "<p class=\"count\">共 <strong>" + std::to_string(total) + "</strong> 条结果";
    if (pages > 1) {
        html += "，第 " + std::to_string(page) + " / " + std::to_string(pages) + " 页";
    }
    html += "</p>\n";
    if (results.capped) {
        html +=
            "<p class=\"note\">只列出最好的 " + std::to_string(total) + " 条，加个关键词可以找得更准。</p>\n";
    }
    if (results.cutShort) {
        html += "<p class=\"note\">搜索超时，只列出了已经找到的结果。</p>\n";
    }
    // Hits are shown from `first` up to but not including `last`. On page 3 of 101 hits that is
    // index 100 up to 101, one hit, and the list numbering starts at 101.
    const std::size_t first = (page - 1) * kHitsPerPage;
    const std::size_t last = std::min(total, first + kHitsPerPage);
    // Room for about 1200 bytes a hit, to save repeated growth while the rows are appended; the
    // output does not depend on it.
    html.reserve(html.size() + (last - first) * 1200);
    html += "<ol class=\"hits\" start=\"" + std::to_string(first + 1) + "\">\n";
    for (std::size_t i = first; i < last; ++i) {
        const CatalogHit& hit = results.hits[i];
        // The link is built from the name as the catalog holds it. Shortening and marking of
        // direction controls apply only to the title shown, so they cannot change what is copied
        // or downloaded.
        const std::string link = FormatEd2kLink(Ed2kLink{hit.name, hit.size, hit.hash, hit.aich});
        html += "<li class=\"hit\">\n<div class=\"title\" title=\"";
        AppendEscapedHtml(html, MarkDirectionControls(hit.name));
        html += "\">";
        AppendEscapedHtml(html, MarkDirectionControls(ShortTitle(hit.name)));
        html += "</div>\n<div class=\"size\">";
        AppendEscapedHtml(html, FormatSize(hit.size));
        html += "</div>\n";
        // The pages' own form of the link holds nothing to escape.
        AppendLinkAndCopy(html, link, "/home.html?playurl=" + PagePlayUrl(link));
        html += "</li>\n";
    }
    html += "</ol>\n";
    if (pages > 1) {
        html += "<nav class=\"pages\" aria-label=\"分页\">";
        if (page > 1) {
            html += PageLink(results.query, page - 1, "上一页", false);
        }
        // The window starts five pages before the current one, or at page 1, and spans at most
        // ten. Page 12 of 30 gives 7 to 16; page 28 gives 23 to 30, since the start is not moved
        // back to fill up ten. The test comes before the subtraction because the unsigned result
        // would wrap on the first pages.
        const std::size_t from = page > kPageLinks / 2 ? page - kPageLinks / 2 : 1;
        const std::size_t to = std::min(pages, from + kPageLinks - 1);
        for (std::size_t n = from; n <= to; ++n) {
            html += PageLink(results.query, n, std::to_string(n), n == page);
        }
        if (page < pages) {
            html += PageLink(results.query, page + 1, "下一页", false);
        }
        html += "</nav>\n";
    }
    html += "</main>\n";
    html += kTail;
    return html;
}

std::string RenderPlayPage(const Ed2kLink& link) {
    const std::string text = FormatEd2kLink(link);
    // Three forms of the name are in use: `shownName` is plain text for Head, which escapes it
    // itself, `name` is the escaped form for the markup here, and the search text is taken from
    // the unmarked link.name so that the marks do not become search words.
    const std::string shownName = MarkDirectionControls(link.name);
    const std::string name = EscapeHtml(shownName);
    const std::string sameName = SearchTextFor(link.name);
    std::string html = Head(shownName + " - 迅雷云播");
    // An empty list of hot words leaves that row out, while the search box is filled with the
    // words of the file's name.
    html += TopBar(sameName, {});
    html += "<main class=\"play\">\n<h1>" + name + "</h1>\n<dl class=\"file\">\n";
    html += "<dt>文件名</dt><dd class=\"name\">" + name + "</dd>\n";
    html += "<dt>大小</dt><dd class=\"size\">" + EscapeHtml(FormatSize(link.size)) + "（" +
            GroupDigits(link.size) + " 字节）</dd>\n";
    html += "<dt>Hash</dt><dd class=\"hash\"><code>" + EscapeHtml(link.hash) + "</code></dd>\n";
    html += "<dt>链接</dt><dd>";
    AppendLinkAndCopy(html, text, {});
    html += "</dd>\n</dl>\n";
    if (!sameName.empty()) {
        html += "<p class=\"same\"><a href=\"" + SearchHref(sameName) + "\">搜索同名资源：" +
                EscapeHtml(MarkDirectionControls(sameName)) + "</a></p>\n";
    }
    html += "</main>\n";
    html += kTail;
    return html;
}

std::string RenderErrorPage(std::string_view title, std::string_view message) {
    std::string html = Head(std::string(title) + " - " + kSiteName);
    html += TopBar({}, {});
    html += "<main class=\"error\">\n<h1>" + EscapeHtml(title) + "</h1>\n<p>" + EscapeHtml(message) +
            "</p>\n<p><a href=\"/\">返回青梧网页版</a></p>\n</main>\n";
    html += kTail;
    return html;
}

// Paths are compared exactly, so "/home.html/" gets the 404 page. A path added here also has to be
// registered in Route to be served.
WebResponse WebSite::Get(std::string_view path, std::string_view query, std::string_view client) {
    if (path == "/") {
        return Search(query, client);
    }
    if (path == "/home.html") {
        return Play(query);
    }
    if (path == "/web.css") {
        return Asset(std::string(kStyleSheet) + std::string(kOffscreen), "text/css; charset=utf-8");
    }
    if (path == "/web.js") {
        return Asset(std::string(kScript), "text/javascript; charset=utf-8");
    }
    return HtmlPage(404, RenderErrorPage("页面不存在", "这个地址没有页面。"));
}

WebResponse WebSite::Search(std::string_view query, std::string_view client) {
    const QueryString params(query);
    std::string text = params.Text("q").value_or(std::string());
    // A typed text wins over the lucky parameter, which counts only when q is absent or decodes to
    // nothing. An unknown lucky value or an empty list leaves the text empty.
    if (text.empty()) {
        // 碰碰运气: a keyword of the client's lists, drawn here.
        const auto lucky = params.Text("lucky");
        if (lucky == "av") {
            text = Pick(endpoint_.Config().avList);
        } else if (lucky == "movie") {
            text = Pick(endpoint_.Config().movieList);
        }
    }
    // The search runs even on an empty text: the endpoint's NoKeywords answer is what brings up
    // the home page, so a plain "/" takes this way too.
    WebSearchOutcome found = endpoint_.SearchForWeb(Utf8ToUtf16(text), client);
    switch (found.status) {
    case WebSearchOutcome::Status::NoKeywords:
        return HtmlPage(200, RenderHomePage(endpoint_.Hotwords()));
    case WebSearchOutcome::Status::TooLong:
        return HtmlPage(400, RenderErrorPage("搜索词太长", "一次搜索最多 " + std::to_string(kMaxSearchUnits) +
                                                               " 个字符、" + std::to_string(kMaxSearchTerms) +
                                                               " 个关键词。"));
    case WebSearchOutcome::Status::Loading: {
        WebResponse response =
            HtmlPage(503, RenderErrorPage("请稍后再搜索", "服务正在载入资源目录，请过一会儿再搜索。"));
        // Asks the client to wait 5 seconds before it tries again, which goes with status 503.
        response.headers.emplace_back("Retry-After", "5");
        return response;
    }
    case WebSearchOutcome::Status::Done:
        break;
    }
    ResultsPage results;
    // `text` and `found.hits` are moved from in this block, so the search above and the size test
    // for `capped` must come before the moves. A configured limit below 1 counts as 1 here.
    // Reaching the limit exactly also sets `capped`, since the count cannot tell whether more hits
    // existed.
    results.query = std::move(text);
    results.capped =
        found.hits.size() >= static_cast<std::size_t>(std::max(endpoint_.Config().maxResults, 1));
    results.cutShort = found.cutShort;
    results.hits = std::move(found.hits);
    results.page = PageNumber(params);
    return HtmlPage(200, RenderResultsPage(results, endpoint_.Hotwords()));
}

WebResponse WebSite::Play(std::string_view query) {
    const QueryString params(query);
    // The value is taken still encoded, because IsClientAddressOf below compares the address as it
    // was sent; decoding it first would lose that form.
    const auto raw = params.Raw("playurl");
    if (!raw || raw->empty()) {
        return HtmlPage(400,
                        RenderErrorPage("链接无效", "地址里缺少 playurl 参数：要打开的 ed2k 文件链接。"));
    }
    const auto reading = ReadPlayUrl(*raw);
    if (!reading) {
        return HtmlPage(400,
                        RenderErrorPage("链接无效", "playurl 参数不是一个有效的 ed2k 文件链接（ed2k://|file|"
                                                    "文件名|大小|Hash|/）。"));
    }
    Ed2kLink link = reading->link;
    if (reading->form == PlayUrlReading::Form::Client) {
        // The catalog's own link wins when the address is exactly the client's form of it.
        for (const CatalogHit& file : endpoint_.FilesWithHash(link.hash)) {
            Ed2kLink known{file.name, file.size, file.hash, file.aich};
            // The hash lookup can return several files, so size and exact address decide, and the
            // first match ends the loop. If none matches, the page shows the link as it was read
            // from the address.
            if (file.size == link.size && IsClientAddressOf(*raw, known)) {
                link = std::move(known);
                break;
            }
        }
    }
    return HtmlPage(200, RenderPlayPage(link));
}

namespace {

// Takes the page by value so that its body and headers can be moved instead of copied.
HttpResponse ToHttp(WebResponse page) {
    HttpResponse response;
    response.status = page.status;
    response.SetBody(std::move(page.body), std::move(page.contentType));
    response.headers = std::move(page.headers);
    return response;
}

} // namespace

// Needs no WebSite, so Route can hand it to the server as the refusal for the two shared routes.
WebResponse BusyPage() {
    return HtmlPage(429, RenderErrorPage("请稍后再搜索", "这个地址同时发出的搜索太多，请过一会儿再搜索。"));
}

void WebSite::Route(HttpServer& server) {
    // The handler captures `this`, so the site must outlive the server's use of these routes. It
    // counts each request it answers, the style sheet and script included; refusals made by `busy`
    // are not counted.
    const auto page = [this](const HttpRequest& req) {
        endpoint_.CountWebPage();
        return ToHttp(Get(req.path, req.query, req.client));
    };
    const auto busy = [](const HttpRequest&) { return ToHttp(BusyPage()); };
    // The search and the play page read the catalog: they take their turn with the client's searches.
    server.Handle("/", {"GET"}, page, RouteWork::Shared, busy);
    server.Handle("/home.html", {"GET"}, page, RouteWork::Shared, busy);
    // The assets do not read the catalog, so they are registered without RouteWork::Shared and
    // without a busy page.
    server.Handle("/web.css", {"GET"}, page);
    server.Handle("/web.js", {"GET"}, page);
}

} // namespace qarn
