// qarn-service's HTTP layer under abuse, driven as a process on ephemeral loopback ports: a chunk line that
// never ends (memory must stay flat on both ports), a full descriptor table (a new address, /healthz and
// /metrics must still be answered), idle connections on the metrics port, floods of 404s in the log, and a
// SIGTERM while searches are held (every one answered, exit 0). Lines "[hostile] ..." give the measured
// figures.

#include "../service/ServiceTestSupport.h"
#include "../support/RawClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr char16_t kPass[] = u"hostile-http-phrase-31";
constexpr char kPassEnv[] = "QARN_PASSPHRASE=hostile-http-phrase-31";

// A connection from `from` (any 127.x address is loopback) to 127.0.0.1:port; -1 when refused.
int Connect(int port, const std::string& from) {
    return test::ConnectFrom(from, port);
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What arrives on `fd` until the peer closes or `limit` passes; `closed` tells which.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            return out;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    if (closed != nullptr) {
        *closed = false;
    }
    return out;
}

// One request over a fresh connection from `from`, its answer up to the server's close.
std::string Exchange(int port, const std::string& request, const std::string& from = "127.0.0.1",
                     std::chrono::milliseconds limit = 10s) {
    const int fd = Connect(port, from);
    if (fd < 0) {
        return {};
    }
    SendAll(fd, request);
    std::string answer = ReadUntilClosed(fd, limit);
    ::close(fd);
    return answer;
}

std::string SearchRequest(std::u16string_view keywords) {
    TNyxQarnDesktopSearchRequest request;
    request.SearchString = std::u16string(keywords);
    const std::string body = SealRequestEnvelope(kFnSearch, ToJsonText(request), kPass);
    return "POST /api/REST HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
           "close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The number of hits of a search reply; -1 when the answer is no search reply.
long HitsOf(const std::string& answer) {
    const auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
        return -1;
    }
    try {
        return static_cast<long>(
            test::ReadReply<TNyxQarnDesktopSearchResponse>(answer.substr(body + 4), kPass, kFnSearch)
                .SearchResult.size());
    } catch (const std::exception&) {
        return -1;
    }
}

// A field of /proc/PID/status in kB ("VmRSS").
long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The sample catalog and a service over it on ephemeral ports, with the settings given; `prefix` runs before
// the program (prlimit).
class Service final {
public:
    Service(const TempDir& dir, const std::string& settings, std::vector<std::string> prefix = {},
            test::EnvSettings env = {})
        : dir_(dir) {
        ChildProcess import({QARN_SERVICE_BIN, "import", "--db", (dir_ / "c.db").string(),
                             std::string(QARN_DATA_DIR) + "/sample-links.txt"},
                            {}, dir_ / "import.err");
        import.ReadAll();
        if (import.Wait() != 0) {
            throw std::runtime_error("import failed: " + import.Stderr());
        }
        test::WriteFile(dir_ / "service.conf", settings);
        std::vector<std::string> argv = std::move(prefix);
        for (const std::string& arg :
             {std::string(QARN_SERVICE_BIN), std::string("serve"), std::string("--config"),
              (dir_ / "service.conf").string(), std::string("--db"), (dir_ / "c.db").string(),
              std::string("--listen"), std::string("127.0.0.1:0")}) {
            argv.push_back(arg);
        }
        env.push_back(kPassEnv);
        process_ = std::make_unique<ChildProcess>(argv, env, dir_ / "serve.err");
        const std::string line = process_->ReadLine(20s);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
            throw std::runtime_error("service did not start: " + line + process_->Stderr());
        }
        port_ = std::stoi(m[1]);
        if (process_->ReadLine(60s) != "ready") {
            throw std::runtime_error("service did not load its catalog: " + process_->Stderr());
        }
        const std::string log = Stderr();
        if (std::regex_search(log, m, std::regex(R"(metrics on 127\.0\.0\.1:(\d+))"))) {
            metricsPort_ = std::stoi(m[1]);
        }
    }

    int Port() const { return port_; }
    int MetricsPort() const { return metricsPort_; }
    pid_t Pid() const { return process_->Pid(); }
    ChildProcess& Process() { return *process_; }
    std::string Stderr() const { return test::ReadFile(dir_ / "serve.err"); }

private:
    const TempDir& dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    int metricsPort_ = 0;
};

