#pragma once

// The service's HTTP/1.1 server: one event loop holds every connection, so an idle or slow connection costs a
// descriptor and a little memory, never a thread. Requests are read as RFC 9112 has it: a message whose
// length cannot be known for sure (two Content-Lengths, Content-Length beside Transfer-Encoding, a bad chunk,
// a POST without a length) is answered with an error and its connection closed; pipelined requests are
// answered one after another in order.
//
// Limits: connections per client address (trusted proxies excepted) and in all, time for a request's header
// and for its body to arrive, time an idle connection is kept, bytes read ahead of the parser. Routes marked
// Shared run on the workers of a FairQueue, keyed by the client's address; one that waits too long is refused
// with 429 and Retry-After. Every answer carries the security headers (SecurityHeaders.h).
//
// Stopping: Drain stops taking connections and closes the idle ones; the requests held are answered (with
// "Connection: close") before the server stops, within a bound.

#include "ClientAddress.h"
#include "HttpMessage.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class ServiceMetrics;

struct HttpLimits {
    std::size_t connectionsPerAddress = 64;
    std::chrono::milliseconds headerTimeout{10'000};
    std::chrono::milliseconds bodyTimeout{30'000};
    std::chrono::milliseconds idleTimeout{30'000};
    std::size_t maxHeader = 16 * 1024;
    std::size_t maxBody = std::size_t{1} << 20;
    // Connections open at once in all; 0: no limit. Past maxConnections - reservedForNewAddresses, only an
    // address that holds no connection yet (or a trusted proxy) is let in, so that a health check or a new
    // client is still answered while a few addresses hold all the rest.
    std::size_t maxConnections = 0;
    std::size_t reservedForNewAddresses = 0;
    // When no connection is left, the one that has waited longest for a request is closed for the new one
    // (the metrics port: idle connections never shut a scraper out).
    bool closeIdleWhenFull = false;
    // The Shared routes' workers, how many of them one address may hold, how many of its requests may wait,
    // and how long one may wait before it is refused.
    std::size_t workers = 32;
    std::size_t runningPerAddress = 2;
    std::size_t waitingPerAddress = 64;
    std::chrono::milliseconds longestWait{3'000};
};

enum class RouteWork {
    Inline, // quick: answered on the event loop
    Shared, // a search or a database read: run by a worker in the client's turn
};

class HttpServer final {
public:
    // `metrics` may be null; it must outlive the server.
    HttpServer(HttpLimits limits, TrustedProxies proxies, ServiceMetrics* metrics = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes, set before Run. `path` matches the request's path exactly, or (HandlePrefix) any path that
    // starts with it. A path served for other methods than the request's is answered 405 with Allow; HEAD is
    // served wherever GET is. `busy`, when set, makes the page of a 429 refusal (plain text otherwise).
    void Handle(std::string path, std::vector<std::string> methods, HttpHandler handler,
                RouteWork work = RouteWork::Inline, HttpHandler busy = nullptr);
    void HandlePrefix(std::string prefix, std::vector<std::string> methods, HttpHandler handler,
                      RouteWork work = RouteWork::Inline, HttpHandler busy = nullptr);
    // Sees each request answered by a route (or 404/405), with its answer; called on the thread that made it.
    void SetLogger(std::function<void(const HttpRequest&, const HttpResponse&)> logger);

    // Binds the listening socket (port 0: any free port) and returns the bound port. Raises
    // std::runtime_error when the address cannot be bound.
    int Bind(const std::string& host, int port);
    // Serves until Stop; returns false when the server could not run (not bound).
    bool Run();
    // Safe from any thread, also before Run.
    void Stop();
    // Stops taking connections (those already waiting to be taken are served), closes the connections that
    // wait for a request, and answers every request it holds with "Connection: close"; then Stop, once no
    // connection is left or `bound` has passed. Blocks until then; returns the connections cut at the bound.
    // Safe from any thread but Run's.
    std::size_t Drain(std::chrono::milliseconds bound);
    // True once Drain began.
    bool IsDraining() const;
    // True once Run serves (a stop before that is not seen by it).
    bool IsRunning() const;

    // Connections open now.
    std::size_t OpenConnections() const;

private:
    class Impl;
    class Connection;
    std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:8080", "[::1]:8080".
std::string FormatHostPort(const std::string& host, int port);

} // namespace qarn
