// qarn-service: the search service of the Qarn client.
//
//   qarn-service serve [--config FILE] [--db PATH] [--listen HOST:PORT] [--metrics-listen HOST:PORT]
//   qarn-service import [--config FILE] [--db PATH] FILE...
//   qarn-service remove [--config FILE] [--db PATH] LINK|HASH|@FILE...
//   qarn-service stats [--config FILE] [--db PATH]

#include "CatalogAddress.h"
#include "Ed2kLink.h"
#include "Endpoint.h"
#include "OpenCatalog.h"
#include "SearchServer.h"
#include "ServiceConfig.h"
#include "ServiceLog.h"
#include "ServiceMetrics.h"
#include "TakeDownList.h"
#include "TextFold.h"
#include "WebPages.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The folder of the shopping page when no pages_dir is configured: the build gives its place relative to the
// program's own folder (bin/../share/qarn), so an installed tree works wherever it is put. The build tree has
// the same layout, its share/qarn being a link to the checkout's data folder.
std::filesystem::path DataDir() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return (program.parent_path() / QARN_SERVICE_DATA_FROM_BINDIR).lexically_normal();
}

constexpr const char* kUsage =
    "usage: qarn-service serve [--config FILE] [--db PATH] [--listen HOST:PORT] [--metrics-listen "
    "HOST:PORT]\n"
    "       qarn-service import [--config FILE] [--db PATH] FILE...\n"
    "       qarn-service remove [--config FILE] [--db PATH] LINK|HASH|@FILE...\n"
    "       qarn-service stats [--config FILE] [--db PATH]\n"
    "\n"
    "serve   answers the desktop client's searches (POST /api/REST), the web version and GET /healthz;\n"
    "        GET /metrics (Prometheus) on --metrics-listen, by default 127.0.0.1:9464\n"
    "import  adds the ed2k file links found in text files to the catalog, in one transaction\n"
    "remove  takes files down: each argument an ed2k link, a hash (32 hex digits) or @FILE (a file of\n"
    "        links or hashes, one or more a line, and nothing else); later imports leave them out\n"
    "stats   prints the catalog's figures\n"
    "\n"
    "exit status: 0 done, 1 failed (nothing changed), 2 usage, 3 the outcome is not known (the connection\n"
    "was lost at the commit): run the command again\n"
    "\n"
    "--db is the catalog: a file (the embedded catalog, created when missing) or a PostgreSQL\n"
    "connection URI, postgresql://USER@HOST:PORT/DATABASE, shared by any number of services\n";

int UsageError(const std::string& what) {
    std::cerr << "qarn-service: " << what << "\n" << kUsage;
    return 2;
}

// The options a command takes and the arguments left over.
struct CommandLine {
    qarn::ServiceConfig config;
    std::optional<std::string> listen;
    std::optional<std::string> metricsListen;
    std::vector<std::string> rest;
};

// Reads --config, --db and (when `withListen`) --listen and --metrics-listen; other arguments starting with
// "--" are refused.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, bool withListen,
                                            std::string& error) {
    CommandLine line;
    std::optional<std::string> configFile;
    std::optional<std::string> db;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string>* target = nullptr;
        if (args[i] == "--config") {
            target = &configFile;
        } else if (args[i] == "--db") {
            target = &db;
        } else if (args[i] == "--listen" && withListen) {
            target = &line.listen;
        } else if (args[i] == "--metrics-listen" && withListen) {
            target = &line.metricsListen;
        } else if (args[i].rfind("--", 0) == 0) {
            error = "unknown argument " + args[i];
            return std::nullopt;
        } else {
            line.rest.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) {
            error = args[i] + " needs a value";
            return std::nullopt;
        }
        *target = args[++i];
    }
    if (configFile) {
        line.config = qarn::LoadServiceConfig(*configFile);
    }
    if (db) {
        line.config.db = *db;
    }
    return line;
}

