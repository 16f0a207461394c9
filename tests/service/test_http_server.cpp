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
    // Routes are registered before Bind and Bind runs before the thread starts, so server_ is set
    // up from one thread only. Port 0 leaves the choice of a free port to the system, and Bind
    // returns the one it got. That keeps tests that run side by side from competing for a fixed
    // port.
    RunningServer(HttpLimits limits, TrustedProxies proxies, const std::function<void(HttpServer&)>& routes)
        : server_(limits, std::move(proxies), &metrics_) {
        routes(server_);
        port_ = server_.Bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.Run(); });
    }
    // Stop comes first because the thread stays in Run until the server ends, and join waits for
    // that. Leaving out the join would end the process, since destroying a joinable std::thread
    // calls std::terminate. After a test has called Drain, Stop still runs here on a server that
    // has already finished.
    ~RunningServer() {
        server_.Stop();
        thread_.join();
    }
    int Port() const { return port_; }
    ServiceMetrics& Metrics() { return metrics_; }
    HttpServer& Server() { return server_; }

private:
    // Declared before server_, which is given its address: members are built in this order and
    // destroyed in reverse, so the metrics outlive the server that writes to them.
    ServiceMetrics metrics_;
    HttpServer server_;
    int port_ = 0;
    // Started in the constructor's body, when the other members already exist. Its lambda holds
    // `this`, so the object has to stay where it was built.
    std::thread thread_;
};

// Routes: /echo (POST) answers the body's length and the client's address; /hello (GET) "hello".
void EchoRoutes(HttpServer& server) {
    server.Handle("/echo", {"POST"}, [](const HttpRequest& req) {
        return PlainTextResponse(200, std::to_string(req.body.size()) + " from " + req.client);
    });
    server.Handle("/hello", {"GET"}, [](const HttpRequest&) { return PlainTextResponse(200, "hello"); });
}

// Without a line end find gives npos and substr returns the whole text, so an empty or cut answer
// fails the status check that follows instead of throwing.
std::string StatusOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Times of one second let a test see a timeout without waiting long. A test that needs a
// connection to stay silent for longer raises headerTimeout or idleTimeout on the result; the
// limits not set here keep their defaults.
HttpLimits QuickLimits() {
    HttpLimits limits;
    limits.headerTimeout = 1s;
    limits.bodyTimeout = 1s;
    limits.idleTimeout = 1s;
    return limits;
}

// `status` is only the start of the status line, so the reason phrase is left open.
struct FramingCase {
    const char* name;
    std::string request;
    const char* status;
};

// Runs each badly framed message on a connection of its own, with a valid request sent right
// behind it. The server passes when it gives one error answer and closes, because after an unclear
// length it cannot know where the next request begins.
TEST(HttpServerTest, MessagesOfUncertainLengthAreAnsweredAndTheConnectionClosedAtOnce) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    // The header block is left open on purpose: each case adds its own framing fields and then the
    // blank line that ends it.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    // Each is followed by a request that must never be answered: it is where smuggling would put one.
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    // Some cases would be harmless if either reading were taken, and are refused all the same: the
    // two equal lengths agree, and the chunked body "0\r\n\r\n" is exactly the 5 bytes that
    // Content-Length gives. The length over the limit is refused on its declared value, since
    // nowhere near 2000000 bytes are ever sent.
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
        // The bound is shorter than the 3 s given to ReadFor, so it holds only if the server's
        // close ends the read early.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_THAT(StatusOf(answer), StartsWith(c.status));
        EXPECT_THAT(answer, HasSubstr("Connection: close"));
        // One complete answer means the request behind the bad one was not served; the check for
        // "hello" below also catches an answer to it that was cut short.
        EXPECT_EQ(RawClient::Complete(answer), 1) << answer;
        EXPECT_THAT(answer, ::testing::Not(HasSubstr("hello")));
    }
}

// The counterpart of the refusals above: each framing must give the same three-byte body and leave
// the connection open. In the chunked case the chunks "ab" and "c" add up to 3, so all cases
// expect the same text.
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
    // Only the header is sent, so anything read now must have come before the body. The 500 ms
    // wait has to stay below the bodyTimeout of 1 s, or the request could run out of time before
    // "ab" follows.
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_THAT(client.ReadFor(500ms), StartsWith("HTTP/1.1 100 Continue"));
    client.Send("ab");
    EXPECT_THAT(client.ReadAnswers(1, 2s), HasSubstr("2 from"));
}

