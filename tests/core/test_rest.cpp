// The request thread against a scripted loopback server: the bytes it puts on the wire, how it takes each
// kind of answer, the failure texts below HTTP, its time and size limits, and how it reports.

#include "../support/ScriptedServer.h"
#include "../support/Subprocess.h"

#include "Crypto.h"
#include "Envelope.h"
#include "Errors.h"
#include "Marshal.h"
#include "RESTUnit.h"
#include "TextConv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

namespace {

using namespace qarn;
using namespace qarn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char16_t kTestPassphrase[] = u"loopback test pass phrase";

constexpr char kAccept[] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// Starts from the built-in defaults and replaces just what a test needs. The 10 s reply limit is
// below the 20 s that RunExchange waits by default, so a stalled exchange shows up as the thread's
// own failure text and not merely as a missing result.
Settings TestSettings(std::string host, int replyTimeoutMs = 10000) {
    Settings s = Settings::BuildDefaults();
    s.serviceHost = std::move(host);
    s.passphrase = kTestPassphrase;
    s.replyTimeoutMs = replyTimeoutMs;
    return s;
}

// Each extra header must bring its own CR LF, because the empty line that ends the head is
// appended straight after them. With the body "abc" and no extras the result is the status line,
// "Content-Length: 3", an empty line and "abc".
std::string HttpReply(std::string_view statusLine, std::string_view body,
                      std::string_view extraHeaders = "") {
    return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "\r\n" + std::string(body);
}

// What the receivers of a test saw; it outlives the receivers themselves.
struct ResultLog {
    // Guards results: receivers add on the request threads while the test, and in one case a
    // server script, waits or reads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TThreadMessageData> results;

    void Add(TThreadMessageData&& d) {
        {
            // The lock ends before the notification, so a woken waiter does not run straight into
            // a mutex that is still held.
            std::lock_guard lock(mutex);
            results.push_back(std::move(d));
        }
        cv.notify_all();
    }
    // Counts what is already there, so a result that came before the call is not missed. It also
    // succeeds with more than count results, so a test that demands exactly one has to check the
    // size itself.
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return results.size() >= count; });
    }
    // Moves the results out (a 64 MiB reply is not worth copying).
    std::vector<TThreadMessageData> Take() {
        std::lock_guard lock(mutex);
        // std::move is needed because results is a member, and a plain return would copy it. The
        // log should not be read again afterwards, so this suits a test's last look.
        return std::move(results);
    }
    // Copies, so the log can be read again later, while more results may still be arriving.
    std::vector<TThreadMessageData> Snapshot() {
        std::lock_guard lock(mutex);
        return results;
    }
};

class LoggingReceiver final : public IRestReceiver {
public:
    // The optional after function runs once a result has been logged. A test can make it throw and
    // still find the result in the log.
    explicit LoggingReceiver(std::shared_ptr<ResultLog> log, std::function<void()> after = {})
        : log_(std::move(log)), after_(std::move(after)) {}
    void RestResult(std::unique_ptr<TThreadMessageData> data) override {
        log_->Add(std::move(*data));
        if (after_) {
            after_();
        }
    }

private:
    // Shared with the test, which drops the receiver first and reads the log afterwards.
    std::shared_ptr<ResultLog> log_;
    std::function<void()> after_;
};

// Notices when a receiver's control block is freed: that happens only once the last weak reference, the
// request thread's MainHandle, is gone, i.e. once the thread object has released itself.
struct BlockWatch {
    std::mutex mutex;
    std::condition_variable cv;
    bool freed = false;
    bool WaitFreed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return freed; });
    }
};

// A standard allocator whose only extra is to report deallocation. std::allocate_shared places the
// object and its control block in one allocation, so the single deallocate call comes when the
// last weak reference goes, not when the receiver is destroyed.
template <class T> struct WatchingAllocator {
    using value_type = T;
    std::shared_ptr<BlockWatch> watch;
    explicit WatchingAllocator(std::shared_ptr<BlockWatch> w) : watch(std::move(w)) {}
    // std::allocate_shared rebinds the allocator to its own internal block type. This conversion
    // hands the same watch on to the rebound copy; without it the code would not compile.
    template <class U> WatchingAllocator(const WatchingAllocator<U>& other) : watch(other.watch) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        // The memory goes first and the flag is set second, so whoever sees freed knows that the
        // block is gone. The allocator's own shared pointer keeps the watch alive through the
        // notification, even if the waiting test has already returned.
        std::allocator<T>().deallocate(p, n);
        {
            std::lock_guard lock(watch->mutex);
            watch->freed = true;
        }
        watch->cv.notify_all();
    }
    // Equal allocators must be able to free each other's memory. That holds for any two of these,
    // as all use std::allocator; comparing the watch also keeps blocks with different watches
    // apart.
    template <class U> bool operator==(const WatchingAllocator<U>& o) const { return watch == o.watch; }
};