// Each connection holds a descriptor: the soft limit goes up to the hard one (systemd's LimitNOFILE).
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Serve(const std::vector<std::string>& args) {
    std::string error;
    auto line = ParseCommandLine(args, true, error);
    if (!line) {
        return UsageError(error);
    }
    if (!line->rest.empty()) {
        return UsageError("unknown argument " + line->rest.front());
    }
    qarn::ServiceConfig& config = line->config;
    const std::optional<std::string>& listen = line->listen;
    if (listen) {
        config.listen = *listen;
    }
    const auto address = qarn::ParseListenAddress(config.listen);
    if (!address) {
        return UsageError("--listen must be HOST:PORT, not " + config.listen);
    }
    if (line->metricsListen) {
        config.metricsListen = *line->metricsListen;
    }
    const std::string metricsListen = qarn::MetricsListenOf(config);
    const auto metricsAddress = qarn::ParseListenAddress(metricsListen);
    if (!metricsAddress) {
        return UsageError("--metrics-listen must be HOST:PORT, not " + metricsListen);
    }
    std::string proxiesError;
    auto proxies = qarn::TrustedProxies::Parse(config.trustedProxies, &proxiesError);
    if (!proxies) {
        return UsageError("trusted_proxies: " + proxiesError);
    }
    RaiseDescriptorLimit();
    const std::filesystem::path pagesDir = config.pagesDir.empty() ? DataDir() : config.pagesDir;

    // SIGINT and SIGTERM end the service cleanly; they are taken by one thread that stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The folding tables are read before anything is served, so missing data stops the service here.
    qarn::LoadSearchFolding();
    const std::unique_ptr<qarn::CatalogStore> catalog = qarn::OpenCatalog(config)->OpenStore();
    qarn::ServiceMetrics metrics;
    qarn::Endpoint endpoint(*catalog, config, qarn::ServicePassphrase(config));
    endpoint.SetMetrics(&metrics);
    metrics.WatchCatalog([&endpoint] { return endpoint.ReadCatalog(); });
    qarn::WebSite web(endpoint);
    qarn::SearchServer server(endpoint, pagesDir, qarn::HttpLimitsOf(config), std::move(*proxies), &web,
                              &metrics);
    // /metrics has a listening address of its own (loopback unless configured), so that the public port
    // does not show it.
    qarn::HttpLimits metricsLimits;
    metricsLimits.workers = 1; // its one route is answered on the event loop
    // A few connections: a scraper or two. The one that has waited longest for a request gives way to a
    // newcomer, so idle connections never shut a scraper out.
    metricsLimits.maxConnections = qarn::kMetricsConnections;
    metricsLimits.closeIdleWhenFull = true;
    qarn::HttpServer metricsServer(metricsLimits, qarn::TrustedProxies{});
    metricsServer.Handle("/metrics", {"GET"}, [&metrics](const qarn::HttpRequest&) {
        qarn::HttpResponse response;
        // Made at most once a second, whoever asks how often.
        response.body = metrics.RecentRender(std::chrono::seconds(1));
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.SetHeader("Cache-Control", "no-store");
        return response;
    });
    const int port = server.Bind(address->host, address->port);
    const int metricsPort = metricsServer.Bind(metricsAddress->host, metricsAddress->port);
    std::cout << "listening on " << qarn::FormatHostPort(address->host, port) << std::endl;
    qarn::LogServiceLine("metrics on " + qarn::FormatHostPort(metricsAddress->host, metricsPort));
    std::thread metricsLoop([&metricsServer] { metricsServer.Run(); });

    std::atomic<bool> finished{false};
    // The index loads in the background; scripts that start the service wait for this second line.
    std::thread announceReady([&endpoint, &finished] {
        while (!endpoint.WaitReady(std::chrono::milliseconds(200))) {
            if (finished) {
                return;
            }
        }
        std::cout << "ready" << std::endl;
    });
    // The first SIGINT or SIGTERM stops taking connections and lets the requests held be answered (within
    // stop_timeout_seconds); a second one stops at once.
    std::thread stopper([&server, &metricsServer, &finished, &config, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (finished) {
            return;
        }
        qarn::LogServiceLine("stopping: answering the requests in progress, at most " +
                             std::to_string(config.stopTimeoutSeconds) + " s");
        std::atomic<bool> drained{false};
        std::thread drain([&server, &drained, &config] {
            const std::size_t cut = server.Drain(std::chrono::seconds(config.stopTimeoutSeconds));
            if (cut > 0) {
                qarn::LogServiceLine(std::to_string(cut) + " connections cut at the stop's time limit");
            }
            drained = true;
        });
        const timespec look{0, 100'000'000};
        while (!drained) {
            if (sigtimedwait(&stopSignals, nullptr, &look) > 0) {
                server.Stop();
            }
        }
        drain.join();
        metricsServer.Stop();
    });
    const bool ok = server.Run();
    metricsServer.Stop();
    metricsLoop.join();
    finished = true;
    // Wake the signal thread if the server ended on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    announceReady.join();
    qarn::LogServiceLine("stopped");
    return ok ? 0 : 1;
}