// Sends three requests in a single write, with bodies of 1, 2 and 3 bytes so that each answer can
// be told from the others and their order checked.
TEST(HttpServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    RawClient client("127.0.0.2", server.Port());
    const auto started = std::chrono::steady_clock::now();
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    const std::string answers = client.ReadAnswers(3, 3s);
    // Half a second is below every timeout in QuickLimits, so a server that left a buffered
    // request lying until a timer fired would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    // Has to be an ASSERT: a missing third answer would make its find return npos, the largest
    // value, and the order check below would still hold.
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

// Unlike a framing error, an unknown path or method leaves no doubt about where the message ends,
// so all three requests go over one connection that must stay open.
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
    // HEAD is served by the GET route: the header gives the length a GET would have, without the
    // body. The length is 6 although "hello" has five letters, so the response adds one byte.
    // Reading for a fixed time, not for one answer, gives a wrongly sent body the chance to show
    // up.
    const std::string head = client.ReadFor(500ms);
    EXPECT_THAT(head, HasSubstr("Content-Length: 6"));
    EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n")); // no body
    EXPECT_FALSE(client.Closed());
}

// Lets a handler throw on both ways of running a route, the default one and RouteWork::Shared.
// Each must turn the exception into a 500, as one that escaped from a thread would end the whole
// process.
TEST(HttpServerTest, AFailingHandlerAnswers500AndTheServerGoesOn) {
    RunningServer server(QuickLimits(), {}, [](HttpServer& s) {
        EchoRoutes(s);
        // The return type must be written out: a lambda that only throws is deduced to return void
        // and would not fit a handler that returns HttpResponse.
        const auto fail = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("broken"); };
        s.Handle("/inline", {"GET"}, fail);
        s.Handle("/shared", {"GET"}, fail, RouteWork::Shared);
    });
    for (const char* path : {"/inline", "/shared"}) {
        SCOPED_TRACE(path);
        RawClient client("127.0.0.2", server.Port());
        // The /hello request is pipelined behind the failing one, so its answer shows that the
        // same connection goes on being read after the exception.
        client.Send(std::string("GET ") + path +
                    " HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answers = client.ReadAnswers(2, 2s);
        EXPECT_THAT(StatusOf(answers), StartsWith("HTTP/1.1 500"));
        EXPECT_THAT(answers, HasSubstr("hello"));
    }
}

// Stops sending at four different points of a connection's life and expects the server to close it
// after about the 1 s set in QuickLimits. Only the last case completes a request, and so only that
// one gets an answer.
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
        // The clock starts after connecting and sending, when the server's timer may already be
        // running. The lower bound is therefore 800 ms and not the full second, and the upper one
        // of 3 s stays below the 4 s given to ReadFor.
        const auto started = std::chrono::steady_clock::now();
        const std::string got = client.ReadFor(4s);
        EXPECT_TRUE(client.Closed());
        EXPECT_GT(std::chrono::steady_clock::now() - started, 800ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(RawClient::Complete(got), c.answerFirst ? 1 : 0) << got;
    }
    const std::string metrics = server.Metrics().Render();
    // The silent connection and the half header make up the 2, the half body the 1. The connection
    // that idled after its answer is in neither count.
    EXPECT_THAT(metrics, HasSubstr("qarn_refusals_total{cause=\"header_timeout\"} 2"));
    EXPECT_THAT(metrics, HasSubstr("qarn_refusals_total{cause=\"body_timeout\"} 1"));
}

