#include "HttpServer.h"

#include "FairQueue.h"
#include "SecurityHeaders.h"
#include "ServiceLog.h"
#include "ServiceMetrics.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace qarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using RefusalCause = ServiceMetrics::RefusalCause;

namespace {

// How long a closing connection is read (and what it sends dropped) after its last answer, so that the
// answer is not lost to a reset caused by unread bytes.
constexpr std::chrono::seconds kLingerAfterClose{2};
// How long writing one answer may take.
constexpr std::chrono::seconds kWriteTimeout{30};
// How long the accept loop rests when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptRest{100};
// Threads of the event loop: reading and writing is quick; the work is the workers'.
constexpr unsigned kLoopThreads = 2;
// Bytes read beyond a request's header at most: whatever the parser cannot take yet (a chunk's size line, the
// next pipelined requests) waits in a buffer of maxHeader + kReadAhead, and a client that fills it is
// refused.
constexpr std::size_t kReadAhead = 8 * 1024;
// How often the lines left out of the request log are counted in it.
constexpr std::chrono::seconds kLogFlush{1};
// How often Drain looks whether every connection has ended.
constexpr std::chrono::milliseconds kDrainLook{10};

std::int64_t SteadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

struct Route {
    std::string path;
    bool prefix = false;
    std::vector<std::string> methods;
    HttpHandler handler;
    RouteWork work = RouteWork::Inline;
    HttpHandler busy;

    bool Matches(std::string_view requested) const {
        return prefix ? requested.substr(0, path.size()) == path && requested.size() > path.size()
                      : requested == path;
    }
    bool Allows(std::string_view method) const {
        return std::any_of(methods.begin(), methods.end(), [method](const std::string& allowed) {
            return allowed == method || (allowed == "GET" && method == "HEAD");
        });
    }
};

std::string JoinedMethods(const std::vector<std::string>& methods) {
    std::string joined;
    for (const auto& method : methods) {
        joined += (joined.empty() ? "" : ", ") + method;
        if (method == "GET") {
            joined += ", HEAD";
        }
    }
    return joined;
}

// A fault of the message itself (as against the connection's end or a time limit).
bool IsMessageError(beast::error_code ec) {
    return ec && &ec.category() == &beast::error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::need_buffer;
}

// A route's answer; a handler that fails answers 500 (and the service goes on).
HttpResponse Call(const HttpHandler& handler, const HttpRequest& request) {
    try {
        return handler(request);
    } catch (const std::exception& e) {
        LogServiceLine("500 " + LoggablePath(request.method) + " " + LoggablePath(request.path) + ": " +
                       e.what());
    } catch (...) {
        LogServiceLine("500 " + LoggablePath(request.method) + " " + LoggablePath(request.path));
    }
    return PlainTextResponse(500, "internal error");
}

// The target in origin form: an absolute-form target ("http://host/path?query", RFC 9112, 3.2.2) as its path
// and query; any other as it is.
std::string OriginForm(std::string_view target) {
    const auto scheme = target.find("://");
    const beast::string_view name(target.data(), scheme == std::string_view::npos ? 0 : scheme);
    if (scheme == std::string_view::npos || target.substr(0, 1) == "/" ||
        !(beast::iequals(name, "http") || beast::iequals(name, "https"))) {
        return std::string(target);
    }
    const std::string_view rest = target.substr(scheme + 3);
    const auto start = rest.find_first_of("/?");
    if (start == std::string_view::npos) {
        return "/";
    }
    return (rest[start] == '?' ? "/" : "") + std::string(rest.substr(start));
}

std::string RetryAfterSeconds(std::chrono::milliseconds wait) {
    return std::to_string(std::max<long long>(1, (wait.count() + 999) / 1000));
}

} // namespace

class HttpServer::Impl {
public:
    Impl(HttpLimits limits, TrustedProxies proxies, ServiceMetrics* metrics)
        : limits(limits), proxies(std::move(proxies)), metrics(metrics),
          fair(FairQueue::Limits{limits.workers, limits.runningPerAddress, limits.waitingPerAddress}),
          acceptStrand(asio::make_strand(io)), acceptor(acceptStrand), acceptRest(acceptStrand),
          logFlush(io) {}