// Bundles a receiver with the log it fills and the watch on its memory. The receiver member is the
// test's strong reference: WaitFreed cannot succeed until it has been reset.
struct Watched {
    std::shared_ptr<ResultLog> log = std::make_shared<ResultLog>();
    std::shared_ptr<BlockWatch> watch = std::make_shared<BlockWatch>();
    std::shared_ptr<IRestReceiver> receiver;

    explicit Watched(std::function<void()> after = {}) {
        receiver = std::allocate_shared<LoggingReceiver>(WatchingAllocator<LoggingReceiver>(watch), log,
                                                         std::move(after));
    }
};

std::unique_ptr<TNyxQarnDesktopClientIniRequest> ClientIniRequest() {
    return std::make_unique<TNyxQarnDesktopClientIniRequest>();
}

// Receiver and request are set before Resume, which takes over the thread object. The caller keeps
// no pointer to it, which is why its release has to be observed through the receiver's control
// block.
template <class Request>
void Start(const Settings& settings, const std::shared_ptr<IRestReceiver>& receiver, std::u16string_view fn,
           std::unique_ptr<Request> request) {
    auto thread = std::make_unique<TRestThread>(settings);
    thread->SetMainHandle(receiver);
    thread->SetRequest(fn, std::move(request));
    TRestThread::Resume(std::move(thread));
}

// Runs one exchange to its end and checks the thread's contract on the way: exactly one result, and the
// thread object released afterwards.
template <class Request>
TThreadMessageData RunExchange(const Settings& settings, std::u16string_view fn,
                               std::unique_ptr<Request> request, std::chrono::milliseconds limit = 20s) {
    Watched w;
    Start(settings, w.receiver, fn, std::move(request));
    EXPECT_TRUE(w.log->WaitFor(1, limit)) << "no result within the limit";
    // Must come before WaitFreed: while this strong reference exists the control block stays
    // allocated, and the wait would run out with a false complaint about the thread.
    w.receiver.reset();
    EXPECT_TRUE(w.watch->WaitFreed(5s)) << "the request thread did not release itself";
    // Taken only after the thread has let go, so a second result delivered while the receiver
    // still existed is counted as well.
    auto results = w.log->Take();
    EXPECT_EQ(results.size(), 1u) << "a request thread must report exactly once";
    // Without a result, front() would be undefined behaviour. The placeholder text lets the
    // caller's comparison fail readably instead.
    if (results.empty()) {
        return TThreadMessageData{0, u"<no result>", nullptr};
    }
    EXPECT_EQ(results.front().O, nullptr);
    return std::move(results.front());
}

TThreadMessageData RunClientIni(const Settings& settings, std::chrono::milliseconds limit = 20s) {
    return RunExchange(settings, kFnClientIni, ClientIniRequest(), limit);
}