// One address opens 3000 connections, half of them silent and half stuck in a header, and a client
// from another address must still be answered within a second.
TEST(HttpServerTest, AnotherAddressIsAnsweredAtOnceWhileOneHoldsThousandsOfConnections) {
    constexpr int kHeld = 3000;
    // Client and server share this process, so both ends of a kept connection use up its
    // descriptors; the limit has to lie well above kHeld, or the test is skipped.
    if (test::RaiseDescriptorLimit() < kHeld + 500) {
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
    // The extra one allowed above is the connection from 127.0.0.3. The count here is exact: each
    // held connection beyond the address's limit is refused once, so a limit of 100 would give
    // 3000 - 100 = 2900.
    EXPECT_THAT(server.Metrics().Render(),
                HasSubstr("qarn_refusals_total{cause=\"connections_per_address\"} " +
                          std::to_string(kHeld - static_cast<int>(limits.connectionsPerAddress))));
}

// Opens four connections from a trusted proxy and four from a plain address under a limit of 2 per
// address. All four from the proxy are answered, since many clients may share its address, but
// only two of the others.
TEST(HttpServerTest, TrustedProxiesAreNotCappedPerAddress) {
    HttpLimits limits = QuickLimits();
    limits.connectionsPerAddress = 2;
    std::string error;
    // Parse returns nothing when an entry is bad; it is dereferenced unchecked here because the
    // one entry is a fixed, valid address.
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
        // Counts complete answers, so a connection the server has closed adds 0 and the sum is the
        // number that were kept.
        answered += RawClient::Complete(client.ReadAnswers(1, 1s));
    }
    EXPECT_EQ(answered, 2);
}

// A Shared route whose requests from one address take `length` each and note how many run at once.
struct SlowRoute {
    // The route's handler holds `this`, so a SlowRoute must outlive the server it is registered
    // on. The tests get this by declaring it first, as locals are destroyed in reverse order.
    std::chrono::milliseconds length;
    // Atomic, because requests to a Shared route run on several workers at once.
    std::atomic<int> running{0};
    std::atomic<int> most{0};

