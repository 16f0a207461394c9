#pragma once

#include "Endpoint.h"

#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace qarn {

// The HTTP side of the service: POST /api/REST through the Endpoint, the web version (WebPages.h), the
// sample shopping page and the local placeholder pages. Each open connection has a worker of its own:
// `threads` are kept ready, more start as connections arrive, up to kMaxConnectionWorkers (connections beyond
// that wait for a worker).
inline constexpr std::size_t kMaxConnectionWorkers = 2048;

// Pages served besides the REST function (the web version, WebPages.h); they must outlive the server.
class ServedPages {
public:
    virtual ~ServedPages() = default;
    virtual void Route(httplib::Server& server) = 0;
};

class SearchServer final {
public:
    SearchServer(Endpoint& endpoint, const std::filesystem::path& pagesDir, int threads,
                 ServedPages* pages = nullptr);
    ~SearchServer();
    SearchServer(const SearchServer&) = delete;
    SearchServer& operator=(const SearchServer&) = delete;

    // Binds the listening socket (port 0: any free port) and returns the bound port. Raises
    // std::runtime_error when the address cannot be bound.
    int Bind(const std::string& host, int port);
    // Serves until Stop; returns false when the server could not run.
    bool Run();
    // Safe from any thread, also before Run.
    void Stop();
    // True once the accept loop runs (a stop before that is not seen by it).
    bool IsRunning() const;

private:
    std::unique_ptr<httplib::Server> server_;
    int listenSocket_ = -1;
};

// "127.0.0.1:8080", "[::1]:8080".
std::string FormatHostPort(const std::string& host, int port);

} // namespace qarn
