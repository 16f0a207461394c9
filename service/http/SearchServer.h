#pragma once

#include "Endpoint.h"
#include "HttpServer.h"
#include "SecurityHeaders.h"

#include <chrono>
#include <cstdint>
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
    // See HttpServer::Drain; /healthz answers 503 from its start.
    std::size_t Drain(std::chrono::milliseconds bound) { return server_.Drain(bound); }
    bool IsRunning() const { return server_.IsRunning(); }

private:
    HttpServer server_;
};

// The limits the configuration sets (connections, time limits, fair sharing), and the connections in all that
// the process's descriptor limit leaves room for (PublicConnectionsWithin).
HttpLimits HttpLimitsOf(const ServiceConfig& config);

// Descriptors kept from the public port's connections: the catalog's connections (one a worker at most),
// files, the log, the feed; and the metrics port's connections.
inline constexpr std::size_t kDescriptorsKept = 64;
inline constexpr std::size_t kMetricsConnections = 16;
inline constexpr std::size_t kLeastConnections = 16;
// The public port's connections in all within `descriptors` (the process's limit): what the rest of the
// process may need is kept back, and never fewer than kLeastConnections.
std::size_t PublicConnectionsWithin(std::uint64_t descriptors, std::size_t workers);

} // namespace qarn
