// The service's HTTP server run in this process against raw sockets: message framing as RFC 9112 has it,
// pipelining, the limits per client address and in time, fair turns between addresses and the refusal of a
// request that waits too long.

#include "../support/RawClient.h"
#include "HttpServer.h"
#include "ServiceMetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server on 127.0.0.1 with the routes a test gives, run on a thread of its own.
class RunningServer {
public:
    RunningServer(HttpLimits limits, TrustedProxies proxies, const std::function<void(HttpServer&)>& routes)
        : server_(limits, std::move(proxies), &metrics_) {
        routes(server_);
        port_ = server_.Bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.Run(); });
    }
    ~RunningServer() {
        server_.Stop();
        thread_.join();
    }
    int Port() const { return port_; }
    ServiceMetrics& Metrics() { return metrics_; }
    HttpServer& Server() { return server_; }

private:
    ServiceMetrics metrics_;
    HttpServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Routes: /echo (POST) answers the body's length and the client's address; /hello (GET) "hello".
void EchoRoutes(HttpServer& server) {
    server.Handle("/echo", {"POST"}, [](const HttpRequest& req) {
        return PlainTextResponse(200, std::to_string(req.body.size()) + " from " + req.client);
    });
    server.Handle("/hello", {"GET"}, [](const HttpRequest&) { return PlainTextResponse(200, "hello"); });
}

std::string StatusOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

HttpLimits QuickLimits() {
    HttpLimits limits;
    limits.headerTimeout = 1s;
    limits.bodyTimeout = 1s;
    limits.idleTimeout = 1s;
    return limits;
}

struct FramingCase {
    const char* name;
    std::string request;
    const char* status;
};

