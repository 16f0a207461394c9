// The search service on a generated catalog of 1,000,000 links: import rate, in-process search latency and
// loopback throughput with 16 concurrent connections, each next to a baseline measured in the same run.
// Every ratio line ends in "x" (higher is better).
//
//   build/bin/qarn-bench-service [LINKS]     (default 1000000; the catalog lives in a temporary folder)
//   QARN_BENCH_SEARCH_ONLY=1: stop after the in-process searches (to compare two builds' searches);
//   QARN_BENCH_NO_IMPORT_LATENCY=1: leave out the searches while more links are imported.
//
// Throughput is measured with the reply cache answering repeated queries and cold, with every search text
// new, so that each reply is written and sealed.
#include "BenchCatalog.h"
#include "Catalog.h"
#include "CatalogImport.h"
#include "EmbeddedCatalogStore.h"
#include "Endpoint.h"
#include "Envelope.h"
#include "Importer.h"
#include "Keywords.h"
#include "Marshal.h"
#include "SearchReply.h"
#include "SearchServer.h"
#include "TextConv.h"

#include <httplib.h>

#include "../tests/support/RawClient.h"
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The loads below come from one address standing for many clients: each worker may serve it.
qarn::HttpLimits ManyClientsLimits(std::size_t workers) {
    qarn::HttpLimits limits;
    limits.workers = workers;
    limits.runningPerAddress = workers;
    return limits;
}