    void Route(HttpServer& server) {
        server.Handle(
            "/slow", {"GET"},
            [this](const HttpRequest& req) {
                if (req.client == "127.0.0.2") {
                    const int now = ++running;
                    int seen = most.load();
                    // Raises `most` to `now` unless a higher value is there already. A failed
                    // exchange loads the current value into `seen`: with now = 2 and seen = 1, if
                    // another worker stores 3 first, seen becomes 3 and the loop ends without
                    // lowering it.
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
    // With 4 workers, any value below 4 leaves at least one worker that this address cannot
    // occupy.
    limits.runningPerAddress = running;
    limits.longestWait = longest;
    return limits;
}

TEST(HttpServerTest, OneAddressFloodingWaitsItsTurnWhileAnotherIsServedAtOnce) {
    // Twenty requests of 200 ms, two at a time, take 10 * 200 ms = 2 s. That is well under the
    // longest wait of 10 s, so none of the flood is refused and all twenty can be expected below.
    SlowRoute slow{200ms};
    RunningServer server(FairLimits(2, 10s), {}, [&slow](HttpServer& s) { slow.Route(s); });
    std::vector<RawClient> flood;
    for (int i = 0; i < 20; ++i) {
        flood.emplace_back("127.0.0.2", server.Port());
        flood.back().Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Gives the flood time to reach the server and queue up before the other address asks.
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
    // Exactly 2 shows both sides of the rule: the address did get its two workers, and never more,
    // though two others were free.
    EXPECT_EQ(slow.most.load(), 2);
}

// The first request holds its address's only running place for 1 s, so the second one waits. Its
// 300 ms run out well before that place is free, and it must be refused instead of being kept or
// served.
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
    // The window lies around the 300 ms wait. Its upper end of 800 ms is before the first request
    // finishes, so the refusal can only come from the wait having run out.
    EXPECT_GT(waited, 250ms);
    EXPECT_LT(waited, 800ms);
    EXPECT_FALSE(second.Closed()); // a refusal, not a fault: the connection serves on
    // The first request is still running here. Another address is served all the same, as the
    // limit of one running request counts per address.
    RawClient other("127.0.0.3", server.Port());
    other.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(StatusOf(other.ReadAnswers(1, 2s)), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(StatusOf(first.ReadAnswers(1, 3s)), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(server.Metrics().Render(), HasSubstr("qarn_refusals_total{cause=\"busy\"} 1"));
}

// A chunk's size line (or its extension) that never ends is refused once the read buffer is full, instead of
// being kept however long it grows.
TEST(HttpServerTest, AChunkLineThatNeverEndsIsRefusedOnceTheBufferIsFull) {
    RunningServer server(QuickLimits(), {}, EchoRoutes);
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each case adds 1 MiB without a line end, at three places: in the size itself, in an
    // extension after the size, and in the line after a chunk that was already read correctly.
    const std::pair<const char*, std::string> cases[] = {
        {"size line", post + std::string(1 << 20, '1')},
        {"extension", post + "1;" + std::string(1 << 20, 'e')},
        {"extension after a chunk", post + "1\r\na\r\n1;e=" + std::string(1 << 20, 'e')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawClient client("127.0.0.2", server.Port());
        try {
            client.Send(bytes);
        } catch (const std::system_error&) {
            // The server may have closed before all was sent; its answer is read below.
        }
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = client.ReadFor(3s);
        EXPECT_THAT(StatusOf(answer), StartsWith("HTTP/1.1 400"));
        EXPECT_THAT(answer, HasSubstr("chunk line over"));
        EXPECT_THAT(answer, HasSubstr("Connection: close"));
        // Must be below the 3 s of ReadFor, so that the refusal and the close, not the end of the
        // read, finish the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        EXPECT_TRUE(client.Closed());
    }
    // A long request of many chunks still passes: only what the parser cannot take yet is held.
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: "100" is 256 bytes, so 2000 chunks make 2000 * 256 = 512000,
    // the length the echo reports. The default maxBody has to be at least that.
    for (int i = 0; i < 2000; ++i) {
        chunked += "100\r\n" + std::string(256, 'x') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    RawClient client("127.0.0.2", server.Port());
    client.Send(chunked);
    EXPECT_THAT(client.ReadAnswers(1, 3s), HasSubstr("512000 from"));
}

// Every answer, whatever its status, carries the security headers; a route's own policy is kept.
TEST(HttpServerTest, EveryAnswerCarriesTheSecurityHeaders) {
    HttpLimits limits = QuickLimits();
    // Small enough for a declared length of 5000 to give 413 without sending a body.
    limits.maxBody = 1000;
    RunningServer server(limits, {}, [](HttpServer& s) {
        EchoRoutes(s);
        s.Handle("/page", {"GET"}, [](const HttpRequest&) {
            HttpResponse response = PlainTextResponse(200, "page");
            // Set by the handler itself, so the server has to add its other headers without
            // replacing this one.
            response.SetHeader("Content-Security-Policy", "default-src 'self'");
            return response;
        });
    });
    const std::string host = "Host: x\r\n";
    // Mixes answers made by a route's handler (the 200s) with those the server makes itself, some
    // of them before a request has been fully read, since the headers must be added on every one
    // of these paths.
    const std::pair<std::string, const char*> cases[] = {
        {"GET /hello HTTP/1.1\r\n" + host + "\r\n", "200"},
        {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\na", "200"},
        {"GET /nothing HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"POST /hello HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "405"},
        {"POST /echo HTTP/1.1\r\n" + host + "\r\n", "411"},
        {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", "413"},
        {"GET /hello HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", "431"},
        {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "501"},
        {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\na", "400"},
        {"GET /hello HTTP/1.1\r\n\r\n", "400"},
    };
    for (const auto& [request, status] : cases) {
        // Cut to 60 characters so that the request with the 20000-byte header does not fill the
        // trace.
        SCOPED_TRACE(request.substr(0, 60));
        RawClient client("127.0.0.2", server.Port());
        client.Send(request);
        const std::string answer = client.ReadAnswers(1, 2s);
        EXPECT_THAT(StatusOf(answer), StartsWith(std::string("HTTP/1.1 ") + status));
        // The line ends on both sides make this match a whole header line, so a value with
        // anything added to it would fail.
        EXPECT_THAT(answer,
                    HasSubstr("\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nX-Frame-Options: DENY\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nReferrer-Policy: no-referrer\r\n"));
    }
    RawClient client("127.0.0.2", server.Port());
    client.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string page = client.ReadAnswers(1, 2s);
    EXPECT_THAT(page, HasSubstr("\r\nContent-Security-Policy: default-src 'self'\r\n"));
    EXPECT_THAT(page, HasSubstr("\r\nX-Frame-Options: DENY\r\n"));
}

// RFC 9112: an HTTP/1.1 request names its host once; an absolute-form target is read as its path.
TEST(HttpServerTest, HostIsRequiredAndAbsoluteTargetsAreReadAsTheirPath) {
    RunningServer server(QuickLimits(), {}, [](HttpServer& s) {
        // Shows how the server split the target, with the path and the query apart: "/where?q=1"
        // must come back as "path=/where query=q=1".
        s.Handle("/where", {"GET"}, [](const HttpRequest& req) {
            return PlainTextResponse(200, "path=" + req.path + " query=" + req.query);
        });
    });
    struct Case {
        std::string request;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"GET /where HTTP/1.1\r\n\r\n", "400", "without Host"},
        {"GET /where HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400", "more than one Host"},
        {"GET /where HTTP/1.0\r\n\r\n", "200", "path=/where query="},
        {"GET /where?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", "200", "path=/where query=q=1"},
        {"GET http://x/where?q=2 HTTP/1.1\r\nHost: x\r\n\r\n", "200", "path=/where query=q=2"},
        {"GET HTTPS://x:8080/where HTTP/1.1\r\nHost: x\r\n\r\n", "200", "path=/where query="},
        {"GET http://x?q=3 HTTP/1.1\r\nHost: x\r\n\r\n", "404", "not found"},
        {"GET ftp://x/where HTTP/1.1\r\nHost: x\r\n\r\n", "404", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client("127.0.0.2", server.Port());
        client.Send(c.request);
        const std::string answer = client.ReadAnswers(1, 2s);
        EXPECT_THAT(StatusOf(answer), StartsWith(std::string("HTTP/1.1 ") + c.status));
        EXPECT_THAT(answer, HasSubstr(c.body));
    }
}

// Connections in all stay within maxConnections; the last reservedForNewAddresses of them are for addresses
// that hold none, so a new client is answered while one address holds all the rest.
TEST(HttpServerTest, TheConnectionLimitKeepsRoomForAddressesThatHoldNone) {
    HttpLimits limits = QuickLimits();
    // The flooding connections send nothing, and the checks below take 100 ms for each of them.
    // With the usual 1 s they could be closed by the header timeout and be mistaken for refused
    // ones.
    limits.headerTimeout = 10s;
    limits.maxConnections = 8;
    limits.reservedForNewAddresses = 2;
    RunningServer server(limits, {}, EchoRoutes);
    // A connect succeeds as soon as the kernel has completed the handshake, even if the server
    // then turns the connection away. Only by reading for a moment does the client learn whether
    // it was closed.
    const auto held = [](RawClient& client) {
        client.ReadFor(100ms);
        return !client.Closed();
    };
    std::vector<RawClient> flood;
    for (int i = 0; i < 7; ++i) {
        flood.emplace_back("127.0.0.2", server.Port());
    }
    int kept = 0;
    for (auto& client : flood) {
        kept += held(client) ? 1 : 0;
    }
    // Of 8 places 2 are reserved, so an address that already holds connections can fill only 8 - 2
    // = 6; the seventh is closed.
    EXPECT_EQ(kept, 6);
    // Two new addresses come in, the third finds no room; the first address gets none of the reserve.
    RawClient second("127.0.0.3", server.Port());
    RawClient third("127.0.0.4", server.Port());
    RawClient fourth("127.0.0.5", server.Port());
    for (RawClient* client : {&second, &third}) {
        client->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_THAT(client->ReadAnswers(1, 1s), HasSubstr("hello"));
    }
    EXPECT_FALSE(held(fourth));
    // 6 from the flood and 2 from the new addresses. This has to be checked before the 1 s
    // idleTimeout closes the two that were answered. The refusals counted next are the flood's
    // seventh connection and the fourth client.
    EXPECT_EQ(server.Server().OpenConnections(), 8u);
    EXPECT_THAT(server.Metrics().Render(), HasSubstr("qarn_refusals_total{cause=\"connection_limit\"} 2"));
    // Room made is room taken again.
    flood.clear();
    // The server needs a moment to notice that the clients have closed before their places are
    // free.
    std::this_thread::sleep_for(200ms);
    RawClient again("127.0.0.2", server.Port());
    again.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(again.ReadAnswers(1, 1s), HasSubstr("hello"));
}

// With closeIdleWhenFull, the connection that has waited longest for a request gives way to a newcomer.
TEST(HttpServerTest, WhenFullTheLongestWaitingConnectionGivesWay) {
    HttpLimits limits = QuickLimits();
    // Both timeouts are far longer than the test runs, so a connection found closed has given way
    // to a newcomer and has not timed out.
    limits.headerTimeout = 10s;
    limits.idleTimeout = 10s;
    limits.maxConnections = 3;
    limits.closeIdleWhenFull = true;
    RunningServer server(limits, {}, EchoRoutes);
    std::vector<RawClient> idle;
    for (int i = 0; i < 3; ++i) {
        idle.emplace_back("127.0.0.2", server.Port());
        // Spaces the arrivals so that the order in which the three have been waiting is clear.
        std::this_thread::sleep_for(20ms);
    }
    idle[1].Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(idle[1].ReadAnswers(1, 1s), HasSubstr("hello")); // waits again, from now
    std::vector<RawClient> scrapers; // kept open: each newcomer finds the server full
    // After idle[1]'s request the order of waiting is idle[0], idle[2], idle[1]. The first
    // newcomer pushes out idle[0] and then waits behind idle[1] itself; the second pushes out
    // idle[2].
    for (int round = 0; round < 2; ++round) {
        scrapers.emplace_back("127.0.0.2", server.Port());
        scrapers.back().Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_THAT(scrapers.back().ReadAnswers(1, 1s), HasSubstr("hello"));
    }
    // The oldest waiting ones went first: idle[0], then idle[2]; idle[1] had a request since, and the first
    // scraper came later still.
    for (int i : {0, 2}) {
        idle[static_cast<std::size_t>(i)].ReadFor(200ms);
        EXPECT_TRUE(idle[static_cast<std::size_t>(i)].Closed()) << i;
    }
    idle[1].Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(idle[1].ReadAnswers(1, 1s), HasSubstr("hello"));
}

// Drain: no new connection is taken; the idle ones are closed; the requests held, whole or in part, are
// answered with "Connection: close"; then the server stops.
TEST(HttpServerTest, DrainAnswersTheRequestsHeldAndClosesTheRest) {
    // Long enough for the request to be still running when Drain starts, about 100 ms after it was
    // sent.
    SlowRoute slow{400ms};
    HttpLimits limits = FairLimits(2, 5s);
    limits.headerTimeout = 10s;
    limits.idleTimeout = 10s;
    auto server = std::make_unique<RunningServer>(limits, TrustedProxies{}, [&slow](HttpServer& s) {
        slow.Route(s);
        EchoRoutes(s);
    });
    const int port = server->Port();
    // Four connections are brought into different states before the drain: a request being
    // handled, an idle one that has had its answer, half a header and half a body. Only the idle
    // one owes no answer.
    RawClient running("127.0.0.2", port);
    running.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    RawClient idle("127.0.0.3", port);
    idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(idle.ReadAnswers(1, 1s), HasSubstr("hello"));
    RawClient halfHeader("127.0.0.3", port);
    halfHeader.Send("POST /echo HTTP/1.1\r\nHost: x\r\n");
    RawClient halfBody("127.0.0.4", port);
    halfBody.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(100ms);

    const auto started = std::chrono::steady_clock::now();
    // Drain blocks until the held requests are done or its time is up, so it runs on another
    // thread while this one completes the half-sent requests.
    auto drained = std::async(std::launch::async, [&server] { return server->Server().Drain(5s); });
    // Lets the drain begin before the checks on it. This wait, the 100 ms above and the read of up
    // to 200 ms below must together stay under the bodyTimeout of 1 s, or the half body would time
    // out before "cd" is sent.
    std::this_thread::sleep_for(150ms);
    idle.ReadFor(200ms);
    EXPECT_TRUE(idle.Closed());
    // Connecting has to fail outright, which shows that the server no longer listens on the port.
    EXPECT_THROW(RawClient("127.0.0.5", port), std::system_error);
    EXPECT_TRUE(server->Server().IsDraining());
    halfHeader.Send("Content-Length: 3\r\n\r\nabc");
    halfBody.Send("cd");
    for (RawClient* client : {&running, &halfHeader, &halfBody}) {
        const std::string answer = client->ReadFor(2s);
        EXPECT_THAT(StatusOf(answer), StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(answer, HasSubstr("Connection: close"));
        EXPECT_TRUE(client->Closed());
    }
    // Zero means that no connection had to be cut. Finishing within 3 s shows that Drain returns
    // once the last answer is out and does not sit through its 5 s.
    EXPECT_EQ(drained.get(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(server->Server().OpenConnections(), 0u);
}

// A header that is never completed would hold the server until its 10 s timeout. Drain must give
// up at its own bound of 500 ms instead, and return the number of connections it cut, here 1.
TEST(HttpServerTest, DrainCutsWhatIsStillHeldAtItsBound) {
    HttpLimits limits = QuickLimits();
    limits.headerTimeout = 10s;
    RunningServer server(limits, {}, EchoRoutes);
    RawClient stuck("127.0.0.2", server.Port());
    stuck.Send("POST /echo HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Server().Drain(500ms), 1u);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2s);
}

TEST(ClientAddressTest, ForwardedForIsTakenFromTrustedProxiesOnly) {
    std::string error;
    // One network, one single address and one IPv6 network, so that the cases below can come from
    // a trusted peer of each kind.
    const auto proxies = TrustedProxies::Parse({"10.0.0.0/8", "127.0.0.1", "fd00::/8"}, &error);
    ASSERT_TRUE(proxies) << error;
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.7", "198.51.100.1", "203.0.113.7"},          // not a proxy: its header is ignored
        {"127.0.0.1", "", "127.0.0.1"},                          // a proxy's own request
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},           // the client the proxy names
        {"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},  // what the client wrote itself is not read
        {"127.0.0.1", "198.51.100.1, 10.1.2.3", "198.51.100.1"}, // through two trusted proxies
        {"127.0.0.1", "10.1.2.3, 10.0.0.9", "10.1.2.3"},         // all proxies: the first of them
        {"127.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
        {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"}, // a mapped address is its IPv4 one
        {"::ffff:203.0.113.7", "198.51.100.1", "203.0.113.7"},
        {"fd00::5", "198.51.100.9", "198.51.100.9"},
        // An entry's port is no part of its address.
        {"127.0.0.1", "1.2.3.4:8080", "1.2.3.4"},
        {"10.255.255.255", "[2001:db8::1]:443", "2001:db8::1"},
        {"127.0.0.1", "[2001:db8::1]", "2001:db8::1"},
        {"127.0.0.1", "198.51.100.1, 10.1.2.3:3128", "198.51.100.1"},
        // An entry that is not an address is a client of its own, never the proxy; left of it is not read.
        {"127.0.0.1", "unknown", "unknown"},
        {"127.0.0.1", "198.51.100.1,not-an-address", "not-an-address"},
        {"127.0.0.1", "_hidden, 10.1.2.3", "_hidden"},
        {"127.0.0.1", "1.2.3.4:", "1.2.3.4:"},
        {"127.0.0.1", "1.2.3.4:123456", "1.2.3.4:123456"},
        {"127.0.0.1", "[2001:db8::1]x", "[2001:db8::1]x"},
        {"127.0.0.1", "\x1b[31mred", "%1B[31mred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.forwardedFor);
        EXPECT_EQ(ClientAddressOf(boost::asio::ip::make_address(c.peer), c.forwardedFor, *proxies), c.client);
    }
    // With no proxies configured even a header from the local machine is ignored, and the client
    // is the peer.
    EXPECT_EQ(ClientAddressOf(boost::asio::ip::make_address("127.0.0.1"), "198.51.100.1", TrustedProxies{}),
              "127.0.0.1");
}

// A valid entry stands before each bad one, so a single bad entry must refuse the whole list. The
// prefixes 33 and 129 are one more than the 32 and 128 bits of IPv4 and IPv6 addresses.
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