// Makes line ends visible in failure messages, since the socket error texts contain CR LF. It
// converts one code unit at a time, so a surrogate pair would come out as two three-byte forms;
// that is good enough for a diagnostic but not for comparing texts.
std::string Printable(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c == u'\r') {
            out += "\\r";
        } else if (c == u'\n') {
            out += "\\n";
        } else {
            out += Utf16ToUtf8(std::u16string_view(&c, 1));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The request on the wire

struct WireCase {
    const char* name;
    std::u16string_view function;
    // A function and not a request object, because each case builds a request of a different type.
    std::function<void(TRestThread&)> setRequest;
    std::u16string expectedJson;
};

// googletest finds this overload by its name and argument type and uses it to print the parameter.
// Otherwise it would dump the bytes of the structure.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestBytes : public ::testing::TestWithParam<WireCase> {};

TEST_P(RequestBytes, AreExactlyTheHeadersAndTheSealedEnvelope) {
    const WireCase& c = GetParam();
    ScriptedServer server([](Connection& conn) { conn.Send(HttpReply("HTTP/1.1 200 OK", "")); }, 200ms);
    const Settings settings = TestSettings(server.HostPort());

    // Does the steps of RunExchange by hand because the case itself puts the request on the
    // thread.
    Watched w;
    auto thread = std::make_unique<TRestThread>(settings);
    thread->SetMainHandle(w.receiver);
    c.setRequest(*thread);
    TRestThread::Resume(std::move(thread));
    // ASSERT, because the next line calls front() on the log, which must not be empty.
    ASSERT_TRUE(w.log->WaitFor(1, 20s));
    // The answer has an empty body and still counts as a reply. Whether the text is a usable
    // envelope is not decided at this level.
    EXPECT_EQ(w.log->Snapshot().front().I, kResultReply) << Printable(w.log->Snapshot().front().S);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests.front();
    // The offset lies just past the empty line: what comes before it is compared as the head, and
    // what follows is the body.
    const auto headEnd = FindHeaderEnd(raw);
    ASSERT_NE(headEnd, std::string::npos) << raw;
    const std::string body = raw.substr(headEnd);

    // Byte for byte: request line, the six headers in order, the empty line, the body and nothing after it.
    const std::string expectedHead = "POST /api/REST HTTP/1.1\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Content-Length: " +
                                     std::to_string(body.size()) +
                                     "\r\n"
                                     "Host: " +
                                     server.HostPort() +
                                     "\r\n"
                                     "Accept: " +
                                     kAccept +
                                     "\r\n"
                                     "Accept-Encoding: identity\r\n"
                                     "User-Agent: Fiddler\r\n"
                                     "\r\n";
    // The expected Content-Length is computed from the bytes that arrived, so a wrong length or
    // anything sent after the body shows up as a difference in the head.
    EXPECT_EQ(raw.substr(0, headEnd), expectedHead);
    ASSERT_FALSE(body.empty());
    EXPECT_NE(body.back(), '\n');
    // Read as unsigned char, since a byte above 0x7F can be negative as a plain char. The accepted
    // range is 0x20 to 0x7E, which rules out line breaks inside the JSON as well.
    for (unsigned char b : body) {
        ASSERT_TRUE(b >= 0x20 && b < 0x7F) << "non-ASCII or control byte " << int(b) << " in the body";
    }

    // The body is the envelope in its written form: BodyString first, then FunctionName, each sealed.
    const auto envelope = FromJsonText<TRequestObject>(body);
    ASSERT_TRUE(envelope.has_value()) << body;
    // Parsing and writing again must give back the same bytes. This catches added spaces, extra
    // members or a different escaping, which parsing alone would let through.
    EXPECT_EQ(NarrowBytes(ToJsonText(*envelope)), body);
    EXPECT_TRUE(body.starts_with("{\"BodyString\":\"")) << body;
    // The two fields are unsealed separately, each with the pass phrase from the settings, and
    // compared with the plain text that went in.
    EXPECT_EQ(UnsealText(envelope->FunctionName, kTestPassphrase), c.function);
    EXPECT_EQ(UnsealText(envelope->BodyString, kTestPassphrase), c.expectedJson);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, RequestBytes,
    ::testing::Values(
        WireCase{"ClientIni", kFnClientIni,
                 [](TRestThread& t) { t.SetRequest(kFnClientIni, ClientIniRequest()); },
                 u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}"},
        WireCase{"CheckUpdate", kFnCheckUpdate,
                 [](TRestThread& t) {
                     auto r = std::make_unique<TNyxQarnDesktopCheckUpdateRequest>();
                     // A whole number must be written without a fraction, so 1.0 appears as 1 in
                     // the expected JSON.
                     r->NowVersion = 1.0;
                     t.SetRequest(kFnCheckUpdate, std::move(r));
                 },
                 u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":1}"},
        // A Chinese keyword travels only inside the sealed body, so the body stays ASCII.
        WireCase{"SearchWithChineseKeyword", kFnSearch,
                 [](TRestThread& t) {
                     auto r = std::make_unique<TNyxQarnDesktopSearchRequest>();
                     r->SearchString = u"a/b \u4e2d";
                     t.SetRequest(kFnSearch, std::move(r));
                 },
                 u"{\"SearchString\":\"a\\/b \\u4e2d\",\"NeedAccessToken\":false,\"AccessToken\":\"\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each exchange opens its own connection; a cookie or a kept-alive connection from one answer is not
// carried into the next request.
TEST(Rest, NothingCarriesOverBetweenExchanges) {
    ScriptedServer server([](Connection& conn) {
        conn.Send(HttpReply("HTTP/1.1 200 OK", "x",
                            "Set-Cookie: session=abc; Path=/\r\nConnection: keep-alive\r\n"));
        // Keeps the server's end open after an answer that offers keep-alive, so a client that
        // wanted to use the connection again could do so.
        conn.WaitPeerClosed(5s);
    });
    const Settings settings = TestSettings(server.HostPort());
    for (int i = 0; i < 2; ++i) {
        const auto r = RunClientIni(settings);
        EXPECT_EQ(r.I, kResultReply);
        EXPECT_EQ(r.S, u"x");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two requests over two connections: neither exchange used the other's.
    EXPECT_EQ(server.Connections(), 2);
    for (const auto& raw : requests) {
        EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("Cookie")));
        EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("Connection:")));
        EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("Expect:")));
    }
    // The comparison includes the sealed body, so it holds only as long as sealing the same text
    // under the same pass phrase gives the same bytes.
    EXPECT_EQ(requests[0], requests[1]);
}

