/*
 * Reads the service's "key = value" configuration into a ServiceConfig and works out the settings
 * that depend on more than one source. LoadServiceConfig reads the file and passes its text to
 * ParseServiceConfig, which checks one line at a time and throws EConfigError, naming the origin
 * and line, at the first bad one. Keys that are absent keep the defaults of ServiceConfig.
 * ServicePassphrase and MetricsListenOf are applied to the parsed result, since they weigh a
 * setting against the environment or against another setting.
 */
#include "ServiceConfig.h"

#include "ServiceDefaults.h"
#include "TextConv.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qarn {

namespace {

// Strips "\r" as well, so that files with CRLF line ends parse alike; getline has already taken
// the "\n".
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Empty items are dropped: "a, ,b," gives a and b, and an empty value gives an empty list.
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // With <=, a start equal to the size still takes one last, empty piece; start then moves past
    // the end and the loop stops.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        std::string item = Trim(text.substr(start, comma - start));
        if (!item.empty()) {
            items.push_back(std::move(item));
        }
        start = comma + 1;
    }
    return items;
}

// The number must fill the whole text and lie within min and max, both included. "8x", "+5", an
// empty text and a number too large for int all give nullopt.
std::optional<int> ParseCount(const std::string& text, int min, int max) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseVersion(const std::string& text) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Written as !(value >= 0) so that NaN, which from_chars accepts and which fails every
    // comparison, is refused along with negatives; the upper bound refuses infinity.
    if (ec != std::errc() || ptr != text.data() + text.size() || !(value >= 0) || value > 1e9) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host ::1
// and port 8080. Port 0 is accepted; an empty host is not.
std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // Fewer than three characters would be "[]" or less, with no host inside.
        if (host.size() < 3 || host.back() != ']') {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // An IPv6 host without brackets is refused, because in "::1:8080" the port cannot be told
        // from the address.
        return std::nullopt;
    }
    const auto port = ParseCount(text.substr(colon + 1), 0, 65535);
    if (!port) {
        return std::nullopt;
    }
    return ListenAddress{host, *port};
}

// QARN_PASSPHRASE wins over the configuration file, which wins over the built-in passphrase. A
// variable that is empty or equals the built-in text counts as not set, so the file's passphrase
// is used when there is one.
std::u16string ServicePassphrase(const ServiceConfig& config) {
    const std::u16string builtIn = Utf8ToUtf16(service_defaults::kPassphrase);
    const char* env = std::getenv("QARN_PASSPHRASE");
    const std::u16string fromEnv = env != nullptr && *env != '\0' ? Utf8ToUtf16(env) : builtIn;
    if (fromEnv != builtIn || !config.passphrase) {
        return fromEnv;
    }
    return Utf8ToUtf16(*config.passphrase);
}

namespace {

// The connection and fair-sharing limits, each a whole number within its bounds.
struct Limit {
    const char* key;
    int least;
    int most;
    // The ServiceConfig member the number goes to, which lets one branch of ParseServiceConfig
    // serve the whole table.
    int ServiceConfig::*field;
};
// A new whole-number setting needs only a row here, provided that no earlier branch of
// ParseServiceConfig tests for its key.
constexpr Limit kLimits[] = {
    {"connections_per_address", 1, 1000000, &ServiceConfig::connectionsPerAddress},
    {"header_timeout_seconds", 1, 3600, &ServiceConfig::headerTimeoutSeconds},
    {"body_timeout_seconds", 1, 3600, &ServiceConfig::bodyTimeoutSeconds},
    {"idle_timeout_seconds", 1, 86400, &ServiceConfig::idleTimeoutSeconds},
    {"stop_timeout_seconds", 0, 3600, &ServiceConfig::stopTimeoutSeconds},
    {"max_staleness_seconds", 0, 86400, &ServiceConfig::maxStalenessSeconds},
    {"write_wait_seconds", 0, 3600, &ServiceConfig::writeWaitSeconds},
    {"searches_per_address", 1, 1024, &ServiceConfig::searchesPerAddress},
    {"longest_wait_ms", 1, 600000, &ServiceConfig::longestWaitMs},
};

} // namespace