int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// A chunk's size line or extension of 200 MB is refused once the read buffer is full, on the public port
// and on the metrics port, and the service's memory stays within a few MB meanwhile.
TEST(HostileHttp, AChunkLineOfHundredsOfMegabytesLeavesMemoryFlat) {
    TempDir dir;
    // Under AddressSanitizer freed memory is held in a quarantine of 256 MB, which would be counted as the
    // service's: it is turned off for this service.
    test::EnvSettings env;
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":quarantine_size_mb=0");
    }
    Service service(dir, "", {}, env);
    ASSERT_GT(service.MetricsPort(), 0) << service.Stderr();
    const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        int port;
        std::string head;
        char filler;
    };
    const Case cases[] = {
        {"size line, public port", service.Port(), "POST /api/REST HTTP/1.1\r\n" + chunked, '1'},
        {"extension, public port", service.Port(), "POST /api/REST HTTP/1.1\r\n" + chunked + "1;", 'e'},
        {"size line, metrics port", service.MetricsPort(), "POST /metrics HTTP/1.1\r\n" + chunked, '1'},
        {"extension, metrics port", service.MetricsPort(), "POST /metrics HTTP/1.1\r\n" + chunked + "1;",
         'e'},
    };
    constexpr std::size_t kTotal = 200u << 20;
    const std::string block(1 << 20, 'x');
    // Each port first refuses one short line, so that what is set up once (threads' caches, the sanitizers'
    // shadow) is not counted below.
    for (const auto& c : cases) {
        EXPECT_THAT(Exchange(c.port, c.head + std::string(64 << 10, c.filler), "127.0.0.1", 5s),
                    StartsWith("HTTP/1.1 400"));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = StatusKb(service.Pid(), "VmRSS");
        std::atomic<bool> sending{true};
        std::atomic<long> most{before};
        std::thread sampler([&] {
            while (sending) {
                const long now = StatusKb(service.Pid(), "VmRSS");
                long seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(2ms);
            }
        });
        const int fd = Connect(c.port, "127.0.0.1");
        ASSERT_GE(fd, 0);
        SendAll(fd, c.head);
        std::string filler(block.size(), c.filler);
        std::size_t sent = c.head.size();
        const auto started = Clock::now();
        while (sent < kTotal) {
            const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break; // the service closed
            }
            sent += static_cast<std::size_t>(n);
        }
        const std::string answer = ReadUntilClosed(fd, 5s);
        ::close(fd);
        sending = false;
        sampler.join();
        std::cout << "[hostile] " << c.name << ": " << (sent >> 20) << " MiB sent in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                  << " ms, resident " << before / 1024 << " MiB before, " << most / 1024 << " MiB at most"
                  << std::endl;
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
        EXPECT_LT(most - before, 8 * 1024) << "kB grown";
    }
    // Both ports serve on.
    EXPECT_GT(HitsOf(Exchange(service.Port(), SearchRequest(u"sintel"))), 0);
    EXPECT_THAT(
        Exchange(service.MetricsPort(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        StartsWith("HTTP/1.1 200"));
}

// With the descriptor limit lowered and five addresses holding 64 connections each, a client from a new
// address, /healthz and /metrics are answered within a second, and the log says so once.
TEST(HostileHttp, AFullConnectionTableStillAnswersNewAddressesHealthAndMetrics) {
    constexpr int kAddresses = 5;
    constexpr int kEach = 64;
    if (test::RaiseDescriptorLimit() < kAddresses * kEach + 200) {
        GTEST_SKIP() << "this process's descriptor limit is too low";
    }
    TempDir dir;
    Service service(dir, "header_timeout_seconds = 120\nidle_timeout_seconds = 120\n",
                    {"prlimit", "--nofile=256:256"});
    std::vector<int> held;
    for (int a = 0; a < kAddresses; ++a) {
        for (int i = 0; i < kEach; ++i) {
            const int fd = Connect(service.Port(), "127.0.1." + std::to_string(a + 1));
            if (fd >= 0) {
                held.push_back(fd);
            }
        }
    }
    std::this_thread::sleep_for(300ms);
    int open = 0;
    for (const int fd : held) {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        open += ::poll(&p, 1, 0) == 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
    }
    std::cout << "[hostile] " << held.size() << " connections made, " << open << " held by the service"
              << std::endl;
    EXPECT_LT(open, 256);

    auto started = Clock::now();
    EXPECT_GT(HitsOf(Exchange(service.Port(), SearchRequest(u"sintel"), "127.0.2.1", 5s)), 0);
    EXPECT_LT(Clock::now() - started, 1s);
    started = Clock::now();
    EXPECT_THAT(Exchange(service.Port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         "127.0.2.2", 5s),
                StartsWith("HTTP/1.1 200"));
    EXPECT_LT(Clock::now() - started, 1s);
    started = Clock::now();
    const std::string metrics =
        Exchange(service.MetricsPort(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "127.0.0.1", 5s);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(metrics,
                ::testing::ContainsRegex(R"(qarn_refusals_total\{cause="connection_limit"\} [1-9])"));
    for (const int fd : held) {
        ::close(fd);
    }
    EXPECT_EQ(CountOf(service.Stderr(), "connection limit reached"), 1) << service.Stderr();
}

// 64 idle connections on the metrics port do not shut a scraper out.
TEST(HostileHttp, IdleConnectionsOnTheMetricsPortGiveWayToAScraper) {
    TempDir dir;
    Service service(dir, "");
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = Connect(service.MetricsPort(), "127.0.0.1");
        if (fd >= 0) {
            idle.push_back(fd);
        }
    }
    std::this_thread::sleep_for(200ms);
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        const std::string page =
            Exchange(service.MetricsPort(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     "127.0.0.1", 5s);
        EXPECT_THAT(page, StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(page, HasSubstr("qarn_searches_total"));
        EXPECT_LT(Clock::now() - started, 1s);
    }
    for (const int fd : idle) {
        ::close(fd);
    }
}

// 5,000 pipelined requests for a page that does not exist are all answered; the log writes a few lines
// and the count of the others.
TEST(HostileHttp, AFloodOf404sIsCountedInTheLogNotWrittenLineByLine) {
    TempDir dir;
    Service service(dir, "");
    std::string requests;
    for (int i = 0; i < 5000; ++i) {
        requests += "GET /nothing-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    requests += "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const int fd = Connect(service.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    std::thread sender([fd, &requests] { SendAll(fd, requests); });
    const std::string answers = ReadUntilClosed(fd, 20s);
    sender.join();
    ::close(fd);
    EXPECT_EQ(CountOf(answers, "HTTP/1.1 404"), 5001);
    std::this_thread::sleep_for(2500ms); // the count is written once its second has passed
    const std::string log = service.Stderr();
    const int lines = CountOf(log, "404 GET /nothing");
    std::cout << "[hostile] 5001 answers of 404: " << lines << " log lines" << std::endl;
    EXPECT_LE(lines, 100);
    EXPECT_THAT(log, ::testing::ContainsRegex("[0-9]+ more lines of requests refused or answered with an "
                                              "error left out"));
}

// SIGTERM while searches are held (their bodies half sent), a /healthz half sent and a connection idle: the
// listener closes at once, the idle connection is closed, each search is answered when its body is in,
// /healthz says 503, and the service exits 0.
TEST(HostileHttp, SearchesHeldAtTerminateAreAllAnswered) {
    TempDir dir;
    Service service(dir, "stop_timeout_seconds = 10\n");
    const std::string search = SearchRequest(u"sintel");
    const std::size_t cut = search.size() - 10;
    std::vector<int> searches;
    for (int i = 0; i < 4; ++i) {
        searches.push_back(Connect(service.Port(), "127.0.0." + std::to_string(10 + i)));
        ASSERT_GE(searches.back(), 0);
        SendAll(searches.back(), search.substr(0, cut));
    }
    const int health = Connect(service.Port(), "127.0.0.20");
    SendAll(health, "GET /healthz HTTP/1.1\r\nHost: x\r\n");
    const int idle = Connect(service.Port(), "127.0.0.21");
    SendAll(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(ReadUntilClosed(idle, 500ms), StartsWith("HTTP/1.1 200"));
    std::this_thread::sleep_for(200ms);

    const auto signalled = Clock::now();
    service.Process().Signal(SIGTERM);
    // The listener closes at once.
    bool refused = false;
    while (!refused && Clock::now() - signalled < 3s) {
        const int fd = Connect(service.Port(), "127.0.0.30");
        refused = fd < 0;
        if (fd >= 0) {
            ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(refused);
    bool idleClosed = false;
    ReadUntilClosed(idle, 2s, &idleClosed);
    EXPECT_TRUE(idleClosed);
    SendAll(health, "\r\n");
    const std::string healthAnswer = ReadUntilClosed(health, 3s);
    EXPECT_THAT(healthAnswer, StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(healthAnswer, HasSubstr("stopping"));
    int answered = 0;
    for (const int fd : searches) {
        SendAll(fd, search.substr(cut));
        const std::string answer = ReadUntilClosed(fd, 5s);
        answered += HitsOf(answer) > 0 ? 1 : 0;
        EXPECT_THAT(answer, HasSubstr("Connection: close"));
        ::close(fd);
    }
    ::close(health);
    ::close(idle);
    EXPECT_EQ(answered, 4);
    const auto status = service.Process().Wait(15s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::cout << "[hostile] stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()
              << " ms after SIGTERM, 4 of 4 held searches answered" << std::endl;
    EXPECT_THAT(service.Stderr(), HasSubstr("stopping"));
    EXPECT_THAT(service.Stderr(), HasSubstr("stopped"));
}

// SIGTERM amid searches from eight clients: every search whose connection the service took is answered; the
// others find the port closed.
TEST(HostileHttp, TerminateUnderLoadResetsNoSearch) {
    TempDir dir;
    Service service(dir, "");
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            const std::string request = SearchRequest(c % 2 == 0 ? u"sintel" : u"电影");
            while (!stop) {
                const int fd = Connect(service.Port(), "127.0.0." + std::to_string(40 + c));
                if (fd < 0) {
                    ++refused;
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                SendAll(fd, request);
                const std::string answer = ReadUntilClosed(fd, 10s);
                ::close(fd);
                (HitsOf(answer) >= 0 ? answered : lost)++;
            }
        });
    }
    std::this_thread::sleep_for(1s);
    const int before = answered;
    service.Process().Signal(SIGTERM);
    const auto status = service.Process().Wait(15s);
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
    std::cout << "[hostile] terminate under load: " << before << " answered before, " << answered - before
              << " after, " << lost << " lost, " << refused << " refused" << std::endl;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_GT(before, 0);
    EXPECT_EQ(lost, 0);
}

} // namespace
} // namespace qarn