// ---------------------------------------------------------------------------------------------------------
// Taking the answer

struct AnswerCase {
    // One scripted answer and what the receiver must get for it: the kind of result, and as text
    // either the body or the failure message.
    const char* name;
    std::function<void(Connection&)> script;
    std::int32_t kind;
    std::u16string text;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, GiveTheirKindAndText) {
    const AnswerCase& c = GetParam();
    // The script is arbitrary code on the connection, so a case can also close, reset or stop
    // halfway through an answer.
    ScriptedServer server(c.script);
    const auto r = RunClientIni(TestSettings(server.HostPort()));
    EXPECT_EQ(r.I, c.kind);
    EXPECT_EQ(r.S, c.text) << Printable(r.S);
    // Never a second request: redirects are not followed and nothing is retried.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// Captures the bytes by value, because the script runs long after the argument is gone. They are
// sent exactly as given, so malformed and truncated answers can be written down directly.
auto Say(std::string bytes) {
    return [bytes](Connection& c) { c.Send(bytes); };
}

// A complete answer with a 2xx status gives its body. The other final statuses give the status
// line alone, and their bodies, such as "boom", are dropped. An answer cut short gives
// kConnectionClosedText even when a 200 head has arrived: "CloseInsideBody" promises 10 bytes and
// delivers 3. "UntilClose" announces no length, so there the close is the regular end of the body.
// In "Chunked" the chunks of 4 and 5 bytes join to "Wikipedia".
INSTANTIATE_TEST_SUITE_P(
    Statuses, Answers,
    ::testing::Values(
        AnswerCase{"Ok", Say(HttpReply("HTTP/1.1 200 OK", "{\"a\":1}")), kResultReply, u"{\"a\":1}"},
        AnswerCase{"OkEmptyBody", Say(HttpReply("HTTP/1.1 200 OK", "")), kResultReply, u""},
        AnswerCase{"NoContent", Say("HTTP/1.1 204 No Content\r\n\r\n"), kResultReply, u""},
        AnswerCase{"Created", Say(HttpReply("HTTP/1.1 201 Created", "made")), kResultReply, u"made"},
        AnswerCase{"ContinueThenOk",
                   Say("HTTP/1.1 100 Continue\r\n\r\n" + HttpReply("HTTP/1.1 200 OK", "abc")), kResultReply,
                   u"abc"},
        AnswerCase{"Chunked",
                   Say("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"),
                   kResultReply, u"Wikipedia"},
        AnswerCase{"UntilClose", Say("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end"), kResultReply,
                   u"to the end"},
        // Body bytes become one code unit each; the declared charset is not consulted.
        AnswerCase{
            "BytesAboveAscii",
            Say(HttpReply("HTTP/1.1 200 OK", "\xe4\xb8\xad", "Content-Type: text/plain; charset=utf-8\r\n")),
            kResultReply, u"\u00e4\u00b8\u00ad"},
        AnswerCase{"Found", Say(HttpReply("HTTP/1.1 302 Found", "moved", "Location: /api/elsewhere\r\n")),
                   kResultFailure, u"HTTP/1.1 302 Found"},
        AnswerCase{"NotModified", Say("HTTP/1.1 304 Not Modified\r\n\r\n"), kResultFailure,
                   u"HTTP/1.1 304 Not Modified"},
        AnswerCase{"NotFound", Say(HttpReply("HTTP/1.1 404 Not Found", "nothing here")), kResultFailure,
                   u"HTTP/1.1 404 Not Found"},
        AnswerCase{"Unauthorized",
                   Say(HttpReply("HTTP/1.1 401 Unauthorized", "", "WWW-Authenticate: Basic realm=\"x\"\r\n")),
                   kResultFailure, u"HTTP/1.1 401 Unauthorized"},
        AnswerCase{"ProxyAuth",
                   Say(HttpReply("HTTP/1.1 407 Proxy Authentication Required", "",
                                 "Proxy-Authenticate: Basic realm=\"x\"\r\n")),
                   kResultFailure, u"HTTP/1.1 407 Proxy Authentication Required"},
        // The service's refusal of an address with too many requests at once.
        AnswerCase{"TooManyRequests",
                   Say(HttpReply("HTTP/1.1 429 Too Many Requests",
                                 "too many requests from your address at once; try again shortly\n",
                                 "Retry-After: 2\r\n")),
                   kResultFailure, u"HTTP/1.1 429 Too Many Requests"},
        AnswerCase{"ServerError", Say(HttpReply("HTTP/1.1 500 Internal Server Error", "boom")),
                   kResultFailure, u"HTTP/1.1 500 Internal Server Error"},
        AnswerCase{"OddReasonKeptAsSent", Say(HttpReply("HTTP/1.0 503 Busy Right Now", "")), kResultFailure,
                   u"HTTP/1.0 503 Busy Right Now"},
        // The connection ends before a complete answer.
        AnswerCase{"CloseBeforeAnswer", [](Connection&) {}, kResultFailure, kConnectionClosedText},
        AnswerCase{"ResetBeforeAnswer", [](Connection& c) { c.Abort(); }, kResultFailure,
                   kConnectionClosedText},
        AnswerCase{"CloseInsideHead", Say("HTTP/1.1 200 OK\r\nContent-"), kResultFailure,
                   kConnectionClosedText},
        AnswerCase{"CloseInsideBody", Say("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), kResultFailure,
                   kConnectionClosedText},
        AnswerCase{"CloseInsideChunks", Say("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi"),
                   kResultFailure, kConnectionClosedText},
        AnswerCase{"ResetInsideBody",
                   [](Connection& c) {
                       c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                       // Gives the client time to read the head and the first three bytes. A reset
                       // can discard data not yet read, and the case would then test the same
                       // thing as "ResetBeforeAnswer".
                       std::this_thread::sleep_for(50ms);
                       c.Abort();
                   },
                   kResultFailure, kConnectionClosedText}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Failures below HTTP and the limits

TEST(Rest, RefusedConnection) {
    const auto r = RunClientIni(TestSettings("127.0.0.1:" + std::to_string(ClosedLoopbackPort())));
    EXPECT_EQ(r.I, kResultFailure);
    EXPECT_EQ(r.S, u"Socket Error # 10061\r\nConnection refused.") << Printable(r.S);
}

// The listener leaves the connection attempt pending, so neither a refusal nor a reply can end the
// exchange. The 30 s limit passed to RunClientIni is above the 20 s bound checked below, so a late
// timeout is reported as a wrong duration and not as a missing result.
TEST(Rest, ConnectTimesOutAfterFiveSeconds) {
    FullBacklogListener listener;
    const auto start = Clock::now();
    const auto r = RunClientIni(TestSettings(listener.HostPort()), 30s);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(r.I, kResultFailure);
    EXPECT_EQ(r.S, u"Connect timed out.") << Printable(r.S);
    // It is the 5000 ms connect limit that ended it, not the reply limit or anything quicker.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 20s);
}

TEST(Rest, SilentServerEndsAtTheReplyLimit) {
    ScriptedServer server([](Connection& c) { c.WaitForStop(30s); });
    const auto start = Clock::now();
    const auto r = RunClientIni(TestSettings(server.HostPort(), 400));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(r.I, kResultFailure);
    EXPECT_EQ(r.S, u"Read timed out.") << Printable(r.S);
    // The clock starts before the exchange, so the measured time includes the whole 400 ms and the
    // lower bound needs no tolerance.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 10s);
}

TEST(Rest, StalledBodyEndsAtTheReplyLimit) {
    ScriptedServer server([](Connection& c) {
        // The head and 4 of the promised 100 bytes arrive, then nothing more. The limit must also
        // apply in the middle of a body, and the partial text must not be handed over as a reply.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        c.WaitForStop(30s);
    });
    const auto r = RunClientIni(TestSettings(server.HostPort(), 400));
    EXPECT_EQ(r.I, kResultFailure);
    EXPECT_EQ(r.S, u"Read timed out.") << Printable(r.S);
}

TEST(Rest, SlowAnswerWithinTheReplyLimitIsTaken) {
    ScriptedServer server([](Connection& c) {
        // A pause well inside the 3000 ms limit: waiting for the first byte is not a failure in
        // itself.
        std::this_thread::sleep_for(300ms);
        c.Send(HttpReply("HTTP/1.1 200 OK", "late but in time"));
    });
    const auto r = RunClientIni(TestSettings(server.HostPort(), 3000));
    EXPECT_EQ(r.I, kResultReply);
    EXPECT_EQ(r.S, u"late but in time");
}

TEST(Rest, ReplySizeLimit) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> script;
        std::int32_t kind;
    };
    // Builds a script that sends exactly total bytes after a head without a Content-Length, so the
    // client can only find out the size by counting.
    const auto stream = [](std::size_t total) {
        return [total](Connection& c) {
            if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) {
                return;
            }
            const std::string block(1 << 20, 'x');
            std::size_t sent = 0;
            while (sent < total) {
                // The last block is cut to fit. One byte over 64 MiB goes out as 64 full blocks of
                // 1 MiB and a final block of a single byte.
                const std::size_t n = std::min(block.size(), total - sent);
                // Sending fails once the client has hung up, which is expected in the case past
                // the limit, so the script just ends.
                if (!c.Send(std::string_view(block).substr(0, n))) {
                    return;
                }
                sent += n;
            }
        };
    };
    // In the first case only two bytes follow the oversized Content-Length and the connection then
    // stays open, so the size failure can only come from the declared length. The other two cases
    // lie one byte apart and fix the limit as inclusive: kMaxReplyBytes is still accepted, one
    // more is not.
    const Case cases[] = {
        {"declared too large",
         [](Connection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxReplyBytes + 1) +
                    "\r\n\r\nxx");
             c.WaitForStop(30s);
         },
         kResultFailure},
        {"streamed past the limit", stream(kMaxReplyBytes + 1), kResultFailure},
        {"exactly at the limit", stream(kMaxReplyBytes), kResultReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        const auto r = RunClientIni(TestSettings(server.HostPort()));
        EXPECT_EQ(r.I, c.kind);
        if (c.kind == kResultFailure) {
            // Cut to 200 code units, because a wrongly accepted reply would otherwise print its 64
            // MiB into the test log.
            EXPECT_EQ(r.S, u"Reply too large (over 64 MiB).") << Printable(r.S.substr(0, 200));
        } else {
            EXPECT_EQ(r.S.size(), kMaxReplyBytes);
        }
        server.Stop();
    }
}