    ~Impl() {
        io.stop();
        // Jobs still waiting hold connections whose sockets belong to the loop: dropped before it.
        fair.Shutdown();
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    void Accept();
    // Takes the connection in, or closes it when a limit refuses it.
    void Take(tcp::socket socket);
    // Counts a connection from `peer` in; false (with the cause) when a limit refuses it. `overLimit`: let in
    // past the connection limit (another was closed for it).
    bool Admit(const asio::ip::address& peer, RefusalCause& cause, bool overLimit);
    void Release(const asio::ip::address& peer);
    // Closes the connection that has waited longest for a request; false when none waits.
    bool CloseLongestWaiting();
    // On the acceptor's strand: takes the connections waiting to be accepted, closes the acceptor and the
    // connections that wait for a request.
    void BeginDrain();
    void FlushLogLater();
    void Refused(RefusalCause cause) {
        if (metrics != nullptr) {
            metrics->Refusals(cause).Add();
        }
    }
    const Route* FindRoute(std::string_view path) const {
        for (const Route& route : routes) {
            if (!route.prefix && route.Matches(path)) {
                return &route;
            }
        }
        for (const Route& route : routes) {
            if (route.prefix && route.Matches(path)) {
                return &route;
            }
        }
        return nullptr;
    }

    const HttpLimits limits;
    const TrustedProxies proxies;
    ServiceMetrics* const metrics;
    std::vector<Route> routes;
    std::function<void(const HttpRequest&, const HttpResponse&)> logger;

    std::mutex countsMutex;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::size_t admitted = 0; // connections counted in by Admit and not yet released
    std::atomic<std::size_t> open{0};
    // Connections alive now; each adds and removes itself.
    std::mutex connectionsMutex;
    std::unordered_set<Connection*> connections;
    // At the connection limit: a line a minute at most.
    ThrottledLog limitLog{"connections turned away at the connection limit", 1, std::chrono::minutes(1)};

    FairQueue fair;
    asio::io_context io{static_cast<int>(kLoopThreads)};
    // The acceptor and its timer are used from one strand: Accept's turns and Drain's.
    asio::strand<asio::io_context::executor_type> acceptStrand;
    tcp::acceptor acceptor;
    asio::steady_timer acceptRest;
    asio::steady_timer logFlush;
    std::atomic<bool> running{false};
    std::atomic<bool> draining{false};
    std::atomic<bool> acceptorClosed{false};
    std::atomic<bool> stopped{false};
};

// One client connection: reads a request, has it answered, writes the answer, and reads the next, until the
// client or a limit ends it. Every step runs on the connection's strand.
class HttpServer::Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, tcp::socket socket, asio::ip::address peer)
        : server_(server), stream_(std::move(socket)), peer_(std::move(peer)),
          waitTimer_(stream_.get_executor()), buffer_(server.limits.maxHeader + kReadAhead) {
        ++server_.open;
        if (server_.metrics != nullptr) {
            server_.metrics->ConnectionsOpen().Add(1);
        }
        std::lock_guard lock(server_.connectionsMutex);
        server_.connections.insert(this);
    }
    ~Connection() {
        {
            std::lock_guard lock(server_.connectionsMutex);
            server_.connections.erase(this);
        }
        server_.Release(peer_);
        if (server_.metrics != nullptr) {
            server_.metrics->ConnectionsOpen().Add(-1);
        }
        --server_.open;
    }

    void Start() {
        waitingSince_ = SteadyNow();
        ReadHeader();
    }

    // Since when the connection waits for a request (steady clock ticks); 0 while it holds one.
    std::int64_t WaitingSince() const { return waitingSince_; }
    // Marks the connection to be closed for a newcomer; false when another newcomer marked it first.
    bool TakeForEviction() { return !evicted_.exchange(true); }
    bool Evicted() const { return evicted_; }

    // Closes the connection from another thread (the newcomer's, Drain's).
    void CloseLater() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
    }
    // Drain began: a connection that waits between requests is closed; one that holds a request is answered.
    void CloseIfIdleLater() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) {
                self->Close();
            }
        });
    }

