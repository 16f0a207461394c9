#pragma once

#include "Endpoint.h"
#include "HttpServer.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qarn {

// Pages served besides the REST function (the web version, WebPages.h); they must outlive the server.
class ServedPages {
public:
    virtual ~ServedPages() = default;
    virtual void Route(HttpServer& server) = 0;
};

// The security headers of every page the service makes: `contentSecurityPolicy`, no sniffing, no framing, no
// referrer.
std::vector<std::pair<std::string, std::string>> PageHeaders(std::string_view contentSecurityPolicy);
void AddPageHeaders(HttpResponse& response, std::string_view contentSecurityPolicy);

// The HTTP side of the service: POST /api/REST through the Endpoint, /healthz for load balancers, the web
// version (ServedPages), the sample shopping page and the local placeholder pages. Searches and the other
// REST functions run in their client's turn (HttpServer.h).
class SearchServer final {
public:
    SearchServer(Endpoint& endpoint, const std::filesystem::path& pagesDir, HttpLimits limits,
                 TrustedProxies proxies, ServedPages* pages = nullptr, ServiceMetrics* metrics = nullptr);
    ~SearchServer();
    SearchServer(const SearchServer&) = delete;
    SearchServer& operator=(const SearchServer&) = delete;

    int Bind(const std::string& host, int port) { return server_.Bind(host, port); }
    bool Run() { return server_.Run(); }
    void Stop() { server_.Stop(); }
    bool IsRunning() const { return server_.IsRunning(); }

private:
    HttpServer server_;
};

// The limits the configuration sets (connections, time limits, fair sharing).
HttpLimits HttpLimitsOf(const ServiceConfig& config);

} // namespace qarn
