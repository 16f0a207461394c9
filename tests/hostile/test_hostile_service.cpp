// qarn-service under abuse and faults, driven as a process on an ephemeral loopback port: malformed
// requests of every kind and connections that send a request slowly, while ordinary searches keep being
// answered; kill -9 while serving and while importing, after which nothing committed is lost and the
// catalog passes its integrity check. Lines "[hostile] ..." give the measured figures.

#include "../service/ServiceTestSupport.h"
#include "../support/RawClient.h"

#include "Catalog.h"
#include "DefineUnit.h"
#include "Ed2kLink.h"
#include "QueryLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr char16_t kPass[] = u"hostile-service-phrase-77";
constexpr char kPassEnv[] = "QARN_PASSPHRASE=hostile-service-phrase-77";

// A connection from `from` (any 127.x address is loopback: the tests play several clients).
int ConnectLoopback(int port, const std::string& from = "127.0.0.1") {
    return test::ConnectFrom(from, port);
}

// Sends the bytes on a fresh connection and reads the answer until the server closes or `limit` passes.
// halfClose: shut the sending side once all is sent, so that a server waiting for the rest of an incomplete
// request sees the end at once instead of waiting out its read limit.
std::string RawExchange(int port, const std::string& bytes, std::chrono::seconds limit = 10s,
                        bool halfClose = false, const std::string& from = "127.0.0.1") {
    const int fd = ConnectLoopback(port, from);
    if (fd < 0) {
        return {};
    }
    timeval tv{static_cast<long>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Sent piecewise: the server may answer (and close) before a body over its limit has all gone out.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (halfClose) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string Post(const std::string& body, const std::string& extraHeaders = "") {
    return "POST /api/REST HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
           "close\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int StatusOf(const std::string& answer) {
    std::smatch m;
    if (std::regex_search(answer, m, std::regex(R"(^HTTP/1\.[01] (\d{3}) )"))) {
        return std::stoi(m[1]);
    }
    return 0;
}

std::string SearchBody(std::u16string_view keywords) {
    TNyxQarnDesktopSearchRequest request;
    request.SearchString = std::u16string(keywords);
    return SealRequestEnvelope(kFnSearch, ToJsonText(request), kPass);
}

// The hits of one search over a fresh connection; nullopt when the exchange or the reply failed.
std::optional<std::size_t> SearchHits(int port, std::u16string_view keywords,
                                      std::chrono::seconds limit = 10s,
                                      const std::string& from = "127.0.0.1") {
    const std::string answer = RawExchange(port, Post(SearchBody(keywords)), limit, false, from);
    const auto bodyAt = answer.find("\r\n\r\n");
    if (StatusOf(answer) != 200 || bodyAt == std::string::npos) {
        return std::nullopt;
    }
    try {
        return test::ReadReply<TNyxQarnDesktopSearchResponse>(answer.substr(bodyAt + 4), kPass, kFnSearch)
            .SearchResult.size();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A catalog of the sample links and a service over it.
class Service final {
public:
    explicit Service(const TempDir& dir) : dir_(dir) {
        if (!std::filesystem::exists(dir_ / "c.db")) {
            ChildProcess import({QARN_SERVICE_BIN, "import", "--db", (dir_ / "c.db").string(),
                                 std::string(QARN_DATA_DIR) + "/sample-links.txt"},
                                {}, dir_ / "import.err");
            import.ReadAll();
            if (import.Wait() != 0) {
                throw std::runtime_error("import failed: " + import.Stderr());
            }
        }
        Start();
    }

    void Start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{QARN_SERVICE_BIN, "serve", "--config",
                                     std::string(QARN_DATA_DIR) + "/qarn-service.conf", "--db",
                                     (dir_ / "c.db").string(), "--listen", "127.0.0.1:0"},
            std::vector<std::string>{kPassEnv}, dir_ / ("serve" + std::to_string(++starts_) + ".err"));
        const std::string line = process_->ReadLine(20s);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
            throw std::runtime_error("service did not start: " + line + process_->Stderr());
        }
        port_ = std::stoi(m[1]);
        if (process_->ReadLine(60s) != "ready") {
            throw std::runtime_error("service did not load its catalog: " + process_->Stderr());
        }
    }

    // kill -9, then reaped; returns the wait status.
    int Kill() {
        process_->Signal(SIGKILL);
        return process_->Wait();
    }
    bool Alive() const {
        return ::kill(process_->Pid(), 0) == 0 && ::waitpid(process_->Pid(), nullptr, WNOHANG) == 0;
    }
    int Port() const { return port_; }
    std::string Stderr() const { return process_->Stderr(); }

private:
    const TempDir& dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    int starts_ = 0;
};

// Latencies of ordinary searches made every `every` until stopped, by a client of its own address (the
// abuse in these tests comes from 127.0.0.1).
class SearchProbe final {
public:
    SearchProbe(int port, std::chrono::milliseconds every) {
        thread_ = std::thread([this, port, every] {
            while (!stop_) {
                const auto start = Clock::now();
                const auto hits = SearchHits(port, u"sintel", 30s, "127.0.0.5");
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                {
                    std::lock_guard lock(mutex_);
                    (hits && *hits > 0 ? latencies_ : failures_).push_back(took);
                }
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~SearchProbe() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<std::chrono::milliseconds> Latencies() {
        std::lock_guard lock(mutex_);
        auto sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::size_t Failures() {
        std::lock_guard lock(mutex_);
        return failures_.size();
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> latencies_;
    std::vector<std::chrono::milliseconds> failures_;
};

void Report(const char* what, SearchProbe& probe) {
    const auto l = probe.Latencies();
    if (l.empty()) {
        std::cout << "[hostile] " << what << ": no search answered" << std::endl;
        return;
    }
    std::cout << "[hostile] " << what << ": " << l.size() << " searches answered, " << probe.Failures()
              << " failed; latency median " << l[l.size() / 2].count() << " ms, max " << l.back().count()
              << " ms" << std::endl;
}

// How many of each malformed kind; QARN_HOSTILE_ABUSE_COUNT raises it for runs by hand.
int AbuseCount() {
    const char* text = std::getenv("QARN_HOSTILE_ABUSE_COUNT");
    return text != nullptr ? std::max(1, std::atoi(text)) : 200;
}

struct Abuse {
    const char* name;
    std::function<std::string(std::mt19937&)> request;
    std::vector<int> statuses; // acceptable answers; 0 stands for "closed without an answer"
};

// The service answers every malformed request with a refusal (or drops the connection) and keeps answering
// ordinary searches meanwhile; it is still alive and its catalog unchanged afterwards.
TEST(HostileService, MalformedRequestsOfEveryKindWhileSearchesGoOn) {
    TempDir dir;
    Service service(dir);
    const int port = service.Port();
    const std::string tooBig(std::size_t{2} << 20, 'x');
    std::string nested(100000, '[');
    const Abuse kinds[] = {
        {"random bytes",
         [](std::mt19937& gen) {
             std::string bytes(1 + gen() % 4096, '\0');
             for (char& b : bytes) {
                 b = static_cast<char>(gen());
             }
             return bytes;
         },
         {0, 400}},
        {"header line of 100 KB",
         [](std::mt19937&) { return Post("{}", "X-Filler: " + std::string(100000, 'h') + "\r\n"); },
         {0, 400, 413, 431}},
        {"2,000 headers",
         [](std::mt19937&) {
             std::string headers;
             for (int i = 0; i < 2000; ++i) {
                 headers += "X-H" + std::to_string(i) + ": v\r\n";
             }
             return Post("{}", headers);
         },
         {0, 400, 413, 431}},
        {"body of 2 MiB, over the limit", [&tooBig](std::mt19937&) { return Post(tooBig); }, {0, 413}},
        {"declared length of 1 GB, nothing sent",
         [](std::mt19937&) {
             return std::string("POST /api/REST HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
         },
         {0, 413}},
        {"nested 100,000 levels", [&nested](std::mt19937&) { return Post(nested); }, {400}},
        {"envelope whose fields do not unseal",
         [](std::mt19937&) { return Post(R"({"FunctionName":"QUJD","BodyString":"QUJD"})"); },
         {400}},
        {"envelope sealed under another pass phrase",
         [](std::mt19937&) { return Post(SealRequestEnvelope(kFnSearch, u"{}", u"some other phrase")); },
         {400}},
        {"negative Content-Length",
         [](std::mt19937&) {
             return std::string("POST /api/REST HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n{}");
         },
         {0, 400, 413}},
    };
    const int count = AbuseCount();
    const auto before = SearchHits(port, u"sintel");
    ASSERT_TRUE(before.has_value());
    SearchProbe probe(port, 100ms);
    for (const Abuse& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Requests that may legitimately stay unanswered are incomplete ones; the sender ends them.
        const bool incomplete =
            std::find(kind.statuses.begin(), kind.statuses.end(), 0) != kind.statuses.end();
        std::atomic<int> unexpected{0};
        std::atomic<int> lastBad{-1};
        // Four senders at once, each its own share.
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                std::mt19937 gen(static_cast<unsigned>(t * 7919 + 1));
                for (int i = t; i < count; i += 4) {
                    const int status = StatusOf(RawExchange(port, kind.request(gen), 15s, incomplete));
                    if (std::find(kind.statuses.begin(), kind.statuses.end(), status) ==
                        kind.statuses.end()) {
                        ++unexpected;
                        lastBad = status;
                    }
                }
            });
        }
        for (auto& s : senders) {
            s.join();
        }
        EXPECT_EQ(unexpected.load(), 0) << "last unexpected status " << lastBad.load();
        ASSERT_TRUE(service.Alive()) << service.Stderr();
        std::cout << "[hostile] " << count << " x " << kind.name << ": " << unexpected.load()
                  << " unexpected answers" << std::endl;
    }
    probe.Stop();
    Report("searches during the malformed requests", probe);
    EXPECT_EQ(probe.Failures(), 0U);
    EXPECT_FALSE(probe.Latencies().empty());
    EXPECT_EQ(SearchHits(port, u"sintel"), before);
}

// Connections that send their request one byte at a time; another client's searches must still be answered
// (with a fixed pool of 32 workers, none was while they dripped). The service keeps at most
// connections_per_address of them and closes the rest.
TEST(HostileService, SlowSendersDoNotStarveSearches) {
    TempDir dir;
    Service service(dir);
    const int port = service.Port();
    constexpr int kSlow = 200;
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    const std::string request = Post(SearchBody(u"sintel"));
    std::atomic<bool> stop{false};
    // One byte per connection every 500 ms: each stays inside any per-read time limit.
    std::thread dripper([&] {
        for (std::size_t at = 0; !stop && at < request.size(); ++at) {
            for (const int fd : slow) {
                ::send(fd, request.data() + at, 1, MSG_NOSIGNAL);
            }
            for (int i = 0; i < 5 && !stop; ++i) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    std::this_thread::sleep_for(1s);
    SearchProbe probe(port, 200ms);
    std::this_thread::sleep_for(10s);
    probe.Stop();
    stop = true;
    dripper.join();
    for (const int fd : slow) {
        ::close(fd);
    }
    Report("searches beside 200 slow senders", probe);
    EXPECT_EQ(probe.Failures(), 0U);
    const auto latencies = probe.Latencies();
    ASSERT_FALSE(latencies.empty()) << "no search was answered while the slow senders held on";
    // Not a speed figure: a search that waits for a slow sender's worker waits for seconds, not milliseconds.
    EXPECT_LT(latencies.back(), 1s);
    EXPECT_TRUE(service.Alive());
}

// SIGTERM as soon as the service says it is listening must stop it, also when it arrives before the HTTP
// library's accept loop has started (which ignored such a stop: 4 of 40 runs kept running before the
// service repeated its stop until the loop ended).
TEST(HostileService, TerminateRightAfterListeningStops) {
    TempDir dir;
    int hung = 0;
    constexpr int kRuns = 40;
    for (int i = 0; i < kRuns; ++i) {
        ChildProcess service({QARN_SERVICE_BIN, "serve", "--db",
                              (dir / ("c" + std::to_string(i) + ".db")).string(), "--listen", "127.0.0.1:0"},
                             {kPassEnv}, dir / "serve.err");
        ASSERT_THAT(service.ReadLine(20s), ::testing::StartsWith("listening on 127.0.0.1:"));
        service.Signal(SIGTERM);
        // Ended means a zombie waiting to be reaped; the helper reaps it (or kills it when it is still
        // running).
        const auto ended = [&service] {
            const std::string stat = test::ReadFile("/proc/" + std::to_string(service.Pid()) + "/stat");
            const auto close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        };
        const auto deadline = Clock::now() + 5s;
        while (!ended() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (ended()) {
            service.Wait();
        } else {
            ++hung;
        }
    }
    std::cout << "[hostile] SIGTERM right after listening: " << hung << " of " << kRuns
              << " runs kept running" << std::endl;
    EXPECT_EQ(hung, 0);
}

std::string HashFor(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llX%016llX",
                  static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ULL),
                  static_cast<unsigned long long>(n));
    return text;
}

// kill -9 during a burst of searches, then a restart on the same catalog: the files are all there, SQLite's
// and the full-text index's integrity checks pass, and the query log holds every search answered before the
// kill.
TEST(HostileService, KilledWhileServingKeepsCatalogAndFlushedQueryLog) {
    TempDir dir;
    Service service(dir);
    std::int64_t files = 0;
    {
        Catalog catalog(dir / "c.db");
        files = catalog.FileCount();
    }
    ASSERT_GT(files, 0);
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            while (!stop) {
                if (SearchHits(service.Port(), u"sintel", 5s).value_or(0) > 0) {
                    ++answered;
                }
            }
        });
    }
    while (answered < 700) {
        std::this_thread::sleep_for(10ms);
    }
    const int status = service.Kill();
    const int answeredBeforeKill = answered.load();
    stop = true;
    for (auto& c : clients) {
        c.join();
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    {
        Catalog catalog(dir / "c.db");
        EXPECT_EQ(catalog.FileCount(), files);
        EXPECT_EQ(catalog.IntegrityCheck(), "ok");
        QueryLog log(QueryLogPathFor(dir / "c.db"));
        const auto top = log.TopTexts(0, 5);
        EXPECT_NE(std::find(top.begin(), top.end(), "sintel"), top.end());
        // Every answered search was logged before its answer went out.
        const auto logged = log.EntryCount();
        std::cout << "[hostile] killed after " << answeredBeforeKill << " answered searches; " << logged
                  << " in the query log after restart (" << answeredBeforeKill - logged << " lost)"
                  << std::endl;
        EXPECT_GE(logged, answeredBeforeKill);
    }
    service.Start();
    EXPECT_GT(SearchHits(service.Port(), u"sintel").value_or(0), 0U);
}

// kill -9 of an import at many moments, from its first reads to its commit: each time the catalog holds
// either everything it held before or that plus the whole import, and passes its integrity check.
TEST(HostileService, ImportKilledAtAnyMomentIsAllOrNothing) {
    TempDir dir;
    constexpr std::uint64_t kBulk = 120000;
    {
        std::string list;
        for (std::uint64_t i = 1; i <= kBulk; ++i) {
            list += FormatEd2kLink({"bulk " + std::to_string(i) + ".bin", 1000 + i, HashFor(i)}) + "\n";
        }
        test::WriteFile(dir / "bulk.txt", list);
        test::WriteFile(dir / "base.txt", FormatEd2kLink({"base file.bin", 7, HashFor(999999999)}) + "\n");
    }
    ChildProcess base(
        {QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string(), (dir / "base.txt").string()}, {},
        dir / "base.err");
    base.ReadAll();
    ASSERT_EQ(base.Wait(), 0) << base.Stderr();

    // A full import's duration sets the range of kill moments.
    const auto probeStart = Clock::now();
    {
        std::filesystem::copy_file(dir / "c.db", dir / "timing.db");
        ChildProcess timing(
            {QARN_SERVICE_BIN, "import", "--db", (dir / "timing.db").string(), (dir / "bulk.txt").string()},
            {}, dir / "timing.err");
        timing.ReadAll();
        ASSERT_EQ(timing.Wait(), 0) << timing.Stderr();
    }
    const auto full = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - probeStart);
    int killedEmpty = 0;
    int finished = 0;
    constexpr int kMoments = 12;
    for (int k = 0; k < kMoments; ++k) {
        const auto delay = full * (k + 1) / (kMoments + 1);
        ChildProcess import(
            {QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string(), (dir / "bulk.txt").string()}, {},
            dir / "kill.err");
        std::this_thread::sleep_for(delay);
        import.Signal(SIGKILL);
        const int status = import.Wait();
        Catalog catalog(dir / "c.db");
        const auto count = catalog.FileCount();
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
        EXPECT_EQ(catalog.IntegrityCheck(), "ok");
        if (count == 1 + static_cast<std::int64_t>(kBulk)) {
            ++finished; // the commit got through before the kill; nothing more to try
            break;
        }
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(WIFSIGNALED(status));
        ++killedEmpty;
    }
    std::cout << "[hostile] import of " << kBulk << " links (" << full.count()
              << " ms whole): " << killedEmpty << " kills left the catalog as before, " << finished
              << " came after the commit" << std::endl;
    EXPECT_GT(killedEmpty, 0);
}

} // namespace
} // namespace qarn