private:
    enum class Then { ReadNext, Close };

    // Between requests: the connection may stay idle for idleTimeout before the next one begins.
    void ReadNext() {
        waitingSince_ = SteadyNow();
        if (buffer_.size() > 0) {
            ReadHeader(); // a pipelined request is there already
            return;
        }
        if (server_.draining) {
            Close();
            return;
        }
        idle_ = true;
        stream_.expires_after(server_.limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t size) {
                                    self->idle_ = false;
                                    if (ec) {
                                        self->Close(); // idle too long, or gone
                                        return;
                                    }
                                    self->buffer_.commit(size);
                                    self->ReadHeader();
                                });
    }

    void ReadHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeader));
        parser_->body_limit(server_.limits.maxBody);
        stream_.expires_after(server_.limits.headerTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
        waitingSince_ = 0;
        if (ec) {
            if (ec == beast::error::timeout) {
                server_.Refused(RefusalCause::HeaderTimeout);
                Close();
            } else if (IsMessageError(ec)) {
                RefuseMessage(ec);
            } else {
                Close(); // gone, or closed between requests
            }
            return;
        }
        const auto& header = parser_->get();
        const auto method = header.method();
        // RFC 9112, 3.2: an HTTP/1.1 request names its host, once.
        const auto hosts = header.equal_range(http::field::host);
        const auto hostCount = std::distance(hosts.first, hosts.second);
        if (hostCount > 1 || (hostCount == 0 && header.version() >= 11)) {
            server_.Refused(RefusalCause::BadRequest);
            Refuse(400, hostCount > 1 ? "malformed request: more than one Host"
                                      : "malformed request: an HTTP/1.1 request without Host");
            return;
        }
        // Two Content-Lengths, even alike, or a coding besides chunked: the length is not certain.
        const auto lengths = header.equal_range(http::field::content_length);
        const auto codings = header.equal_range(http::field::transfer_encoding);
        if (std::distance(lengths.first, lengths.second) > 1) {
            server_.Refused(RefusalCause::BadRequest);
            Refuse(400, "malformed request: more than one Content-Length");
            return;
        }
        if (codings.first != codings.second && (std::next(codings.first) != codings.second ||
                                                !beast::iequals(codings.first->value(), "chunked"))) {
            server_.Refused(RefusalCause::BadRequest);
            Refuse(501, "only the chunked transfer coding is understood");
            return;
        }
        // RFC 9112 leaves a request without Content-Length and Transfer-Encoding no body; a POST or PUT that
        // sends one anyway would be read as the next request.
        if ((method == http::verb::post || method == http::verb::put || method == http::verb::patch) &&
            !parser_->content_length() && !parser_->chunked()) {
            server_.Refused(RefusalCause::BadRequest);
            Refuse(411, "a request with a body needs Content-Length");
            return;
        }
        if (beast::iequals(header[http::field::expect], "100-continue") && !parser_->is_done()) {
            auto interim =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
            stream_.expires_after(kWriteTimeout);
            http::async_write(stream_, *interim,
                              [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                                  if (ec) {
                                      self->Close();
                                      return;
                                  }
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        if (parser_->is_done()) {
            Dispatch();
            return;
        }
        stream_.expires_after(server_.limits.bodyTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec == beast::error::timeout) {
                                 self->server_.Refused(RefusalCause::BodyTimeout);
                                 self->Close();
                             } else if (IsMessageError(ec)) {
                                 self->RefuseMessage(ec);
                             } else if (ec) {
                                 self->Close();
                             } else {
                                 self->Dispatch();
                             }
                         });
    }

    // A message whose framing cannot be trusted: answered, and the connection closed, since where the next
    // request would begin is not known.
    void RefuseMessage(beast::error_code ec) {
        if (ec == http::error::buffer_overflow && !parser_->is_header_done()) {
            server_.Refused(RefusalCause::TooLarge);
            Refuse(431, "request header too large");
        } else if (ec == http::error::buffer_overflow) {
            server_.Refused(RefusalCause::BadRequest);
            Refuse(400, "malformed request: a chunk line over " +
                            std::to_string((server_.limits.maxHeader + kReadAhead) >> 10) + " KiB");
        } else if (ec == http::error::body_limit) {
            server_.Refused(RefusalCause::TooLarge);
            Refuse(413, "request body over " + std::to_string(server_.limits.maxBody >> 10) + " KiB");
        } else if (ec == http::error::header_limit) {
            server_.Refused(RefusalCause::TooLarge);
            Refuse(431, "request header too large");
        } else {
            server_.Refused(RefusalCause::BadRequest);
            Refuse(400, "malformed request: " + ec.message());
        }
    }

    // Answers a request that could not be read whole, notes it in the service log (never its body), and
    // closes the connection.
    void Refuse(int status, const std::string& why) {
        std::string line = std::to_string(status);
        if (parser_ && !parser_->get().method_string().empty()) {
            const auto target = parser_->get().target();
            line += " " + LoggablePath(std::string(parser_->get().method_string())) + " " +
                    LoggablePath(std::string(target.substr(0, target.find('?'))));
        }
        RequestLog().Line(line + " from " + peer_.to_string() + ": " + why);
        Answer(PlainTextResponse(status, why), Then::Close);
    }

    void Dispatch() {
        auto message = parser_->release();
        request_ = HttpRequest{};
        request_.method = std::string(message.method_string());
        request_.target = OriginForm(std::string_view(message.target().data(), message.target().size()));
        const auto question = request_.target.find('?');
        request_.path = request_.target.substr(0, question);
        request_.query = question == std::string::npos ? std::string() : request_.target.substr(question + 1);
        std::string forwardedFor;
        for (const auto& field : message) {
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
                forwardedFor += (forwardedFor.empty() ? "" : ",") + std::string(field.value());
            }
        }
        request_.client = ClientAddressOf(peer_, forwardedFor, server_.proxies);
        request_.body = std::move(message.body());
        keepAlive_ = message.keep_alive() && !server_.draining;
        head_ = message.method() == http::verb::head;

        const Route* route = server_.FindRoute(request_.path);
        if (route == nullptr) {
            Answer(PlainTextResponse(404, "not found"), Then::ReadNext, true);
            return;
        }
        if (!route->Allows(request_.method)) {
            HttpResponse response = PlainTextResponse(405, "method not allowed here");
            response.SetHeader("Allow", JoinedMethods(route->methods));
            Answer(std::move(response), Then::ReadNext, true);
            return;
        }
        if (route->work == RouteWork::Inline) {
            Answer(Call(route->handler, request_), Then::ReadNext, true);
            return;
        }
        auto ticket = server_.fair.Submit(request_.client, [self = shared_from_this(), route] {
            HttpResponse response = Call(route->handler, self->request_);
            asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
                self->waitTimer_.cancel();
                self->Answer(std::move(response), Then::ReadNext, true);
            });
        });
        if (ticket == nullptr) {
            Busy(*route);
            return;
        }
        waitTimer_.expires_after(server_.limits.longestWait);
        waitTimer_.async_wait([self = shared_from_this(), ticket, route](beast::error_code ec) {
            if (!ec && self->server_.fair.Withdraw(ticket)) {
                self->Busy(*route);
            }
        });
    }

    void Busy(const Route& route) {
        server_.Refused(RefusalCause::Busy);
        HttpResponse response =
            route.busy
                ? Call(route.busy, request_)
                : PlainTextResponse(429, "too many requests from your address at once; try again shortly");
        response.status = 429;
        response.SetHeader("Retry-After", RetryAfterSeconds(server_.limits.longestWait));
        Answer(std::move(response), Then::ReadNext, true);
    }

    // Writes an answer. `logged`: the request was read whole, and the logger sees it.
    void Answer(HttpResponse response, Then then, bool logged = false) {
        if (logged && server_.logger) {
            server_.logger(request_, response);
        }
        if (!logged) {
            keepAlive_ = false;
            head_ = false;
        }
        const bool close = then == Then::Close || !keepAlive_ || server_.draining;
        AddMissingPageHeaders(response);
        body_ = std::move(response.body);
        // Answered as HTTP/1.1 whatever the request's version (RFC 9110, 6.2); an HTTP/1.0 request without
        // keep-alive gets "Connection: close".
        auto reply = std::make_shared<http::response<http::span_body<const char>>>(
            static_cast<http::status>(response.status), 11);
        reply->set(http::field::server, "qarn-service");
        if (!response.contentType.empty()) {
            reply->set(http::field::content_type, response.contentType);
        }
        for (const auto& [name, value] : response.headers) {
            reply->set(name, value);
        }
        const std::size_t size = body_ ? body_->size() : 0;
        if (!head_ && size > 0) {
            reply->body() = http::span_body<const char>::value_type(body_->data(), size);
        }
        reply->content_length(size);
        reply->keep_alive(!close);
        stream_.expires_after(kWriteTimeout);
        http::async_write(stream_, *reply,
                          [self = shared_from_this(), reply, close](beast::error_code ec, std::size_t) {
                              self->body_.reset();
                              if (ec) {
                                  self->Close();
                              } else if (close) {
                                  self->Linger();
                              } else {
                                  self->ReadNext();
                              }
                          });
    }

    // Sends nothing more, and drops what the client still sends for a while before closing.
    void Linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerAfterClose);
        Drain();
    }
    void Drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) {
                                        self->Close();
                                        return;
                                    }
                                    self->Drain();
                                });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    Impl& server_;
    beast::tcp_stream stream_;
    const asio::ip::address peer_;
    asio::steady_timer waitTimer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    std::shared_ptr<const std::string> body_;
    bool keepAlive_ = false;
    bool head_ = false;
    std::atomic<std::int64_t> waitingSince_{0};
    std::atomic<bool> idle_{false};
    std::atomic<bool> evicted_{false};
};

