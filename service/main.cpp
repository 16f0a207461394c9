// qarn-service: the search service of the Qarn client.
//
//   qarn-service serve [--config FILE] [--db PATH] [--listen HOST:PORT]
//   qarn-service import [--db PATH] FILE...

#include "Catalog.h"
#include "Endpoint.h"
#include "Importer.h"
#include "SearchServer.h"
#include "ServiceConfig.h"
#include "ServiceLog.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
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

constexpr const char* kUsage = "usage: qarn-service serve [--config FILE] [--db PATH] [--listen HOST:PORT]\n"
                               "       qarn-service import [--db PATH] FILE...\n";

int UsageError(const std::string& what) {
    std::cerr << "qarn-service: " << what << "\n" << kUsage;
    return 2;
}

int Serve(const std::vector<std::string>& args) {
    std::optional<std::string> configFile;
    std::optional<std::string> db;
    std::optional<std::string> listen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        std::optional<std::string>* target = nullptr;
        if (args[i] == "--config") {
            target = &configFile;
        } else if (args[i] == "--db") {
            target = &db;
        } else if (args[i] == "--listen") {
            target = &listen;
        } else {
            return UsageError("unknown argument " + args[i]);
        }
        const std::string option = args[i];
        *target = value();
        if (!*target) {
            return UsageError(option + " needs a value");
        }
    }

    qarn::ServiceConfig config;
    if (configFile) {
        config = qarn::LoadServiceConfig(*configFile);
    }
    if (db) {
        config.db = *db;
    }
    if (listen) {
        config.listen = *listen;
    }
    const auto address = qarn::ParseListenAddress(config.listen);
    if (!address) {
        return UsageError("--listen must be HOST:PORT, not " + config.listen);
    }
    const std::filesystem::path pagesDir = config.pagesDir.empty() ? DataDir() : config.pagesDir;

    // SIGINT and SIGTERM end the service cleanly; they are taken by one thread that stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qarn::CatalogPool catalogs(config.db);
    {
        auto catalog = catalogs.Acquire();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        catalog->PruneQueryLog(now - 30 * 24 * 3600);
    }
    qarn::Endpoint endpoint(catalogs, config, qarn::ServicePassphrase(config));
    qarn::SearchServer server(endpoint, pagesDir, config.threads);
    const int port = server.Bind(address->host, address->port);
    std::cout << "listening on " << qarn::FormatHostPort(address->host, port) << std::endl;

    // A stop that comes before the accept loop has started would be forgotten by it, so the stop is
    // repeated until the loop has ended.
    std::atomic<bool> finished{false};
    std::thread stopper([&server, &finished, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        while (!finished) {
            if (server.IsRunning()) {
                server.Stop();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool ok = server.Run();
    finished = true;
    // Wake the signal thread if the server ended on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    qarn::LogServiceLine("stopped");
    return ok ? 0 : 1;
}

int Import(const std::vector<std::string>& args) {
    std::string db = qarn::ServiceConfig{}.db;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--db") {
            if (i + 1 >= args.size()) {
                return UsageError("--db needs a value");
            }
            db = args[++i];
        } else {
            files.emplace_back(args[i]);
        }
    }
    if (files.empty()) {
        return UsageError("import needs at least one file");
    }
    qarn::Catalog catalog(db);
    const qarn::ImportStats stats = qarn::ImportLinkFiles(catalog, files, &std::cerr);
    std::cout << "links: " << stats.found << " read, " << stats.added << " added, " << stats.duplicates
              << " duplicates, " << stats.malformed << " malformed" << std::endl;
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
        if (command == "--help" || command == "-h") {
            std::cout << kUsage;
            return 0;
        }
        return UsageError("unknown command " + command);
    } catch (const std::exception& e) {
        std::cerr << "qarn-service: " << e.what() << std::endl;
        return 1;
    }
}