using namespace qarn::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The same links into a plain table: no uniqueness check, no full-text index.
double PlainInsertSeconds(const fs::path& db, const std::string& list) {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    sqlite3_exec(raw,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE plain(id INTEGER PRIMARY KEY, name TEXT, size INTEGER, hash TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO plain(name, size, hash) VALUES(?, ?, ?)", -1, &stmt, nullptr);
    const auto start = Clock::now();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t nl = list.find('\n', pos);
        if (nl == std::string::npos) {
            nl = list.size();
        }
        for (const auto& link : qarn::FindEd2kLinks(std::string_view(list).substr(pos, nl - pos)).links) {
            sqlite3_bind_text(stmt, 1, link.name.data(), static_cast<int>(link.name.size()), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(link.size));
            sqlite3_bind_text(stmt, 3, link.hash.data(), static_cast<int>(link.hash.size()), SQLITE_STATIC);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        pos = nl + 1;
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    const double seconds = Seconds(start);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return seconds;
}

std::size_t TermCount(const std::string& query) {
    return Terms(query).size();
}

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

struct HitStats {
    double mean = 0;
    double median = 0;
    double atCap = 0; // share of queries with 1000 hits
    std::size_t none = 0;
};

Latency Measure(qarn::Catalog& catalog, const std::vector<std::string>& queries, bool scan,
                HitStats* stats = nullptr) {
    std::vector<double> ms;
    std::vector<double> counts;
    for (const auto& q : queries) {
        const auto start = Clock::now();
        const auto hits = scan ? catalog.SearchByScan(Terms(q), 1000) : catalog.Search(Terms(q), 1000);
        ms.push_back(Seconds(start) * 1000);
        counts.push_back(static_cast<double>(hits.size()));
    }
    if (stats != nullptr) {
        double total = 0;
        std::size_t capped = 0;
        stats->none = 0;
        for (const double c : counts) {
            total += c;
            capped += c >= 1000 ? 1 : 0;
            stats->none += c == 0 ? 1 : 0;
        }
        stats->mean = total / static_cast<double>(counts.size());
        stats->atCap = static_cast<double>(capped) / static_cast<double>(counts.size());
        std::sort(counts.begin(), counts.end());
        stats->median = counts[counts.size() / 2];
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Each body sent once by wrk, when it is installed (-1 when it is not, or failed): 16 connections on two
// threads taking turns through the bodies, written one per line to a file in `dir`. wrk's clients cost far
// less CPU than the 16 client threads of ColdThroughput, which share the machine's two cores with the
// service; and this process is then the service alone, so its CPU per request is the service's own.
struct WrkRun {
    double rps = -1;
    long long requests = 0;
    long long failed = 0; // answers other than 2xx/3xx, and socket errors
};

WrkRun WrkThroughput(int port, const std::vector<std::string>& bodies, double seconds, const fs::path& dir) {
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        return {};
    }
    const fs::path bodyFile = dir / "wrk-bodies.txt";
    {
        std::ofstream out(bodyFile, std::ios::binary);
        for (const auto& body : bodies) {
            out << body << '\n'; // a sealed envelope is one line of JSON
        }
    }
    const fs::path script = dir / "wrk-bodies.lua";
    {
        std::ofstream out(script);
        out << "local threads = 0\n"
               "function setup(thread) thread:set('id', threads); threads = threads + 1 end\n"
               "function init(args)\n"
               "  bodies = {}\n"
               "  for line in io.lines(args[1]) do bodies[#bodies + 1] = line end\n"
               "  at = id + 1\n"
               "  headers = {['Content-Type'] = 'application/json'}\n"
               "end\n"
               "function request()\n"
               "  local body = bodies[at]\n"
               "  at = at + 2\n"
               "  if at > #bodies then at = id + 1 end\n"
               "  return wrk.format('POST', '/api/REST', headers, body)\n"
               "end\n";
    }
    const std::string command = "wrk -t2 -c16 -d" + std::to_string(static_cast<int>(seconds)) + "s -s '" +
                                script.string() + "' http://127.0.0.1:" + std::to_string(port) + "/ -- '" +
                                bodyFile.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    if (::pclose(pipe) != 0) {
        std::printf("wrk failed: %s\n", output.c_str());
        return {};
    }
    WrkRun run;
    const auto number = [&output](const std::string& label, std::size_t from) -> double {
        const auto at = output.find(label, from);
        return at == std::string::npos ? 0 : std::atof(output.c_str() + at + label.size());
    };
    run.rps = number("Requests/sec:", 0);
    const auto requestsLine = output.find(" requests in ");
    if (requestsLine != std::string::npos) {
        const auto start = output.rfind('\n', requestsLine);
        run.requests = std::atoll(output.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
    run.failed = static_cast<long long>(number("Non-2xx or 3xx responses:", 0));
    if (const auto errors = output.find("Socket errors:"); errors != std::string::npos) {
        for (const char* kind : {"connect ", "read ", "write ", "timeout "}) {
            run.failed += static_cast<long long>(number(kind, errors));
        }
    }
    return run;
}

// The service binary built beside this benchmark, run as operators run it: a process of its own on the same
// catalog, its default settings but the pass phrase and its own query log, its reply cache empty. wrk drives
// the cold mix at it as above (after a warm-up run that is not counted); its CPU comes from /proc. Empty when
// the binary or wrk is missing or the service does not come up.
struct ProcessRuns {
    std::vector<double> rps;
    std::vector<double> msPerRequest;
    long long failed = 0;
};

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces: utime and stime are
    // the 14th and 15th of the line, the 12th and 13th after the closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int k = 1; k <= 13 && fields >> field; ++k) {
        if (k >= 12) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcessRuns ServiceProcessThroughput(const fs::path& dir, const fs::path& catalog,
                                     const std::vector<std::vector<std::string>>& rounds,
                                     const std::vector<std::string>& warmUp) {
    ProcessRuns runs;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec).parent_path() / "qarn-service";
    if (ec || !fs::exists(exe)) {
        return runs;
    }
    const fs::path config = dir / "process.conf";
    {
        std::ofstream out(config);
        // wrk's connections come from one address standing for many clients.
        out << "passphrase = bench-pass-phrase\nquery_log = " << (dir / "process-querylog.db").string()
            << "\nsearches_per_address = 32\n";
    }
    const fs::path log = dir / "process.log";
    const pid_t pid = ::fork();
    if (pid < 0) {
        return runs;
    }
    if (pid == 0) {
        std::FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out != nullptr) {
            ::dup2(::fileno(stdout), STDERR_FILENO);
        }
        const std::string db = catalog.string();
        const std::string conf = config.string();
        ::execl(exe.c_str(), exe.c_str(), "serve", "--config", conf.c_str(), "--db", db.c_str(), "--listen",
                "127.0.0.1:0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int port = 0;
    const auto until = Clock::now() + std::chrono::minutes(2);
    bool ready = false;
    while (!ready && Clock::now() < until && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (port == 0) {
            std::ifstream in(log);
            std::string line;
            while (std::getline(in, line)) {
                if (const auto at = line.rfind("listening on 127.0.0.1:", 0); at == 0) {
                    port = std::atoi(line.c_str() + 23);
                }
            }
        }
        if (port != 0) {
            httplib::Client client("127.0.0.1", port);
            const auto res = client.Get("/healthz");
            ready = res && res->status == 200;
        }
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (ready && WrkThroughput(port, warmUp, 2.0, dir).rps > 0) {
        for (const auto& bodies : rounds) {
            const double cpu = ProcessCpuSeconds(pid);
            const WrkRun run = WrkThroughput(port, bodies, 3.0, dir);
            if (run.rps <= 0) {
                break;
            }
            runs.rps.push_back(run.rps);
            runs.msPerRequest.push_back((ProcessCpuSeconds(pid) - cpu) * 1000 /
                                        static_cast<double>(std::max(run.requests, 1LL)));
            runs.failed += run.failed;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return runs;
}

long MaxRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Requests per second over 16 keep-alive connections for `seconds`, each client cycling through `bodies`.
double Throughput(int port, const std::vector<std::string>& bodies, double seconds, std::size_t& failures) {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            std::size_t i = static_cast<std::size_t>(t);
            while (!stop.load(std::memory_order_relaxed)) {
                const auto res = client.Post("/api/REST", bodies[i++ % bodies.size()], "application/json");
                if (res && res->status == 200) {
                    done.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& c : clients) {
        c.join();
    }
    failures = failed.load();
    return static_cast<double>(done.load()) / Seconds(start);
}

// Each body once, over 16 connections: with a fresh service, no reply comes from its cache.
double OnePass(int port, const std::vector<std::string>& bodies, std::size_t& failures) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            for (std::size_t i = next++; i < bodies.size(); i = next++) {
                const auto res = client.Post("/api/REST", bodies[i], "application/json");
                if (!res || res->status != 200) {
                    failed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    failures = failed.load();
    return static_cast<double>(bodies.size()) / Seconds(start);
}

// Requests taken in turn by 16 connections, each body sent once, for at most `seconds`: with every body a
// different search text the reply cache answers none of them, so each reply is written and sealed.
double ColdThroughput(int port, const std::vector<std::string>& bodies, double seconds,
                      std::size_t& failures) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            for (std::size_t i = next++; i < bodies.size() && Clock::now() < until; i = next++) {
                const auto res = client.Post("/api/REST", bodies[i], "application/json");
                if (res && res->status == 200) {
                    done.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    failures = failed.load();
    return static_cast<double>(done.load()) / Seconds(start);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Latency Percentiles(std::vector<double> ms) {
    if (ms.empty()) {
        return {};
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// One search over a kept-alive connection; the answer's status (0: no answer).
int SearchOver(std::unique_ptr<qarn::test::RawClient>& client, const std::string& from, int port,
               const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (client == nullptr || client->Closed()) {
                client = std::make_unique<qarn::test::RawClient>(from, port);
            }
            client->Send("POST /api/REST HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
            const std::string answer = client->ReadAnswers(1, std::chrono::seconds(30));
            if (qarn::test::RawClient::Complete(answer) == 1) {
                return std::atoi(answer.c_str() + 9);
            }
        } catch (const std::exception&) {
        }
        client.reset();
    }
    return 0;
}

struct FairRun {
    Latency idle;
    Latency flooded;
    std::size_t otherRefused = 0; // answers to the other address that were not 200
    std::size_t floodAnswered = 0;
    std::size_t floodRefused = 0; // 429s to the flooding address
};

// Another address's latency while one address floods: `rounds` searches one after another from 127.0.0.3,
// first alone, then while 127.0.0.2 searches back to back on `connections` connections. No reply comes from
// a cache: each body is a search text of its own.
FairRun FairSharing(int port, const std::vector<std::string>& otherBodies,
                    const std::vector<std::string>& floodBodies, int connections) {
    FairRun run;
    const auto measure = [&](std::size_t first, std::size_t count) {
        std::unique_ptr<qarn::test::RawClient> client;
        std::vector<double> ms;
        for (std::size_t i = first; i < first + count; ++i) {
            const auto t0 = Clock::now();
            const int status = SearchOver(client, "127.0.0.3", port, otherBodies[i % otherBodies.size()]);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            run.otherRefused += status == 200 ? 0 : 1;
        }
        return Percentiles(ms);
    };
    const std::size_t half = otherBodies.size() / 2;
    run.idle = measure(0, half);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < connections; ++c) {
        flood.emplace_back([&, c] {
            std::unique_ptr<qarn::test::RawClient> client;
            for (std::size_t i = static_cast<std::size_t>(c); !stop;
                 i += static_cast<std::size_t>(connections)) {
                const int status = SearchOver(client, "127.0.0.2", port, floodBodies[i % floodBodies.size()]);
                (status == 200 ? answered : refused)++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.flooded = measure(half, otherBodies.size() - half);
    stop = true;
    for (auto& thread : flood) {
        thread.join();
    }
    run.floodAnswered = answered;
    run.floodRefused = refused;
    return run;
}

// Search latency seen by one client over loopback with no reply cache, idle and while an import of `count`
// new links runs in another thread (as `qarn-service import` would in another process), then while the
// service takes the committed links into its index.
void ImportLatency(const fs::path& dir, qarn::CatalogPool& pool, std::size_t count, std::mt19937_64& rng,
                   const std::vector<std::string>& vocab, const std::vector<std::string>& mix,
                   const std::u16string& pass) {
    std::printf("generating %zu more links for the import under load...\n", count);
    const Generated more = Generate(count, rng, vocab);
    {
        std::ofstream out(dir / "more.txt", std::ios::binary);
        out << more.list;
    }
    qarn::ServiceConfig config;
    config.replyCacheMb = 0;
    qarn::Endpoint endpoint(std::make_unique<qarn::EmbeddedCatalogStore>(pool, config), config, pass);
    endpoint.WaitReady(std::chrono::hours(1));
    qarn::SearchServer server(endpoint, dir, ManyClientsLimits(8), {});
    const int port = server.Bind("127.0.0.1", 0);
    std::thread serverThread([&server] { server.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> bodies;
    for (const auto& q : mix) {
        qarn::TNyxQarnDesktopSearchRequest request;
        request.SearchString = qarn::Utf8ToUtf16(q);
        bodies.push_back(qarn::SealRequestEnvelope(qarn::kFnSearch, qarn::ToJsonText(request), pass));
    }
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::size_t next = 0;
    auto one = [&]() {
        const auto t0 = Clock::now();
        client.Post("/api/REST", bodies[next++ % bodies.size()], "application/json");
        return Seconds(t0) * 1000;
    };
    std::vector<double> idle;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        idle.push_back(one());
    }
    std::atomic<int> phase{0}; // 0 importing, 1 committed, 2 indexed
    double importSeconds = 0;
    std::thread importer([&] {
        const auto t0 = Clock::now();
        qarn::Catalog writer(dir / "catalog.db");
        qarn::ImportLinkFiles(writer, {dir / "more.txt"}, nullptr);
        importSeconds = Seconds(t0);
        phase = 1;
        endpoint.WaitCaughtUp(std::chrono::hours(1));
        phase = 2;
    });
    std::vector<double> during;
    std::vector<double> catchingUp;
    for (int p = 0; (p = phase.load()) < 2;) {
        const double ms = one();
        (p == 0 ? during : catchingUp).push_back(ms);
    }
    importer.join();
    std::vector<double> after;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        after.push_back(one());
    }
    server.Stop();
    serverThread.join();
    const Latency a = Percentiles(idle);
    const Latency b = Percentiles(during);
    const Latency c = Percentiles(catchingUp);
    const Latency d = Percentiles(after);
    std::printf(
        "search over loopback, one client, no reply cache, idle: p50 %.2f ms  p99 %.2f ms (%zu searches)\n",
        a.p50, a.p99, idle.size());
    std::printf("  while importing %zu links (%.1f s): p50 %.2f ms  p99 %.2f ms (%zu searches)\n", count,
                importSeconds, b.p50, b.p99, during.size());
    std::printf(
        "  after the commit, while the index takes them in: p50 %.2f ms  p99 %.2f ms (%zu searches)\n", c.p50,
        c.p99, catchingUp.size());
    std::printf("  afterwards: p50 %.2f ms  p99 %.2f ms\n", d.p50, d.p99);
    std::printf(
        "p99 during import vs idle ratio: %.2fx (target: p99 during <= 2 x idle p99 + 5 ms = %.2f ms: %s)\n",
        b.p99 / a.p99, 2 * a.p99 + 5, b.p99 <= 2 * a.p99 + 5 ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
    const fs::path dir = fs::temp_directory_path() / ("qarn-bench-service-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::mt19937_64 rng(20261215);
    const auto vocab = MakeVocabulary(rng);
    std::printf("generating %zu links...\n", count);
    const Generated g = Generate(count, rng, vocab);
    {
        std::ofstream out(dir / "links.txt", std::ios::binary);
        out << g.list;
    }

    // Import: the real importer (read file, scan, insert, index) against the plain-table yardstick.
    const double plain = PlainInsertSeconds(dir / "plain.db", g.list);
    auto start = Clock::now();
    const double cpuBefore = CpuSeconds();
    qarn::ImportStats stats;
    {
        qarn::Catalog catalog(dir / "catalog.db");
        stats = qarn::ImportLinkFiles(catalog, {dir / "links.txt"}, nullptr);
    }
    const double import = Seconds(start);
    const double importCpu = CpuSeconds() - cpuBefore;
    const double importRate = static_cast<double>(stats.found) / import;
    const double plainRate = static_cast<double>(count) / plain;
    std::printf("import: %zu links (%zu added) in %.2f s: %.0f links/s (target >= 100000)\n", stats.found,
                stats.added, import, importRate);
    std::printf(
        "import CPU time %.2f s (%.0f links per CPU second; the rest is waiting for the disk or a core)\n",
        importCpu, static_cast<double>(stats.found) / importCpu);
    std::printf("baseline plain insert without index: %.0f links/s\n", plainRate);
    std::printf("import rate vs plain insert ratio: %.2fx\n", importRate / plainRate);

    // Start-up of the service: it listens at once and is ready once its index holds every name.
    const long rssBefore = MaxRssMiB();
    start = Clock::now();
    qarn::CatalogPool pool(dir / "catalog.db");
    const std::u16string pass = u"bench-pass-phrase";
    qarn::ServiceConfig config;
    qarn::Endpoint endpoint(std::make_unique<qarn::EmbeddedCatalogStore>(pool, config), config, pass);
    endpoint.WaitReady(std::chrono::hours(1));
    const double startup = Seconds(start);
    std::printf("service start to ready (open catalog, index %zu names): %.2f s, peak memory +%ld MiB\n",
                stats.added, startup, MaxRssMiB() - rssBefore);

    // Latency in process, on a connection of the service's pool.
    auto lease = pool.Acquire();
    qarn::Catalog& catalog = *lease;
    const auto mix = MakeQueries(g, vocab, rng, 1000);
    std::vector<std::string> twoWords;
    std::vector<std::string> oneWord;
    std::vector<std::string> chinese;
    for (const auto& q : mix) {
        (TermCount(q) >= 2 ? twoWords : oneWord).push_back(q);
        if (IsChinese(q)) {
            chinese.push_back(q);
        }
    }
    std::printf("query mix: %zu queries (%zu of one keyword, %zu of two, %zu starting in Chinese), e.g.",
                mix.size(), oneWord.size(), twoWords.size(), chinese.size());
    for (std::size_t i = 0; i < 6; ++i) {
        std::printf(" \"%s\"", mix[i].c_str());
    }
    std::printf("\n");
    const std::vector<std::string> shortOnly = {"动画", "高清", "合集", "蓝光", "电影",
                                                "bu",   "li",   "中",   "qz",   "x"};
    Measure(catalog, mix, false); // warm the page cache
    HitStats mixHits;
    HitStats hits2;
    HitStats hits1;
    HitStats hitsZh;
    // The whole mix three times over: its p99 is then the 30th slowest search, not the 10th.
    std::vector<std::string> mixRounds;
    for (int round = 0; round < 3; ++round) {
        mixRounds.insert(mixRounds.end(), mix.begin(), mix.end());
    }
    const Latency idxMix = Measure(catalog, mixRounds, false, &mixHits);
    const Latency idx2 = Measure(catalog, twoWords, false, &hits2);
    const Latency idx1 = Measure(catalog, oneWord, false, &hits1);
    const Latency idxZh = Measure(catalog, chinese, false, &hitsZh);
    const std::vector<std::string> scanSet(twoWords.begin(), twoWords.begin() + 20);
    const Latency scan2 = Measure(catalog, scanSet, true);
    const Latency idxScanSet = Measure(catalog, scanSet, false);
    const Latency shortLat = Measure(catalog, shortOnly, false);
    auto report = [](const char* what, std::size_t n, const Latency& l, const HitStats& h) {
        std::printf("search %s (%zu queries; hits mean %.0f, median %.0f, %.0f%% at the 1000 cap, %zu none): "
                    "p50 %.2f ms"
                    "  p99 %.2f ms\n",
                    what, n, h.mean, h.median, h.atCap * 100, h.none, l.p50, l.p99);
    };
    report("whole mix x3     ", mixRounds.size(), idxMix, mixHits);
    report("two keywords     ", twoWords.size(), idx2, hits2);
    report("one keyword      ", oneWord.size(), idx1, hits1);
    report("Chinese          ", chinese.size(), idxZh, hitsZh);
    std::printf("(target: two-keyword p50 < 5 ms)\n");
    std::printf(
        "search only 1-2 character keywords (%zu queries, common and rare): p50 %.2f ms  p99 %.2f ms\n",
        shortOnly.size(), shortLat.p50, shortLat.p99);
    std::printf("baseline LIKE scan, the first 20 two-keyword queries: p50 %.2f ms  p99 %.2f ms (index: p50 "
                "%.2f ms)\n",
                scan2.p50, scan2.p99, idxScanSet.p50);
    // Popular keywords, more matches each than the ranking window holds, measured apart: words that mostly
    // begin words, and pieces that mostly stand inside them (few names in which they begin a word, anywhere
    // in the catalog).
    for (const auto& [what, candidates] : {std::pair<const char*, std::vector<std::string>>{
                                               "words",
                                               {"spring", "linux", "ocean", "alice", "live", "big", "edition",
                                                "2019", "1080p", "mkv", "高清", "合集", "动画", "蓝光"}},
                                           std::pair<const char*, std::vector<std::string>>{
                                               "pieces inside words",
                                               {"ing", "er", "an", "ar", "ion", "ee", "ea", "on", "ri", "ve",
                                                "ul", "ph", "ing 1080p", "er mkv", "an 2019"}}}) {
        std::vector<std::string> popular;
        for (const auto& q : candidates) {
            if (catalog.Search(Terms(q), 6000).size() > 5000) {
                popular.push_back(q);
            }
        }
        if (popular.empty()) {
            std::printf("search popular %s: none in this catalog\n", what);
            continue;
        }
        std::vector<std::string> rounds; // five rounds: few queries
        for (int round = 0; round < 5; ++round) {
            rounds.insert(rounds.end(), popular.begin(), popular.end());
        }
        const Latency l = Measure(catalog, rounds, false);
        std::printf(
            "search popular %s (%zu queries of over 5000 matches, five rounds): p50 %.2f ms  p99 %.2f ms\n",
            what, popular.size(), l.p50, l.p99);
    }
    std::printf("search p50 vs LIKE scan ratio: %.1fx\n", scan2.p50 / idxScanSet.p50);
    std::printf("search p99 vs LIKE scan ratio: %.1fx\n", scan2.p99 / idxScanSet.p99);

    // QARN_BENCH_SEARCH_ONLY=1 stops here: the searches alone, for comparing builds.
    if (std::getenv("QARN_BENCH_SEARCH_ONLY") != nullptr) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    }

    // Throughput over loopback: searches against unknown-function requests (the envelope work alone).
    qarn::SearchServer server(endpoint, dir, ManyClientsLimits(32), {});
    const int port = server.Bind("127.0.0.1", 0);
    std::thread serverThread([&server] { server.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto sealSearch = [&pass](const std::string& q) {
        qarn::TNyxQarnDesktopSearchRequest request;
        request.SearchString = qarn::Utf8ToUtf16(q);
        return qarn::SealRequestEnvelope(qarn::kFnSearch, qarn::ToJsonText(request), pass);
    };
    std::vector<std::string> searchBodies;
    std::vector<std::string> selectiveBodies; // queries with fewer than 100 hits: small replies
    std::vector<std::string> cappedBodies;    // queries with 1000 hits: replies of several hundred KB
    std::string cappedExamples;
    for (const auto& q : mix) {
        searchBodies.push_back(sealSearch(q));
        const std::size_t found = catalog.Search(Terms(q), 1000).size();
        if (found < 100) {
            selectiveBodies.push_back(searchBodies.back());
        } else if (found >= 1000) {
            cappedBodies.push_back(searchBodies.back());
            if (cappedBodies.size() <= 12) {
                cappedExamples += " \"" + q + "\"";
            }
        }
    }
    const std::vector<std::string> unknownBodies = {qarn::SealRequestEnvelope(
        u"Nyx.Qarn.Desktop.Nothing", u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}", pass)};

    // The unknown-function requests are logged on stderr; keep the terminal quiet while they run.
    std::fflush(stderr);
    const int savedErr = ::dup(2);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    std::vector<double> searchRps;
    std::vector<double> selectiveRps;
    std::vector<double> baseRps;
    std::vector<double> cappedRps;
    std::size_t searchFail = 0;
    std::size_t cappedFail = 0;
    std::size_t selectiveFail = 0;
    std::size_t baseFail = 0;
    std::size_t coldFail = 0;
    const double coldRps = OnePass(port, searchBodies, coldFail);
    for (int round = 0; round < 3; ++round) {
        std::size_t f = 0;
        searchRps.push_back(Throughput(port, searchBodies, 3.0, f));
        searchFail += f;
        selectiveRps.push_back(Throughput(port, selectiveBodies, 3.0, f));
        selectiveFail += f;
        if (!cappedBodies.empty()) {
            cappedRps.push_back(Throughput(port, cappedBodies, 3.0, f));
            cappedFail += f;
        }
        ::dup2(::fileno(devnull), 2);
        baseRps.push_back(Throughput(port, unknownBodies, 3.0, f));
        std::fflush(stderr);
        ::dup2(savedErr, 2);
        baseFail += f;
    }
    std::fclose(devnull);

    // Cold: the same queries, each search text made unique by trailing spaces (the keywords stay the same),
    // so that no reply comes from the cache. Bodies in rounds over the whole list, so the mix keeps its
    // proportions over time.
    const auto uniqueBodies = [&sealSearch](const std::vector<std::string>& queries, std::size_t rounds,
                                            std::size_t firstRound) {
        std::vector<std::string> bodies;
        for (std::size_t r = firstRound; r < firstRound + rounds; ++r) {
            for (const auto& q : queries) {
                bodies.push_back(sealSearch(q + std::string(r + 1, ' ')));
            }
        }
        return bodies;
    };
    std::vector<std::string> cappedQueries;
    for (const auto& q : mix) {
        if (catalog.Search(Terms(q), 1000).size() >= 1000) {
            cappedQueries.push_back(q);
        }
    }
    // Where a cold capped search's time goes, in process: the index's search, then writing and sealing.
    std::vector<double> cappedSearchMs;
    std::vector<double> cappedSealMs;
    {
        const auto request =
            qarn::OpenRequestEnvelope(qarn::SealRequestEnvelope(qarn::kFnSearch, u"{}", pass), pass);
        std::size_t bytes = 0;
        for (const auto& q : cappedQueries) {
            const auto t0 = Clock::now();
            const auto found = catalog.Search(Terms(q), 1000);
            const auto t1 = Clock::now();
            bytes += qarn::SealSearchReply(*request, qarn::Utf8ToUtf16(q), found, pass).size();
            cappedSearchMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            cappedSealMs.push_back(Seconds(t1) * 1000);
        }
        if (!cappedQueries.empty()) {
            std::printf(
                "the %zu queries at the cap, in process: index search median %.2f ms, writing and sealing "
                "the reply (%.2f MB on average) median %.2f ms\n",
                cappedQueries.size(), Median(cappedSearchMs), bytes / 1e6 / cappedQueries.size(),
                Median(cappedSealMs));
        }
    }
    std::vector<double> coldMixRps;
    std::vector<double> coldCappedRps;
    std::size_t coldMixFail = 0;
    std::size_t coldCappedFail = 0;
    // What the cold runs cost this process (the service and its 16 clients): on a machine shared with other
    // work the rate also depends on how much of the two cores the run got.
    struct CpuUse {
        double cpuSeconds;
        double wallSeconds;
        double rps;
        double MsPerRequest() const { return cpuSeconds * 1000 / (rps * wallSeconds); }
        double Cores() const { return cpuSeconds / wallSeconds; }
    };
    std::vector<CpuUse> coldMixCpu;
    std::vector<CpuUse> coldCappedCpu;
    const auto cpuLine = [](const std::vector<CpuUse>& runs) {
        std::vector<double> ms;
        std::vector<double> cores;
        for (const CpuUse& run : runs) {
            ms.push_back(run.MsPerRequest());
            cores.push_back(run.Cores());
        }
        std::printf("  CPU of this process (service and clients) per request: median %.3f ms; cores it got: "
                    "median %.2f of 2\n",
                    Median(ms), Median(cores));
    };
    for (std::size_t round = 0; round < 3; ++round) {
        std::size_t f = 0;
        // 3 s at up to a few thousand requests per second: enough distinct bodies that none repeats.
        const auto mixBodies = uniqueBodies(mix, 12, round * 12);
        double cpu = CpuSeconds();
        auto wall = Clock::now();
        coldMixRps.push_back(ColdThroughput(port, mixBodies, 3.0, f));
        coldMixCpu.push_back(CpuUse{CpuSeconds() - cpu, Seconds(wall), coldMixRps.back()});
        coldMixFail += f;
        if (!cappedQueries.empty()) {
            const auto cappedColdBodies =
                uniqueBodies(cappedQueries, 2000 / cappedQueries.size() + 1, 100 + round * 100);
            cpu = CpuSeconds();
            wall = Clock::now();
            coldCappedRps.push_back(ColdThroughput(port, cappedColdBodies, 3.0, f));
            coldCappedCpu.push_back(CpuUse{CpuSeconds() - cpu, Seconds(wall), coldCappedRps.back()});
            coldCappedFail += f;
        }
    }
    // The same cold mix driven by wrk: the service's throughput with less of the two cores spent on clients.
    std::vector<double> wrkRps;
    std::vector<double> wrkServiceMs;
    long long wrkFailed = 0;
    bool wrkRepeated = false;
    std::vector<std::vector<std::string>> wrkRounds;
    for (std::size_t round = 0; round < 3; ++round) {
        // Rounds of trailing spaces not used above, keeping each search text within the 1024-character limit.
        wrkRounds.push_back(uniqueBodies(mix, 24, 400 + round * 24));
        const auto& bodies = wrkRounds.back();
        const double cpu = CpuSeconds();
        const WrkRun run = WrkThroughput(port, bodies, 3.0, dir);
        if (run.rps <= 0) {
            break;
        }
        wrkRps.push_back(run.rps);
        wrkServiceMs.push_back((CpuSeconds() - cpu) * 1000 /
                               static_cast<double>(std::max(run.requests, 1LL)));
        wrkFailed += run.failed;
        wrkRepeated = wrkRepeated || run.requests > static_cast<long long>(bodies.size());
    }
    server.Stop();
    serverThread.join();

    // Fair sharing, with the limits a service has by default (the sections above let one address stand for
    // many clients).
    FairRun fair;
    {
        qarn::SearchServer shared(endpoint, dir, qarn::HttpLimitsOf(qarn::ServiceConfig{}), {});
        const int sharedPort = shared.Bind("127.0.0.1", 0);
        std::thread sharedThread([&shared] { shared.Run(); });
        fair = FairSharing(sharedPort, uniqueBodies(mix, 2, 700), uniqueBodies(mix, 40, 710), 48);
        shared.Stop();
        sharedThread.join();
    }
    // The same bodies are new to the service process's own reply cache.
    const ProcessRuns process =
        ServiceProcessThroughput(dir, dir / "catalog.db", wrkRounds, uniqueBodies(mix, 8, 472));
    std::printf("(the searches are the query mix above, cap 1000 hits per reply)\n");
    std::printf("throughput, 16 connections, the mix once with no reply cached yet: %.0f req/s, %zu failed\n",
                coldRps, coldFail);
    std::printf(
        "throughput, 16 connections, searches: median %.0f req/s of 3 runs (target >= 2000), %zu failed\n",
        Median(searchRps), searchFail);
    std::printf("throughput, 16 connections, the %zu of those queries with < 100 hits: median %.0f req/s, "
                "%zu failed\n",
                selectiveBodies.size(), Median(selectiveRps), selectiveFail);
    std::printf("queries of the mix at the cap, e.g.%s\n", cappedExamples.c_str());
    if (!cappedRps.empty()) {
        std::printf("throughput, 16 connections, the %zu of those queries at the 1000 cap: median %.0f "
                    "req/s, %zu failed\n",
                    cappedBodies.size(), Median(cappedRps), cappedFail);
    }
    std::printf("cold (no reply cached, every search written and sealed), 16 connections, the whole mix: "
                "median %.0f req/s of 3 runs (target >= 2000), %zu failed\n",
                Median(coldMixRps), coldMixFail);
    cpuLine(coldMixCpu);
    if (!coldCappedRps.empty()) {
        std::printf("cold, 16 connections, the %zu queries at the 1000 cap: median %.0f req/s of 3 runs, %zu "
                    "failed\n",
                    cappedQueries.size(), Median(coldCappedRps), coldCappedFail);
        cpuLine(coldCappedCpu);
    }
    if (wrkRps.empty()) {
        std::printf("cold, driven by wrk: not measured (wrk is not installed, or it failed)\n");
    } else {
        std::printf(
            "cold, driven by wrk (2 threads, 16 connections), the whole mix: median %.0f req/s of %zu "
            "runs (target >= 2000), %lld failed%s\n",
            Median(wrkRps), wrkRps.size(), wrkFailed,
            wrkRepeated ? " (some bodies sent twice: a few replies came from the cache)" : "");
        std::printf("  CPU of the service per request: median %.3f ms\n", Median(wrkServiceMs));
    }
    if (process.rps.empty()) {
        std::printf("cold, the qarn-service process: not measured (no qarn-service beside this benchmark, no "
                    "wrk, or it did not come up)\n");
    } else {
        std::printf("cold, the qarn-service process on the same catalog (its own process, default settings), "
                    "driven by wrk: median %.0f req/s of %zu runs (target >= 2000), %lld failed\n",
                    Median(process.rps), process.rps.size(), process.failed);
        std::printf("  CPU of the service process per request: median %.3f ms\n",
                    Median(process.msPerRequest));
    }
    std::printf("baseline unknown-function requests: median %.0f req/s of 3 runs, %zu failed\n",
                Median(baseRps), baseFail);
    std::printf("search throughput vs unknown-function ratio: %.2fx (no reply cached: %.2fx)\n",
                Median(searchRps) / Median(baseRps), coldRps / Median(baseRps));
    std::printf("selective search throughput vs unknown-function ratio: %.2fx\n",
                Median(selectiveRps) / Median(baseRps));
    const double fairTarget = 3 * fair.idle.p99 + 20;
    std::printf(
        "fair sharing (default limits, no reply cached): another address's searches alone p50 %.2f ms "
        "p99 %.2f ms; while one address floods on 48 connections p50 %.2f ms p99 %.2f ms\n",
        fair.idle.p50, fair.idle.p99, fair.flooded.p50, fair.flooded.p99);
    std::printf("fair sharing ratio, flooded vs alone: p50 %.2fx p99 %.2fx (target p99 <= 3x alone + 20 ms = "
                "%.1f ms: %s); refused to the other address: %zu (target 0); the flood: %zu answered, %zu "
                "refused with 429\n",
                fair.flooded.p50 / fair.idle.p50, fair.flooded.p99 / fair.idle.p99, fairTarget,
                fair.flooded.p99 <= fairTarget ? "met" : "NOT met", fair.otherRefused, fair.floodAnswered,
                fair.floodRefused);

    // QARN_BENCH_NO_IMPORT_LATENCY=1 leaves out the last part (searches while more links are imported).
    if (std::getenv("QARN_BENCH_NO_IMPORT_LATENCY") == nullptr) {
        ImportLatency(dir, pool, count, rng, vocab, mix, pass);
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