void HttpServer::Impl::Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            // Taken even when Drain closed the acceptor meanwhile: the kernel gave this connection already.
            Take(std::move(socket));
        }
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, most likely: rest, so the loop does not spin, and go on.
            acceptRest.expires_after(kAcceptRest);
            acceptRest.async_wait([this](beast::error_code) {
                if (acceptor.is_open()) {
                    Accept();
                }
            });
            return;
        }
        Accept();
    });
}

void HttpServer::Impl::Take(tcp::socket socket) {
    beast::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) {
        return;
    }
    const asio::ip::address address = Unmapped(peer.address());
    RefusalCause cause{};
    // Full, and a connection waiting for a request can give way: it is closed, and the newcomer let in over
    // the limit until that close is done.
    const bool admitted =
        Admit(address, cause, false) || (cause == RefusalCause::ConnectionLimit && limits.closeIdleWhenFull &&
                                         CloseLongestWaiting() && Admit(address, cause, true));
    if (!admitted) {
        if (cause == RefusalCause::ConnectionLimit) {
            limitLog.Line("connection limit reached: " + std::to_string(limits.maxConnections) +
                          " connections open, the last " + std::to_string(limits.reservedForNewAddresses) +
                          " of them for addresses that hold none; new connections are turned away");
        }
        Refused(cause);
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (metrics != nullptr) {
        metrics->ConnectionsAccepted().Add();
    }
    socket.set_option(tcp::no_delay(true), peerError);
    std::make_shared<Connection>(*this, std::move(socket), address)->Start();
}

