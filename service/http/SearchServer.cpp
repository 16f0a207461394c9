/*
 * Builds the service's HTTP routes on one HttpServer and works out that server's limits from the
 * configuration and the process's descriptor limit. The constructor does the wiring: REST posts go
 * to the Endpoint, the health check reads the server's draining flag and the Endpoint's state, and
 * the pages are answered from strings prepared at start, so no request reads a file. Handlers keep
 * references to the Endpoint and to the server member, so the Endpoint must outlive this object.
 * Refusals are logged in two places that are kept from overlapping: in the REST handler and in the
 * server's logger.
 */
#include "SearchServer.h"

#include "ServiceLog.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace qarn {

namespace {

constexpr const char* kRestPath = "/api/REST";
constexpr const char* kHtml = "text/html; charset=utf-8";
// The placeholder pages: their own inline style, nothing else.
constexpr const char* kPlaceholderPolicy = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                                           "form-action 'none'; frame-ancestors 'none'";
// The shopping page is the operator's own (pages_dir): what it loads is left to it; it is not framed, and its
// base and plug-ins are not changed.
constexpr const char* kShoppingPolicy = "base-uri 'none'; object-src 'none'; frame-ancestors 'none'";

// Both arguments go into the markup unescaped, so they must already be valid HTML text.
std::string PlaceholderPage(const std::string& title, const std::string& text) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title>\n<style>body{font-family:sans-serif;background:#232323;color:#c0c0c0;margin:3em}"
           "h1{color:#e0e0e0}</style></head>\n<body><h1>" +
           title + "</h1><p>" + text +
           "</p><p>This page is served by the local qarn-service.</p></body></html>\n";
}

// A file that cannot be opened and an empty one both give an empty string; the caller treats
// either as no page.
std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

HttpResponse HtmlResponse(const std::string& html, const char* policy) {
    HttpResponse response;
    response.SetBody(html, kHtml);
    AddPageHeaders(response, policy);
    return response;
}

} // namespace

// With 1024 descriptors and 8 workers, 64 + 16 + 8 = 88 are kept and 936 are left for connections.
// With 100 descriptors, 100 is not above 88 + 16, so the answer is the least, 16. Comparing before
// subtracting keeps the unsigned difference from wrapping round when the limit is below what is
// kept. The upper bound, 16777216, holds however large the limit is.
std::size_t PublicConnectionsWithin(std::uint64_t descriptors, std::size_t workers) {
    const std::uint64_t keep = kDescriptorsKept + kMetricsConnections + workers;
    return descriptors > keep + kLeastConnections
               ? static_cast<std::size_t>(std::min<std::uint64_t>(descriptors - keep, std::uint64_t{1} << 24))
               : kLeastConnections;
}

HttpLimits HttpLimitsOf(const ServiceConfig& config) {
    HttpLimits limits;
    rlimit descriptors{};
    // When the limit cannot be read or is unlimited, both fields keep the defaults of HttpLimits.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        limits.maxConnections =
            PublicConnectionsWithin(descriptors.rlim_cur, static_cast<std::size_t>(config.threads));
        // For 936 connections this reserves 58; for 100 it would be 6, so the floor of 8 applies.
        limits.reservedForNewAddresses = std::max<std::size_t>(8, limits.maxConnections / 16);
    }
    limits.connectionsPerAddress = static_cast<std::size_t>(config.connectionsPerAddress);
    limits.headerTimeout = std::chrono::seconds(config.headerTimeoutSeconds);
    limits.bodyTimeout = std::chrono::seconds(config.bodyTimeoutSeconds);
    limits.idleTimeout = std::chrono::seconds(config.idleTimeoutSeconds);
    limits.maxBody = kMaxRequestBody;
    limits.workers = static_cast<std::size_t>(config.threads);
    limits.runningPerAddress = static_cast<std::size_t>(config.searchesPerAddress);
    // One request at a time per connection: an address cannot have more waiting than connections.
    limits.waitingPerAddress = static_cast<std::size_t>(config.connectionsPerAddress);
    limits.longestWait = std::chrono::milliseconds(config.longestWaitMs);
    return limits;
}

