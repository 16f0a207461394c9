#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn {

// The service's configuration file: one "key = value" per line, "#" starts a comment line, lists are
// comma-separated. Unknown keys are an error, so that a misspelt key does not go unnoticed.
struct ServiceConfig {
    std::string listen = "127.0.0.1:8080";
    std::string db = "qarn-catalog.db";
    // A PostgreSQL catalog: where the query log and its votes are written when `db` is a standby (or a
    // multi-host address that may pick one); empty: `db` itself.
    std::string dbWrite;
    std::optional<std::string> passphrase; // see ServicePassphrase
    int maxResults = 1000;
    int hotwordCount = 8;
    // Where /metrics is served (Prometheus text format); loopback by default, so that the public port does
    // not show it. Unset while `listen` has port 0: any free loopback port.
    std::optional<std::string> metricsListen;
    // Proxies (addresses, networks) whose X-Forwarded-For names the client.
    std::vector<std::string> trustedProxies;
    int threads = 32;               // workers for searches and the other requests that read the catalog
    int searchesPerAddress = 2;     // one client address's requests in progress at once; more wait their turn
    int longestWaitMs = 2000;       // a request waiting longer for its turn is refused (429)
    int connectionsPerAddress = 64; // open connections of one client address (trusted proxies excepted)
    int headerTimeoutSeconds = 10;  // for a request's header to arrive
    int bodyTimeoutSeconds = 30;    // for its body to arrive
    int idleTimeoutSeconds = 30;    // an idle connection is closed after this
    int stopTimeoutSeconds = 10;    // on SIGTERM, the requests in progress are finished within this
    // While the catalog's database does not answer (a failover), searches are answered from the index for
    // this long; 0: refused at once.
    int maxStalenessSeconds = 60;
    // import, remove and stats on PostgreSQL wait this long for a primary that answers (a failover).
    int writeWaitSeconds = 30;
    int replyCacheMb = 128;         // sealed search replies kept; 0: none
    int searchBudgetMs = 200;       // a search answers with what it found once this much time has passed
    int hotwordRefreshSeconds = 60; // how often the hot words are counted again
    std::filesystem::path queryLog; // the query log's file; empty: beside the catalog (QueryLogPathFor)
    std::vector<std::string> hotwords;
    std::vector<std::string> avList;
    std::vector<std::string> movieList;
    double latestVersion = 1.0;
    std::string downloadUrl;
    std::filesystem::path pagesDir; // where taobao.htm lives; empty: the built-in data folder
};

class EConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pass phrase the service seals with: QARN_PASSPHRASE from the environment when it is set (not empty) and
// differs from the built-in value, otherwise the configuration's `passphrase`, otherwise the built-in value
// (the build's QARN_PASSPHRASE setting, the client's default too).
std::u16string ServicePassphrase(const ServiceConfig& config);

// Raises EConfigError naming the file and line of the first fault.
ServiceConfig LoadServiceConfig(const std::filesystem::path& file);
ServiceConfig ParseServiceConfig(const std::string& text, const std::string& origin);

// "HOST:PORT" or "[V6]:PORT"; nullopt when the text is not of that form or the port is above 65535.
struct ListenAddress {
    std::string host;
    int port = 0;
};
std::optional<ListenAddress> ParseListenAddress(const std::string& text);

inline constexpr const char* kDefaultMetricsListen = "127.0.0.1:9464";
// Where /metrics is served: `metrics_listen`; unset, kDefaultMetricsListen, or port 0 on loopback when the
// service listens on port 0 (any free port).
std::string MetricsListenOf(const ServiceConfig& config);

} // namespace qarn