int Import(const std::vector<std::string>& args) {
    std::string error;
    auto line = ParseCommandLine(args, false, error);
    if (!line) {
        return UsageError(error);
    }
    std::vector<std::filesystem::path> files(line->rest.begin(), line->rest.end());
    if (files.empty()) {
        return UsageError("import needs at least one file");
    }
    const qarn::ImportStats stats = qarn::OpenCatalog(line->config)->Import(files, &std::cerr);
    std::cout << "links: " << stats.found << " read, " << stats.added << " added, " << stats.duplicates
              << " duplicates, " << stats.malformed << " malformed, " << stats.servers << " server links, "
              << stats.takenDown << " taken down" << std::endl;
    return 0;
}

int Remove(const std::vector<std::string>& args) {
    std::string error;
    auto line = ParseCommandLine(args, false, error);
    if (!line) {
        return UsageError(error);
    }
    if (line->rest.empty()) {
        return UsageError("remove needs at least one link, hash or @FILE");
    }
    // Every argument is read before anything is taken down.
    std::vector<std::string> hashes;
    for (const auto& arg : line->rest) {
        if (!qarn::ReadTakeDownArgument(arg, hashes, error)) {
            std::cerr << "qarn-service: " << error << "\nnothing was removed" << std::endl;
            return 2;
        }
    }
    const std::vector<qarn::CatalogHit> removed = qarn::OpenCatalog(line->config)->TakeDown(hashes);
    for (const auto& file : removed) {
        std::cout << "removed " << file.hash << " " << file.size << " " << file.name << "\n";
    }
    std::cout << "take-downs: " << hashes.size() << " hashes, " << removed.size() << " files removed"
              << std::endl;
    return 0;
}

std::string FormatTime(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

int Stats(const std::vector<std::string>& args) {
    std::string error;
    auto line = ParseCommandLine(args, false, error);
    if (!line) {
        return UsageError(error);
    }
    if (!line->rest.empty()) {
        return UsageError("unknown argument " + line->rest.front());
    }
    // A missing embedded catalog is an error here ("no catalog at ..."), not a new empty one.
    const std::unique_ptr<qarn::CatalogAccess> catalog = qarn::OpenCatalog(line->config);
    const qarn::CatalogStats stats = catalog->ReadStats();
    const qarn::CatalogAccess::QueryLogCounts logged = catalog->CountQueryLog();
    std::cout << "links: " << stats.files << "\n"
              << "taken down: " << stats.takenDown << "\n"
              << "query log entries: " << logged.entries << " (" << logged.cutShort << " cut short)\n"
              << "imports: " << stats.imports << "\n";
    if (stats.lastImportAt > 0) {
        std::cout << "last import: " << FormatTime(stats.lastImportAt) << ", " << stats.lastImportFound
                  << " links read, " << stats.lastImportAdded << " added\n";
    } else {
        std::cout << "last import: never\n";
    }
    std::cout << std::flush;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "serve") {
            return Serve(args);
        }
        if (command == "import") {
            return Import(args);
        }
        if (command == "remove") {
            return Remove(args);
        }
        if (command == "stats") {
            return Stats(args);
        }
        if (command == "--help" || command == "-h") {
            std::cout << kUsage;
            return 0;
        }
        return UsageError("unknown command " + command);
    } catch (const qarn::ECatalogAddress& e) {
        return UsageError(std::string("--db: ") + e.what());
    } catch (const qarn::ECommitUnknown& e) {
        // Neither success nor a plain failure: the operator must run the command again to know.
        std::cerr << "qarn-service: " << e.what() << std::endl;
        return 3;
    } catch (const std::exception& e) {
        std::cerr << "qarn-service: " << e.what() << std::endl;
        return 1;
    }
}