bool HttpServer::Impl::Admit(const asio::ip::address& peer, RefusalCause& cause, bool overLimit) {
    std::lock_guard lock(countsMutex);
    const std::string key = peer.to_string();
    const auto found = perAddress.find(key);
    const std::size_t held = found == perAddress.end() ? 0 : found->second;
    const bool proxy = proxies.Contains(peer);
    if (held >= limits.connectionsPerAddress && !proxy) {
        cause = RefusalCause::ConnectionsPerAddress;
        return false;
    }
    if (limits.maxConnections > 0) {
        const std::size_t general =
            limits.maxConnections - std::min(limits.reservedForNewAddresses, limits.maxConnections);
        const bool full = admitted >= limits.maxConnections || (admitted >= general && held > 0 && !proxy);
        if (full && !overLimit) {
            cause = RefusalCause::ConnectionLimit;
            return false;
        }
    }
    ++perAddress[key];
    ++admitted;
    return true;
}

void HttpServer::Impl::Release(const asio::ip::address& peer) {
    std::lock_guard lock(countsMutex);
    --admitted;
    const auto found = perAddress.find(peer.to_string());
    if (found != perAddress.end() && --found->second == 0) {
        perAddress.erase(found);
    }
}

// A connection found in the set is held by a shared_ptr taken under connectionsMutex, and let go only once
// the mutex is free: the last owner's release destroys it, and its destructor takes that mutex.
bool HttpServer::Impl::CloseLongestWaiting() {
    std::shared_ptr<Connection> longest;
    {
        std::lock_guard lock(connectionsMutex);
        Connection* oldest = nullptr;
        std::int64_t since = 0;
        for (Connection* connection : connections) {
            const std::int64_t waiting = connection->WaitingSince();
            if (waiting != 0 && !connection->Evicted() && (oldest == nullptr || waiting < since)) {
                oldest = connection;
                since = waiting;
            }
        }
        if (oldest != nullptr) {
            longest = oldest->weak_from_this().lock(); // null while it is being destroyed
        }
    }
    if (longest == nullptr || !longest->TakeForEviction()) {
        return false;
    }
    longest->CloseLater();
    return true;
}