// A failure while sealing becomes a failure result with the error's message, and nothing is posted.
TEST(Rest, SealingFailureIsReportedWithItsMessage) {
    ScriptedServer server(Say(HttpReply("HTTP/1.1 200 OK", "")));
    Settings settings = TestSettings(server.HostPort());
    settings.passphrase.clear();
    std::string expected;
    // The expected message is taken from SealText itself, called with the same empty pass phrase,
    // so the test does not depend on its wording.
    try {
        SealText(u"x", u"");
    } catch (const std::exception& e) {
        expected = e.what();
    }
    // If SealText did not throw, expected would still be empty and the comparison below would say
    // nothing about the error.
    ASSERT_FALSE(expected.empty()) << "sealing with an empty pass phrase was expected to fail";
    const auto r = RunClientIni(settings);
    EXPECT_EQ(r.I, kResultFailure);
    EXPECT_EQ(Utf16ToUtf8(r.S), expected);
    // Sealing comes before connecting, so the failure must leave the server untouched.
    EXPECT_EQ(server.Connections(), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Inside a private network namespace (`unshare -rn`): no name can be resolved and no packet leaves it, and
// there the test may bind port 80.

constexpr char kNetnsChildVar[] = "QARN_TEST_NETNS_CHILD";

// Only the presence of the variable counts, not its value. RunInPrivateNetwork sets it for the
// child alone.
bool InPrivateNetwork() {
    return std::getenv(kNetnsChildVar) != nullptr;
}

// Re-runs one test of this program inside a new user and network namespace. Fails loudly when that cannot
// be done: the test must not quietly pass, and it must never fall back to the machine's own resolver.
void RunInPrivateNetwork(const std::string& testName) {
    // The child is this same program limited to one test. It finds the variable set and takes the
    // other branch, so it does not start a further child. The -r option maps the user to root
    // inside the namespace, which is what permits changing the interface and binding port 80
    // there.
    const auto r = RunProcess({"unshare", "-rn", SelfPath(), "--gtest_filter=" + testName},
                              {std::string(kNetnsChildVar) + "=1"}, 60s);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    ASSERT_EQ(r.exitCode, 0) << "the test inside `unshare -rn` failed or could not start\n" << r.out << r.err;
    // Exit status 0 is not enough, since googletest also reports success when a filter matches no
    // test. A renamed test would then pass without having run.
    EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << r.out;
}

// Only the loopback interface exists in a fresh network namespace; checked before touching the network.
std::vector<std::string> NetworkInterfaces() {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(dev, line)) {
        // The two heading lines of /proc/net/dev contain no colon and are skipped. In a line such
        // as "    lo: 0 0" the part before the colon is taken and its leading spaces removed,
        // which gives "lo".
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            names.push_back(name);
        }
    }
    return names;
}