TEST(HttpServerTest, MessagesOfUncertainLengthAreAnsweredAndTheConnectionClosedAtOnce) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    // Each is followed by a request that must never be answered: it is where smuggling would put one.
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const FramingCase cases[] = {
        {"two equal lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400"},
        {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400"},
        {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400"},
        {"negative length", post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400"},
        {"overflowing length", post + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400"},
        {"length with a sign", post + "Content-Length: +2\r\n\r\nab", "HTTP/1.1 400"},
        {"no length", post + "\r\n", "HTTP/1.1 411"},
        {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
        {"body over the limit", post + "Content-Length: 2000000\r\n\r\n", "HTTP/1.1 413"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.2", server.Port());
        const auto started = std::chrono::steady_clock::now();
        client.Send(c.request + smuggled);
        const std::string answer = client.ReadFor(3s);
        EXPECT_TRUE(client.Closed());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_THAT(StatusOf(answer), StartsWith(c.status));
        EXPECT_THAT(answer, HasSubstr("Connection: close"));
        EXPECT_EQ(RawClient::Complete(answer), 1) << answer;
        EXPECT_THAT(answer, ::testing::Not(HasSubstr("hello")));
    }
}

TEST(HttpServerTest, WellFramedMessagesAreRead) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    const std::pair<const char*, std::string> cases[] = {
        {"length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"},
        {"chunked, any case",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        RawClient client("127.0.0.2", server.Port());
        client.Send(request);
        const std::string answer = client.ReadAnswers(1, 2s);
        EXPECT_THAT(StatusOf(answer), StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(answer, HasSubstr("3 from 127.0.0.2"));
        EXPECT_FALSE(client.Closed());
    }
    // Expect: 100-continue gets its interim answer before the body is sent.
    RawClient client("127.0.0.2", server.Port());
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_THAT(client.ReadFor(500ms), StartsWith("HTTP/1.1 100 Continue"));
    client.Send("ab");
    EXPECT_THAT(client.ReadAnswers(1, 2s), HasSubstr("2 from"));
}

TEST(HttpServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    RawClient client("127.0.0.2", server.Port());
    const auto started = std::chrono::steady_clock::now();
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    const std::string answers = client.ReadAnswers(3, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    ASSERT_EQ(RawClient::Complete(answers), 3) << answers;
    const auto first = answers.find("1 from");
    const auto second = answers.find("2 from");
    const auto third = answers.find("3 from");
    EXPECT_TRUE(first < second && second < third) << answers;
    EXPECT_FALSE(client.Closed());
    // The same connection serves on.
    client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(client.ReadAnswers(1, 2s), HasSubstr("hello"));
}

TEST(HttpServerTest, UnknownPathsAndMethodsAreAnsweredAndTheConnectionKept) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    RawClient client("127.0.0.2", server.Port());
    client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(StatusOf(client.ReadAnswers(1, 2s)), StartsWith("HTTP/1.1 404"));
    client.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string refused = client.ReadAnswers(1, 2s);
    EXPECT_THAT(StatusOf(refused), StartsWith("HTTP/1.1 405"));
    EXPECT_THAT(refused, HasSubstr("Allow: POST"));
    client.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = client.ReadFor(500ms);
    EXPECT_THAT(head, HasSubstr("Content-Length: 6"));
    EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n")); // no body
    EXPECT_FALSE(client.Closed());
}

TEST(HttpServerTest, AFailingHandlerAnswers500AndTheServerGoesOn) {
    RunningServer server(QuickLimits(), {}, [](HttpServer& s) {
        EchoRoutes(s);
        const auto fail = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("broken"); };
        s.Handle("/inline", {"GET"}, fail);
        s.Handle("/shared", {"GET"}, fail, RouteWork::Shared);
    });
    for (const char* path : {"/inline", "/shared"}) {
        SCOPED_TRACE(path);
        RawClient client("127.0.0.2", server.Port());
        client.Send(std::string("GET ") + path +
                    " HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answers = client.ReadAnswers(2, 2s);
        EXPECT_THAT(StatusOf(answers), StartsWith("HTTP/1.1 500"));
        EXPECT_THAT(answers, HasSubstr("hello"));
    }
}

TEST(HttpServerTest, SlowAndIdleConnectionsAreClosedWhenTheirTimeRunsOut) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    struct Case {
        const char* name;
        std::string sent;
        bool answerFirst; // one request is answered, then the connection idles
    };
    const Case cases[] = {
        {"nothing sent", "", false},
        {"half a header", "GET /hello HTTP/1.1\r\nHo", false},
        {"half a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
        {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.2", server.Port());
        client.Send(c.sent);
        const auto started = std::chrono::steady_clock::now();
        const std::string got = client.ReadFor(4s);
        EXPECT_TRUE(client.Closed());
        EXPECT_GT(std::chrono::steady_clock::now() - started, 800ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(RawClient::Complete(got), c.answerFirst ? 1 : 0) << got;
    }
    const std::string metrics = server.Metrics().Render();
    EXPECT_THAT(metrics, HasSubstr("qarn_refusals_total{cause=\"header_timeout\"} 2"));
    EXPECT_THAT(metrics, HasSubstr("qarn_refusals_total{cause=\"body_timeout\"} 1"));
}

// Raises this process's descriptor limit to its hard limit; returns the limit.
rlim_t RaiseDescriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

TEST(HttpServerTest, AnotherAddressIsAnsweredAtOnceWhileOneHoldsThousandsOfConnections) {
    constexpr int kHeld = 3000;
    if (RaiseDescriptors() < kHeld + 500) {
        GTEST_SKIP() << "the descriptor limit is below " << kHeld + 500;
    }
    HttpLimits limits; // the defaults: the service's own
    RunningServer server(limits, {}, EchoRoutes);
    std::vector<RawClient> held;
    held.reserve(kHeld);
    for (int i = 0; i < kHeld; ++i) {
        held.emplace_back("127.0.0.2", server.Port());
        if (i % 2 == 1) {
            held.back().Send("GET /hello HTTP/1.1\r\nHo"); // half-sent
        }
    }
    const auto started = std::chrono::steady_clock::now();
    RawClient other("127.0.0.3", server.Port());
    other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = other.ReadAnswers(1, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_THAT(StatusOf(answer), StartsWith("HTTP/1.1 200"));
    // The first connections were taken, the rest closed by the service.
    EXPECT_LE(server.Server().OpenConnections(), limits.connectionsPerAddress + 1);
    EXPECT_THAT(server.Metrics().Render(),
                HasSubstr("qarn_refusals_total{cause=\"connections_per_address\"} " +
                          std::to_string(kHeld - static_cast<int>(limits.connectionsPerAddress))));
}

TEST(HttpServerTest, TrustedProxiesAreNotCappedPerAddress) {
    HttpLimits limits = QuickLimits();
    limits.connectionsPerAddress = 2;
    std::string error;
    RunningServer server(limits, *TrustedProxies::Parse({"127.0.0.4"}, &error), EchoRoutes);
    std::vector<RawClient> proxied;
    std::vector<RawClient> plain;
    for (int i = 0; i < 4; ++i) {
        proxied.emplace_back("127.0.0.4", server.Port());
        plain.emplace_back("127.0.0.5", server.Port());
    }
    for (auto& client : proxied) {
        client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_THAT(client.ReadAnswers(1, 2s), HasSubstr("hello"));
    }
    int answered = 0;
    for (auto& client : plain) {
        client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        answered += RawClient::Complete(client.ReadAnswers(1, 1s));
    }
    EXPECT_EQ(answered, 2);
}

// A Shared route whose requests from one address take `length` each and note how many run at once.
struct SlowRoute {
    std::chrono::milliseconds length;
    std::atomic<int> running{0};
    std::atomic<int> most{0};

    void Route(HttpServer& server) {
        server.Handle(
            "/slow", {"GET"},
            [this](const HttpRequest& req) {
                if (req.client == "127.0.0.2") {
                    const int now = ++running;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(length);
                    --running;
                }
                return PlainTextResponse(200, "done for " + req.client);
            },
            RouteWork::Shared);
    }
};

// Four workers, `running` of them for one address, a wait of at most `longest`.
HttpLimits FairLimits(std::size_t running, std::chrono::milliseconds longest) {
    HttpLimits limits = QuickLimits();
    limits.workers = 4;
    limits.runningPerAddress = running;
    limits.longestWait = longest;
    return limits;
}

TEST(HttpServerTest, OneAddressFloodingWaitsItsTurnWhileAnotherIsServedAtOnce) {
    SlowRoute slow{200ms};
    RunningServer server(FairLimits(2, 10s), {}, [&slow](HttpServer& s) { slow.Route(s); });
    std::vector<RawClient> flood;
    for (int i = 0; i < 20; ++i) {
        flood.emplace_back("127.0.0.2", server.Port());
        flood.back().Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    RawClient other("127.0.0.3", server.Port());
    other.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(other.ReadAnswers(1, 3s), HasSubstr("done for 127.0.0.3"));
    // Behind the flood's twenty requests in one queue it would wait about 1 s on four workers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    int answered = 0;
    for (auto& client : flood) {
        answered += RawClient::Complete(client.ReadAnswers(1, 5s));
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(slow.most.load(), 2);
}

TEST(HttpServerTest, ARequestWaitingTooLongIsRefusedWithRetryAfter) {
    SlowRoute slow{1000ms};
    RunningServer server(FairLimits(1, 300ms), {}, [&slow](HttpServer& s) { slow.Route(s); });
    RawClient first("127.0.0.2", server.Port());
    first.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    RawClient second("127.0.0.2", server.Port());
    const auto started = std::chrono::steady_clock::now();
    second.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string refused = second.ReadAnswers(1, 3s);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(StatusOf(refused), StartsWith("HTTP/1.1 429"));
    EXPECT_THAT(refused, HasSubstr("Retry-After: 1"));
    EXPECT_THAT(refused, HasSubstr("try again"));
    EXPECT_GT(waited, 250ms);
    EXPECT_LT(waited, 800ms);
    EXPECT_FALSE(second.Closed()); // a refusal, not a fault: the connection serves on
    RawClient other("127.0.0.3", server.Port());
    other.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(StatusOf(other.ReadAnswers(1, 2s)), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(StatusOf(first.ReadAnswers(1, 3s)), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(server.Metrics().Render(), HasSubstr("qarn_refusals_total{cause=\"busy\"} 1"));
}

TEST(ClientAddressTest, ForwardedForIsTakenFromTrustedProxiesOnly) {
    std::string error;
    const auto proxies = TrustedProxies::Parse({"10.0.0.0/8", "127.0.0.1", "fd00::/8"}, &error);
    ASSERT_TRUE(proxies) << error;
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.7", "198.51.100.1", "203.0.113.7"},            // not a proxy: its header is ignored
        {"127.0.0.1", "", "127.0.0.1"},                            // a proxy's own request
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},             // the client the proxy names
        {"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},    // what the client wrote itself is not read
        {"127.0.0.1", "198.51.100.1, 10.1.2.3", "198.51.100.1"},   // through two trusted proxies
        {"127.0.0.1", "10.1.2.3, 10.0.0.9", "10.1.2.3"},           // all proxies: the first of them
        {"127.0.0.1", "198.51.100.1,not-an-address", "127.0.0.1"}, // garbage stops at the proxy
        {"127.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
        {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"}, // a mapped address is its IPv4 one
        {"::ffff:203.0.113.7", "198.51.100.1", "203.0.113.7"},
        {"fd00::5", "198.51.100.9", "198.51.100.9"},
        {"10.255.255.255", "[2001:db8::1]:80", "10.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.forwardedFor);
        EXPECT_EQ(ClientAddressOf(boost::asio::ip::make_address(c.peer), c.forwardedFor, *proxies), c.client);
    }
    EXPECT_EQ(ClientAddressOf(boost::asio::ip::make_address("127.0.0.1"), "198.51.100.1", TrustedProxies{}),
              "127.0.0.1");
}

TEST(ClientAddressTest, EntriesThatAreNotAddressesOrNetworksAreRefused) {
    for (const char* entry :
         {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "1.2.3"}) {
        SCOPED_TRACE(entry);
        std::string error;
        EXPECT_FALSE(TrustedProxies::Parse({"127.0.0.1", entry}, &error));
        EXPECT_THAT(error, HasSubstr(entry));
    }
    std::string error;
    const auto proxies = TrustedProxies::Parse({"192.168.0.0/16", "0.0.0.0/0"}, &error);
    ASSERT_TRUE(proxies);
    EXPECT_TRUE(proxies->Contains(boost::asio::ip::make_address("8.8.8.8")));
    EXPECT_FALSE(proxies->Contains(boost::asio::ip::make_address("::1")));
}

} // namespace
} // namespace qarn