void HttpServer::Impl::BeginDrain() {
    // The connections the kernel completed already are served rather than reset by the acceptor's close.
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec && acceptor.is_open()) {
        tcp::socket socket(asio::make_strand(io));
        acceptor.accept(socket, ec);
        if (!ec) {
            Take(std::move(socket));
        }
    }
    acceptor.close(ec);
    acceptorClosed = true;
    acceptRest.cancel();
    std::vector<std::shared_ptr<Connection>> alive;
    {
        std::lock_guard lock(connectionsMutex);
        for (Connection* connection : connections) {
            if (auto held = connection->weak_from_this().lock()) {
                alive.push_back(std::move(held));
            }
        }
    }
    for (const auto& connection : alive) {
        connection->CloseIfIdleLater();
    }
}

void HttpServer::Impl::FlushLogLater() {
    logFlush.expires_after(kLogFlush);
    logFlush.async_wait([this](beast::error_code ec) {
        if (ec) {
            return;
        }
        RequestLog().FlushDue();
        limitLog.FlushDue();
        if (!draining) {
            FlushLogLater();
        }
    });
}

HttpServer::HttpServer(HttpLimits limits, TrustedProxies proxies, ServiceMetrics* metrics)
    : impl_(std::make_unique<Impl>(limits, std::move(proxies), metrics)) {}

HttpServer::~HttpServer() = default;

void HttpServer::Handle(std::string path, std::vector<std::string> methods, HttpHandler handler,
                        RouteWork work, HttpHandler busy) {
    impl_->routes.push_back(
        {std::move(path), false, std::move(methods), std::move(handler), work, std::move(busy)});
}

void HttpServer::HandlePrefix(std::string prefix, std::vector<std::string> methods, HttpHandler handler,
                              RouteWork work, HttpHandler busy) {
    impl_->routes.push_back(
        {std::move(prefix), true, std::move(methods), std::move(handler), work, std::move(busy)});
}

void HttpServer::SetLogger(std::function<void(const HttpRequest&, const HttpResponse&)> logger) {
    impl_->logger = std::move(logger);
}

int HttpServer::Bind(const std::string& host, int port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec || port < 0 || port > 65535) {
        throw std::runtime_error("cannot listen on " + FormatHostPort(host, port));
    }
    tcp::acceptor& acceptor = impl_->acceptor;
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // A quick restart beside the old connections' TIME_WAIT; SO_REUSEPORT stays off, so a second service
        // cannot take half of the port's connections.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error("cannot listen on " + FormatHostPort(host, port) + ": " + ec.message());
    }
    return acceptor.local_endpoint().port();
}

bool HttpServer::Run() {
    if (!impl_->acceptor.is_open()) {
        return false;
    }
    asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->Accept(); });
    impl_->FlushLogLater();
    impl_->running = true;
    std::vector<std::thread> loops;
    for (unsigned i = 1; i < kLoopThreads; ++i) {
        loops.emplace_back([this] { impl_->io.run(); });
    }
    impl_->io.run();
    for (auto& loop : loops) {
        loop.join();
    }
    impl_->running = false;
    return true;
}

void HttpServer::Stop() {
    impl_->stopped = true;
    impl_->io.stop();
}

std::size_t HttpServer::Drain(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (!impl_->running) {
        Stop();
        return impl_->open;
    }
    if (!impl_->draining.exchange(true)) {
        asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->BeginDrain(); });
    }
    while (!impl_->stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kDrainLook);
        if (impl_->open == 0 && impl_->acceptorClosed) {
            break;
        }
    }
    const std::size_t cut = impl_->open;
    Stop();
    return cut;
}

bool HttpServer::IsDraining() const {
    return impl_->draining;
}

bool HttpServer::IsRunning() const {
    return impl_->running;
}

std::size_t HttpServer::OpenConnections() const {
    return impl_->open;
}

std::string FormatHostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

} // namespace qarn