const std::vector<std::string> kOnlyLoopback{"lo"};

void BringLoopbackUp() {
    // The socket merely gives ioctl a descriptor to work on; no datagram is sent.
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // The structure is zeroed above and one byte is held back, so the name stays terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that the write below adds IFF_UP and leaves the others
    // as they were.
    ASSERT_EQ(::ioctl(s.Get(), SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(s.Get(), SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
}

TEST(Rest, UnresolvableHost) {
    // The outer run only starts the child and judges it. The checks further down run in the child,
    // where this condition is false.
    if (!InPrivateNetwork()) {
        RunInPrivateNetwork("Rest.UnresolvableHost");
        return;
    }
    ASSERT_EQ(NetworkInterfaces(), kOnlyLoopback) << "not inside a private network namespace";
    const auto r = RunClientIni(TestSettings("no-such-host.invalid"));
    EXPECT_EQ(r.I, kResultFailure);
    EXPECT_EQ(r.S, u"Socket Error # 11001\r\nHost not found.") << Printable(r.S);
}

// Without a port the exchange goes to port 80 and the Host header is the bare host.
TEST(Rest, DefaultPortIs80) {
    if (!InPrivateNetwork()) {
        RunInPrivateNetwork("Rest.DefaultPortIs80");
        return;
    }
    ASSERT_EQ(NetworkInterfaces(), kOnlyLoopback) << "not inside a private network namespace";
    BringLoopbackUp();
    if (HasFatalFailure()) {
        return;
    }
    // Bound to port 80 explicitly, the port that the client must choose by itself from a host
    // given without one.
    ScriptedServer server([](Connection& c) { c.Send(HttpReply("HTTP/1.1 200 OK", "on 80")); }, 0ms, 80);
    const auto r = RunClientIni(TestSettings("127.0.0.1"));
    EXPECT_EQ(r.I, kResultReply);
    EXPECT_EQ(r.S, u"on 80") << Printable(r.S);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests.front(), ::testing::HasSubstr("\r\nHost: 127.0.0.1\r\n"));
}

// ---------------------------------------------------------------------------------------------------------
// Reporting

// The exchange started first is held until the second has been reported: results come in finishing order,
// one per thread.
TEST(Rest, TwoExchangesReportOnceEachInTheOrderTheyFinish) {
    // Declared before the server because the script uses it by reference: locals are destroyed in
    // reverse order, so the log outlasts the server.
    auto log = std::make_shared<ResultLog>();
    ScriptedServer server([&](Connection& c) {
        // The path is the same for every function, so the script has to open the sealed envelope
        // to learn which request it holds. One that cannot be opened gets an empty name and falls
        // into the update branch.
        const auto request = OpenRequestEnvelope(c.Body(), kTestPassphrase);
        const std::u16string fn = request ? request->functionName : u"";
        if (fn == kFnSearch) {
            // Waits on the same log that the receivers fill. This needs the server to handle the
            // second connection while the first is held; otherwise the wait would run its full 10
            // s and the order below would come out reversed.
            log->WaitFor(1, 10s); // hold the search until the update check has been reported
            c.Send(HttpReply("HTTP/1.1 200 OK", "search"));
        } else {
            c.Send(HttpReply("HTTP/1.1 200 OK", "update"));
        }
    });
    const Settings settings = TestSettings(server.HostPort());
    auto watchA = std::make_shared<BlockWatch>();
    auto watchB = std::make_shared<BlockWatch>();
    {
        // Both receivers write into one log, so it shows the order of arrival across the threads.
        // Each has its own watch, so the release of each thread can be checked separately.
        auto a = std::allocate_shared<LoggingReceiver>(WatchingAllocator<LoggingReceiver>(watchA), log);
        auto b = std::allocate_shared<LoggingReceiver>(WatchingAllocator<LoggingReceiver>(watchB), log);
        auto search = std::make_unique<TNyxQarnDesktopSearchRequest>();
        search->SearchString = u"first";
        Start(settings, a, kFnSearch, std::move(search));
        std::this_thread::sleep_for(100ms); // the search is on the wire first
        auto update = std::make_unique<TNyxQarnDesktopCheckUpdateRequest>();
        update->NowVersion = 1.0;
        Start(settings, b, kFnCheckUpdate, std::move(update));
        // The end of this block drops both receivers, which the two WaitFreed calls after it
        // depend on.
        ASSERT_TRUE(log->WaitFor(2, 20s));
    }
    ASSERT_TRUE(watchA->WaitFreed(5s));
    ASSERT_TRUE(watchB->WaitFreed(5s));
    const auto results = log->Snapshot();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].S, u"update");
    EXPECT_EQ(results[1].S, u"search");
    EXPECT_EQ(results[0].I, kResultReply);
    EXPECT_EQ(results[1].I, kResultReply);
}