SearchServer::SearchServer(Endpoint& endpoint, const std::filesystem::path& pagesDir, HttpLimits limits,
                           TrustedProxies proxies, ServedPages* served, ServiceMetrics* metrics)
    : server_(limits, std::move(proxies), metrics) {
    auto& server = server_;
    server.Handle(
        kRestPath, {"POST"},
        [&endpoint](const HttpRequest& req) {
            // The outcome is a local value, so its body can be moved out; status and rejection are
            // still read below.
            RestOutcome outcome = endpoint.HandleRestRequest(req.body, req.client);
            HttpResponse response;
            response.status = outcome.status;
            response.contentType = outcome.contentType;
            response.body = std::move(outcome.body);
            // The logger set at the end skips POST requests to this path, so a refusal gets one
            // line, with its reason, from here.
            if (!outcome.rejection.empty()) {
                RequestLog().Line(std::to_string(outcome.status) + " POST " + kRestPath + " from " +
                                  req.client + ": " + outcome.rejection);
            }
            return response;
        },
        RouteWork::Shared);

    // For load balancers: 503 until the search index holds the catalog, and once the service is stopping.
    server.Handle("/healthz", {"GET"}, [&endpoint, &server](const HttpRequest&) {
        HttpResponse response;
        // Looked at before the catalog's state, so that a stopping server with a ready catalog
        // still answers 503.
        if (server.IsDraining()) {
            response = PlainTextResponse(503, "stopping");
            response.SetHeader("Cache-Control", "no-store");
            return response;
        }
        switch (endpoint.State()) {
        case CatalogStore::State::Ready:
            response = PlainTextResponse(200, "ok");
            break;
        case CatalogStore::State::Loading:
            response = PlainTextResponse(503, "loading the catalog");
            break;
        case CatalogStore::State::Stale:
            response =
                PlainTextResponse(200, "ok, stale: the catalog database is unreachable; answering from "
                                       "the index as it stood");
            break;
        case CatalogStore::State::Unreachable:
            response = PlainTextResponse(503, "catalog database unreachable");
            break;
        }
        // A cached answer would hide a change of state from whoever polls.
        response.SetHeader("Cache-Control", "no-store");
        return response;
    });

    // The shopping tab's page, read once at start.
    const std::string shopping = ReadFile(pagesDir / "taobao.htm");
    // A missing page does not stop the start: the route is still added and answers 404.
    if (shopping.empty()) {
        LogServiceLine("no shopping page at " + (pagesDir / "taobao.htm").string());
    }
    // The handler holds its own copy of the text, so a changed file shows only after a restart.
    server.Handle("/taobao.htm", {"GET"}, [shopping](const HttpRequest&) {
        if (shopping.empty()) {
            return PlainTextResponse(404, "no shopping page");
        }
        return HtmlResponse(shopping, kShoppingPolicy);
    });

    if (served != nullptr) {
        served->Route(server);
    }
    const std::string downloads =
        PlaceholderPage("下载常用工具", "Tool downloads are not hosted by this service.");
    const std::pair<const char*, std::string> pages[] = {
        {"/guide", PlaceholderPage("购物指南", "A placeholder for the shopping-guide site.")},
        {"/vip", PlaceholderPage("VIP", "A placeholder for the VIP offer page.")},
        {"/download", downloads},
    };
    for (const auto& [path, html] : pages) {
        // Each handler copies its page, since the array ends with the constructor.
        server.Handle(path, {"GET"},
                      [html = html](const HttpRequest&) { return HtmlResponse(html, kPlaceholderPolicy); });
    }
    // One tool's page: /download/NAME.
    server.HandlePrefix("/download/", {"GET"}, [downloads](const HttpRequest& req) {
        // 10 is the length of "/download/", so the search begins at the name: /download/a gets the
        // page, /download/a/b a 404.
        if (req.path.find('/', 10) != std::string::npos) {
            return PlainTextResponse(404, "not found");
        }
        return HtmlResponse(downloads, kPlaceholderPolicy);
    });

    // The REST handler logs its own refusals; everything else refused is logged here, without bodies.
    server.SetLogger([](const HttpRequest& req, const HttpResponse& res) {
        // Answers with 429 are left out too, and so is the 503 that health checks get repeatedly
        // while loading or stopping. Another method refused on the REST path is not covered by the
        // exception for POST.
        if (res.status < 400 || res.status == 429 || (req.method == "POST" && req.path == kRestPath) ||
            (req.path == "/healthz" && res.status == 503)) {
            return;
        }
        // Method and path are both the client's text, so both go through LoggablePath before they
        // reach the log.
        RequestLog().Line(std::to_string(res.status) + " " + LoggablePath(req.method) + " " +
                          LoggablePath(req.path) + " from " + req.client);
    });
}

// This body runs before server_ is destroyed, so the server is stopped while the member its
// handlers refer to still exists.
SearchServer::~SearchServer() {
    Stop();
}

} // namespace qarn
