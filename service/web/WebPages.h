#pragma once

// The web version of the search, served by qarn-service itself:
//
//   /                    the search box (搜索, 碰碰运气, 热门搜索词：) with the hot words as links
//   /?q=...&p=N          the hits of a search, 50 a page, through the same search, folding and query log as
//                        the client's searches
//   /?lucky=av|movie     a keyword drawn from the client's keyword lists, searched
//   /home.html?playurl=  the cloud-play page of one link (PlayUrl.h reads the client's addresses)
//   /web.css, /web.js    the look and the copy buttons
//
// The pages are rendered on the server and work without script; the script only adds the copy buttons.
// Every outside text (names from the catalog, the query, the playurl) is escaped for where it stands, the
// pages carry a Content-Security-Policy that allows scripts and styles from the service only (no inline
// script), and nothing redirects.

#include "CatalogTypes.h"
#include "Ed2kLink.h"
#include "SearchServer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

class Endpoint;

inline constexpr std::size_t kHitsPerPage = 50;
inline constexpr const char* kWebContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// Text for HTML element content or a quoted attribute value: "&", "<", ">", '"' and "'" as character
// references, control characters and bytes that are not UTF-8 as U+FFFD.
std::string EscapeHtml(std::string_view utf8);
void AppendEscapedHtml(std::string& out, std::string_view utf8);
// A link to one of the pages: path, then each parameter's name and value in the standard encoding, ready for
// a quoted href attribute ("&" as "&amp;").
std::string PageHref(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params);
// "734,003,200".
std::string GroupDigits(std::uint64_t value);

struct WebResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What a page of hits shows.
struct ResultsPage {
    std::string query; // the search text as typed
    std::vector<CatalogHit> hits;
    std::size_t page = 1; // 1-based, within the pages of `hits`
    bool capped = false;  // the search stopped at max_results
    bool cutShort = false;
};

// The pages themselves, independent of any socket.
std::string RenderHomePage(const std::vector<std::string>& hotwords);
std::string RenderResultsPage(const ResultsPage& results, const std::vector<std::string>& hotwords);
std::string RenderPlayPage(const Ed2kLink& link);
std::string RenderErrorPage(std::string_view title, std::string_view message);
// The page of a search refused because its address has too many searches in progress (status 429).
WebResponse BusyPage();

// Answers the GET requests of the pages above against an Endpoint.
class WebSite final : public ServedPages {
public:
    explicit WebSite(Endpoint& endpoint) : endpoint_(endpoint) {}

    // `path` as requested (without the query), `query` the raw query string, `client` the sender's address.
    // A path that is not one of the pages gets status 404.
    WebResponse Get(std::string_view path, std::string_view query, std::string_view client);

    // Serves the pages from `server`.
    void Route(HttpServer& server) override;

private:
    WebResponse Search(std::string_view query, std::string_view client);
    WebResponse Play(std::string_view query);

    Endpoint& endpoint_;
};

} // namespace qarn