// A window closed before its answer arrives: the result is dropped, the thread still ends and releases
// itself, nothing crashes or hangs.
TEST(Rest, ReceiverGoneBeforeDeliveryDropsTheResult) {
    std::atomic<bool> receiverGone{false};
    std::mutex m;
    std::condition_variable cv;
    // The script holds its answer until the test has dropped the receiver, so the result is sure
    // to arrive too late. The condition is checked before sleeping, so it does not matter which
    // side gets there first.
    ScriptedServer server([&](Connection& c) {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return receiverGone.load(); });
        c.Send(HttpReply("HTTP/1.1 200 OK", "too late"));
    });
    Watched w;
    Start(TestSettings(server.HostPort()), w.receiver, kFnClientIni, ClientIniRequest());
    // Has to happen before the flag is set, because the flag is what releases the answer.
    w.receiver.reset();
    {
        // The mutex is needed although the flag is atomic: without it the change could fall
        // between the script's check and its going to sleep, the notification would be lost, and
        // the script would wait out its 10 s.
        std::lock_guard lock(m);
        receiverGone = true;
    }
    cv.notify_all();
    EXPECT_TRUE(w.watch->WaitFreed(10s)) << "the request thread did not end";
    // Checked only after the thread has released itself, when no late result can still be on its
    // way. The request count below shows that the exchange did take place.
    EXPECT_TRUE(w.log->Snapshot().empty());
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A receiver that throws must not take the process down (nothing may leave a thread body).
TEST(Rest, ThrowingReceiverDoesNotEndTheProcess) {
    ScriptedServer server(Say(HttpReply("HTTP/1.1 200 OK", "x")));
    // The receiver logs the result and then throws on the request thread. An exception that left
    // the thread's function would call std::terminate and end the whole test program.
    Watched w([] { throw std::runtime_error("handler failed"); });
    Start(TestSettings(server.HostPort()), w.receiver, kFnClientIni, ClientIniRequest());
    ASSERT_TRUE(w.log->WaitFor(1, 20s));
    w.receiver.reset();
    // Catching the exception must not skip the cleanup: the thread still has to release itself.
    EXPECT_TRUE(w.watch->WaitFreed(5s));
    EXPECT_EQ(w.log->Snapshot().size(), 1u);
}

TEST(Rest, NullRequestOrThreadIsACallerError) {
    // This thread object is never resumed, so nothing connects to the address.
    TRestThread thread(TestSettings("127.0.0.1:1"));
    // The empty pointer is given its full type, as a bare nullptr would not say which kind of
    // request is meant.
    EXPECT_THROW(thread.SetRequest(kFnClientIni, std::unique_ptr<TNyxQarnDesktopClientIniRequest>()),
                 EAssertionFailed);
    EXPECT_THROW(TRestThread::Resume(nullptr), EAssertionFailed);
}

} // namespace