// A key given twice keeps its last value, and a list is replaced, not extended. An unknown key is
// an error, so a misspelt setting does not go unnoticed.
ServiceConfig ParseServiceConfig(const std::string& text, const std::string& origin) {
    ServiceConfig config;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Captures lineNo by reference, so it reports the line being read. It throws, so the code
    // after a failed check is not reached and *n there has a value.
    auto fail = [&](const std::string& what) {
        throw EConfigError(origin + ":" + std::to_string(lineNo) + ": " + what);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // A UTF-8 byte order mark would otherwise become part of the first key and make it
        // unknown.
        if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) {
            line.erase(0, 3);
        }
        const std::string trimmed = Trim(line);
        // Only a "#" that starts the line makes a comment; after a value it belongs to the value.
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        // The first "=" splits the line, so a value may hold more of them, as a database address
        // ending in "?sslmode=require" does.
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos) {
            fail("expected key = value");
        }
        const std::string key = Trim(std::string_view(trimmed).substr(0, eq));
        const std::string value = Trim(std::string_view(trimmed).substr(eq + 1));
        if (key == "listen") {
            if (!ParseListenAddress(value)) {
                fail("listen must be HOST:PORT");
            }
            // Kept as text after the check; MetricsListenOf parses it again.
            config.listen = value;
        } else if (key == "db") {
            if (value.empty()) {
                fail("db must not be empty");
            }
            config.db = value;
        } else if (key == "db_write") {
            config.dbWrite = value;
        } else if (key == "passphrase") {
            // An empty passphrase is passed over, leaving the setting as it was, so
            // ServicePassphrase can still fall back to the built-in one.
            if (!value.empty()) {
                config.passphrase = value;
            }
        } else if (key == "max_results") {
            const auto n = ParseCount(value, 1, 100000);
            if (!n) {
                fail("max_results must be a number from 1 to 100000");
            }
            config.maxResults = *n;
        } else if (key == "hotword_count") {
            const auto n = ParseCount(value, 0, 100);
            if (!n) {
                fail("hotword_count must be a number from 0 to 100");
            }
            config.hotwordCount = *n;
        } else if (key == "threads") {
            const auto n = ParseCount(value, 1, 1024);
            if (!n) {
                fail("threads must be a number from 1 to 1024");
            }
            config.threads = *n;
        } else if (key == "metrics_listen") {
            if (!ParseListenAddress(value)) {
                fail("metrics_listen must be HOST:PORT");
            }
            config.metricsListen = value;
        } else if (key == "trusted_proxies") {
            config.trustedProxies = SplitList(value);
        } else if (const auto limit = std::find_if(std::begin(kLimits), std::end(kLimits),
                                                   [&key](const Limit& l) { return key == l.key; });
                   limit != std::end(kLimits)) {
            const auto n = ParseCount(value, limit->least, limit->most);
            if (!n) {
                fail(key + " must be a number from " + std::to_string(limit->least) + " to " +
                     std::to_string(limit->most));
            }
            // For "idle_timeout_seconds = 90" the row found allows 1 to 86400, and 90 is stored in
            // idleTimeoutSeconds.
            config.*(limit->field) = *n;
        } else if (key == "reply_cache_mb") {
            const auto n = ParseCount(value, 0, 65536);
            if (!n) {
                fail("reply_cache_mb must be a number from 0 to 65536");
            }
            config.replyCacheMb = *n;
        } else if (key == "search_budget_ms") {
            const auto n = ParseCount(value, 1, 600000);
            if (!n) {
                fail("search_budget_ms must be a number from 1 to 600000");
            }
            config.searchBudgetMs = *n;
        } else if (key == "hotword_refresh_seconds") {
            const auto n = ParseCount(value, 1, 86400);
            if (!n) {
                fail("hotword_refresh_seconds must be a number from 1 to 86400");
            }
            config.hotwordRefreshSeconds = *n;
        } else if (key == "query_log") {
            if (value.empty()) {
                fail("query_log must not be empty");
            }
            config.queryLog = value;
        } else if (key == "hotwords") {
            config.hotwords = SplitList(value);
        } else if (key == "av_list") {
            config.avList = SplitList(value);
        } else if (key == "movie_list") {
            config.movieList = SplitList(value);
        } else if (key == "latest_version") {
            const auto v = ParseVersion(value);
            if (!v) {
                fail("latest_version must be a number such as 1.0");
            }
            config.latestVersion = *v;
        } else if (key == "download_url") {
            config.downloadUrl = value;
        } else if (key == "pages_dir") {
            config.pagesDir = value;
        } else {
            fail("unknown key \"" + key + "\"");
        }
    }
    return config;
}

ServiceConfig LoadServiceConfig(const std::filesystem::path& file) {
    // Binary mode keeps the bytes as they are on each platform; Trim deals with the "\r" of CRLF.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw EConfigError(file.string() + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    ServiceConfig config = ParseServiceConfig(text.str(), file.string());
    // A relative pages folder is taken from the configuration file's folder.
    if (!config.pagesDir.empty() && config.pagesDir.is_relative()) {
        // With the file /etc/qarn/service.conf, "pages" becomes /etc/qarn/pages, whatever folder
        // the service was started in.
        config.pagesDir = file.parent_path() / config.pagesDir;
    }
    return config;
}

// An address set in the configuration wins. Otherwise the choice follows the port of the main
// listener.
std::string MetricsListenOf(const ServiceConfig& config) {
    if (config.metricsListen) {
        return *config.metricsListen;
    }
    const auto listen = ParseListenAddress(config.listen);
    // Port 0 lets the system pick a free port. The metrics listener then does the same, on
    // loopback, so that services started this way do not compete for one fixed metrics port.
    if (listen && listen->port == 0) {
        return "127.0.0.1:0";
    }
    return kDefaultMetricsListen;
}

} // namespace qarn
