// The PostgreSQL catalog beside the embedded one, on the same generated catalog of 1,000,000 links and the
// same query mix (BenchCatalog.h): import rate, search p50/p99 by keyword length, loopback throughput with
// one and with two services on the database, and the database's size per link. Ratio lines compare PostgreSQL
// with the embedded catalog measured in the same run ("x": PostgreSQL's figure over the embedded one's).
//
//   pg_virtualenv -t build/bin/qarn-bench-postgres [LINKS]        a throwaway cluster (default 1000000)
//   build/bin/qarn-bench-postgres LINKS postgresql://...           an existing, empty database
//   QARN_BENCH_IMPORT_ONLY=1 ...                                   the imports and sizes only

#include "BenchCatalog.h"
#include "Catalog.h"
#include "CatalogImport.h"
#include "CatalogStore.h"
#include "Endpoint.h"
#include "Envelope.h"
#include "Importer.h"
#include "Marshal.h"
#include "OpenCatalog.h"
#include "PgCatalog.h"
#include "PgCatalogStore.h"
#include "SearchServer.h"
#include "TextFold.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace qarn::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Uses a steady clock, so setting the system time during a run cannot distort a figure.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Both figures are in milliseconds. The query texts are kept beside their times so that the
// slowest ones can be printed.
struct Latency {
    double p50 = 0;
    double p99 = 0;
    std::vector<std::pair<double, std::string>> slowest; // the slowest few, slowest first
};

// Runs the queries one after another on the calling thread, so the times hold no contention
// between queries. The list must not be empty, because the median is read by index.
Latency Measure(qarn::CatalogStore& store, const std::vector<std::string>& queries) {
    std::vector<std::pair<double, std::string>> ms;
    for (const auto& q : queries) {
        const auto start = Clock::now();
        // The time limit is computed anew for each query, ten seconds from its own start, so a
        // slow query does not eat into the time of the next.
        store.Search(Terms(q), 1000, Clock::now() + std::chrono::seconds(10));
        ms.emplace_back(Seconds(start) * 1000, q);
    }
    // Pairs compare by time first, so the sort orders by latency and keeps each time with its
    // query.
    std::sort(ms.begin(), ms.end());
    // With 1000 queries this reads elements 500 and 990. With 10 it reads 5 and 9: up to 100
    // queries, the p99 is simply the slowest one.
    Latency latency{ms[ms.size() / 2].first, ms[std::min(ms.size() - 1, ms.size() * 99 / 100)].first, {}};
    // Walks back from the end of the sorted list, and takes fewer than four when there are fewer
    // queries.
    for (std::size_t i = 0; i < std::min<std::size_t>(ms.size(), 4); ++i) {
        latency.slowest.push_back(ms[ms.size() - 1 - i]);
    }
    return latency;
}

// Requests per second over 16 keep-alive connections spread over `ports`, for `seconds`.
double Throughput(const std::vector<int>& ports, const std::vector<std::string>& bodies, double seconds,
                  std::size_t& failures) {
    // Counts replies with status 200. Any other status, or no reply at all, goes to the other
    // counter and stays out of the rate.
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before these locals go away.
        clients.emplace_back([&, t] {
            // Clients are dealt out round robin: with two ports, even t go to the first and odd t
            // to the second, eight connections each.
            httplib::Client client("127.0.0.1", ports[static_cast<std::size_t>(t) % ports.size()]);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            // Staggers the starting points (0, 37, 74 up to 555) so that the clients do not all
            // send the same query at the same moment.
            std::size_t i = static_cast<std::size_t>(t) * 37;
            while (!stop.load(std::memory_order_relaxed)) {
                const auto res = client.Post("/api/REST", bodies[i++ % bodies.size()], "application/json");
                (res && res->status == 200 ? done : failed).fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The flag is looked at between requests, so a request already under way is finished and
    // counted.
    stop = true;
    for (auto& c : clients) {
        c.join();
    }
    failures = failed.load();
    // Divides by the time really elapsed, joins included, and not by the nominal duration, since
    // requests that end after the stop are in the count too.
    return static_cast<double>(done.load()) / Seconds(start);
}

// For an even count this gives the upper of the two middle values. The list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The loads come from one address standing for many clients: each worker may serve it.
qarn::HttpLimits ManyClientsLimits() {
    qarn::HttpLimits limits;
    limits.runningPerAddress = limits.workers;
    return limits;
}

// One service (endpoint and HTTP server) on a store, on an ephemeral loopback port.
struct Served {
    Served(qarn::CatalogStore& store, const qarn::ServiceConfig& config, const std::u16string& pass,
           const fs::path& pages)
        : endpoint(store, config, pass), server(endpoint, pages, ManyClientsLimits(), {}) {
        // Port 0 lets the system choose a free port, so two services can run side by side. Binding
        // comes before the thread starts, so clients find the port set once the constructor
        // returns.
        port = server.Bind("127.0.0.1", 0);
        thread = std::thread([this] { server.Run(); });
        // Gives the new thread time to enter Run before the first client connects, as nothing here
        // waits for a signal that it has.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Stop has to come before the join, which waits for Run to return. The join cannot be left
    // out: destroying a joinable std::thread ends the program.
    ~Served() {
        server.Stop();
        thread.join();
    }
    // Declared before the server, which is constructed from it: members are built in this order
    // and destroyed in reverse.
    qarn::Endpoint endpoint;
    qarn::SearchServer server;
    int port = 0;
    std::thread thread;
};

// Opens a connection of its own for one query and returns the first column of the first row, or -1
// if connecting or the query fails. The SQL must yield a row.
std::int64_t QueryInt(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    const std::int64_t value =
        PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(result, 0, 0)) : -1;
    // The value's text belongs to the result, so it is converted to a number before this call.
    PQclear(result);
    PQfinish(conn);
    return value;
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes progress show up at once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
    std::string uri = argc > 2 ? argv[2] : "";
    if (uri.empty()) {
        // Without an address argument, the connection comes from the standard libpq variables, and
        // all four must be set.
        const char* host = std::getenv("PGHOST");
        const char* port = std::getenv("PGPORT");
        const char* user = std::getenv("PGUSER");
        const char* password = std::getenv("PGPASSWORD");
        if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
            std::fprintf(stderr, "run under pg_virtualenv -t, or give LINKS and a postgresql:// address\n");
            return 2;
        }
        uri = std::string("postgresql://") + user + ":" + password + "@" + host + ":" + port + "/postgres";
    }
    qarn::LoadSearchFolding();
    // The process id keeps runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("qarn-bench-postgres-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The fixed seed makes runs comparable. The same generator goes on through the vocabulary, the
    // links and later the query mix, so adding a draw or reordering these calls changes the data
    // that follows.
    std::mt19937_64 rng(20261215);
    const auto vocab = MakeVocabulary(rng);
    std::printf("generating %zu links...\n", count);
    const Generated g = Generate(count, rng, vocab);
    {
        // The inner scope closes the file, and so flushes it, before the importers read it.
        std::ofstream out(dir / "links.txt", std::ios::binary);
        out << g.list;
    }

    // Import into each catalog.
    auto start = Clock::now();
    qarn::ImportStats embeddedStats;
    {
        // The catalog is destroyed inside the timed section, so whatever its closing costs counts
        // towards the import. The PostgreSQL import below is timed the same way.
        qarn::Catalog catalog(dir / "catalog.db");
        embeddedStats = qarn::ImportLinkFiles(catalog, {dir / "links.txt"}, nullptr);
    }
    const double embeddedImport = Seconds(start);
    start = Clock::now();
    qarn::ImportStats pgStats;
    std::vector<std::pair<std::string, double>> steps;
    {
        qarn::PgCatalog catalog(uri);
        pgStats = qarn::ImportLinkFiles(catalog, {dir / "links.txt"}, nullptr);
        // Fetched after the import and stored outside the block, because the catalog object ends
        // with it.
        steps = catalog.ImportSteps();
    }
    const double pgImport = Seconds(start);
    // Rates count the links found in the list, whether or not they were added; the sizes per link
    // further down divide by those added.
    const double embeddedRate = static_cast<double>(embeddedStats.found) / embeddedImport;
    const double pgRate = static_cast<double>(pgStats.found) / pgImport;
    std::printf("import embedded: %zu links (%zu added) in %.2f s: %.0f links/s\n", embeddedStats.found,
                embeddedStats.added, embeddedImport, embeddedRate);
    std::printf("import PostgreSQL: %zu links (%zu added) in %.2f s: %.0f links/s (target >= 0.7x the "
                "embedded rate)\n",
                pgStats.found, pgStats.added, pgImport, pgRate);
    std::printf("import rate PostgreSQL vs embedded ratio: %.2fx\n", pgRate / embeddedRate);
    for (const auto& [what, seconds] : steps) {
        std::printf("  import step: %-70s %6.2f s\n", what.c_str(), seconds);
    }

    // The whole database, system tables included, while the next figure covers one table with its
    // indexes and TOAST data.
    const std::int64_t dbBytes = QueryInt(uri, "SELECT pg_database_size(current_database())");
    const std::int64_t filesBytes = QueryInt(uri, "SELECT pg_total_relation_size('files')");
    // The floor of 1 avoids a division by zero when no link was added, as when the database
    // already held them.
    const auto perLink = [&](std::int64_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(pgStats.added, 1));
    };
    const std::uintmax_t embeddedBytes = fs::file_size(dir / "catalog.db");
    std::printf("size PostgreSQL: database %.0f MB, %.0f B per link (target <= 300; files with their indexes "
                "%.0f B)\n",
                static_cast<double>(dbBytes) / 1e6, perLink(dbBytes), perLink(filesBytes));
    std::printf("size embedded: catalog file %.0f MB, %.0f B per link (plus the in-memory index)\n",
                static_cast<double>(embeddedBytes) / 1e6,
                static_cast<double>(embeddedBytes) / static_cast<double>(embeddedStats.added));

    // The value has to begin with 1; anything else runs the full benchmark. The error_code form of
    // remove_all keeps a failed cleanup from throwing.
    if (const char* only = std::getenv("QARN_BENCH_IMPORT_ONLY"); only != nullptr && *only == '1') {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    }

    // The stores as a service uses them.
    qarn::ServiceConfig embeddedConfig;
    embeddedConfig.db = (dir / "catalog.db").string();
    // With a reply cache, repeated queries in the throughput rounds could be answered without
    // reaching the store.
    embeddedConfig.replyCacheMb = 0;
    embeddedConfig.searchBudgetMs = 5000;
    // Copied after the settings above, so the two services differ in nothing but the catalog
    // address.
    qarn::ServiceConfig pgConfig = embeddedConfig;
    pgConfig.db = uri;
    // The time to ready covers opening the catalog, opening the store and the wait.
    start = Clock::now();
    const auto embedded = qarn::OpenCatalog(embeddedConfig)->OpenStore();
    embedded->WaitReady(std::chrono::hours(1));
    const double embeddedReady = Seconds(start);
    start = Clock::now();
    const auto postgres = qarn::OpenCatalog(pgConfig)->OpenStore();
    postgres->WaitReady(std::chrono::hours(1));
    const double pgReady = Seconds(start);
    std::printf("ready: embedded %.2f s, PostgreSQL replica %.2f s; ratio %.2fx (target <= 2x)\n",
                embeddedReady, pgReady, pgReady / embeddedReady);

    const auto mix = MakeQueries(g, vocab, rng, 1000);
    std::vector<std::string> twoWords;
    std::vector<std::string> oneLong;
    std::vector<std::string> chinese;
    for (const auto& q : mix) {
        const auto terms = Terms(q);
        // The classes overlap: a Chinese query of two keywords is counted both here and among the
        // Chinese ones.
        if (terms.size() >= 2) {
            twoWords.push_back(q);
        } else if (!IsChinese(q)) {
            oneLong.push_back(q);
        }
        if (IsChinese(q)) {
            chinese.push_back(q);
        }
    }
    // One and two characters alone: common and rare, Chinese and Latin.
    std::vector<std::string> shortOnly = {"动画", "高清", "合集", "蓝光", "电影",
                                          "bu",   "li",   "中",   "qz",   "x"};
    for (const auto& q : chinese) {
        // Sizes are in bytes, and common Chinese characters take three in UTF-8, so 6 means two
        // characters.
        if (Terms(q).size() == 1 && q.size() <= 6) {
            shortOnly.push_back(q);
        }
        // The limit of 200 applies to these first characters, not to the whole queries added
        // above. Duplicates are kept.
        if (q.size() >= 3 && shortOnly.size() < 200) {
            shortOnly.push_back(q.substr(0, 3)); // its first character alone
        }
    }
    // Several short keywords together: two or three of one or two characters, Chinese (as a name's words or
    // its characters) and Latin, of one name each so that most have matches.
    std::vector<std::string> severalShort = {"高清 合集", "动画 蓝光", "电影 高清 合集",
                                             "中 国",     "高 清 x",   "bu li"};
    {
        // A separate generator with its own seed, so this selection does not depend on how many
        // numbers were drawn before.
        std::mt19937_64 pick(7);
        // The cap on attempts ends the loop even if too few names give a usable query.
        for (std::size_t i = 0; severalShort.size() < 100 && i < 100000; ++i) {
            const std::string& name = g.names[pick() % g.names.size()];
            std::vector<std::string> words;
            std::size_t start = 0;
            // Takes the pieces that end in a dot, so the text after the last one, usually the
            // extension, is left out: "A.B.mkv" gives A and B.
            for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
                std::string w = name.substr(start, dot - start);
                if (IsChinese(w) && w.size() >= 6) {
                    // Picks a character to start at and takes two characters or one. A word of 12
                    // bytes has four characters, so the start is byte 0, 3 or 6 and two still fit.
                    // The size check above keeps the modulus from being zero.
                    words.push_back(w.substr(3 * (pick() % (w.size() / 3 - 1)), pick() % 2 == 0 ? 6 : 3));
                } else if (!IsChinese(w) && w.size() >= 2 && pick() % 4 == 0) {
                    // About one Latin word in four gives two neighbouring letters: "x264" can
                    // start at 0, 1 or 2.
                    words.push_back(Lower(w.substr(pick() % (w.size() - 1), 2)));
                }
            }
            const auto chineseWords =
                std::count_if(words.begin(), words.end(), [](const auto& w) { return IsChinese(w); });
            if (words.size() >= 2 && chineseWords >= 1) {
                std::string q;
                for (std::size_t k = 0; k < std::min<std::size_t>(words.size(), 3); ++k) {
                    q += (k == 0 ? "" : " ") + words[k];
                }
                severalShort.push_back(q);
            }
        }
    }
    std::printf("queries: %zu in the mix, %zu of two keywords, %zu of one Latin keyword, %zu Chinese, %zu of "
                "one or two characters, %zu of several short keywords\n",
                mix.size(), twoWords.size(), oneLong.size(), chinese.size(), shortOnly.size(),
                severalShort.size());
    Measure(*embedded, mix);
    Measure(*postgres, mix); // warm both caches
    const struct {
        const char* what;
        const std::vector<std::string>* queries;
    } classes[] = {{"whole mix            ", &mix},       {"two keywords         ", &twoWords},
                   {"one Latin keyword    ", &oneLong},   {"Chinese              ", &chinese},
                   {"1-2 characters alone ", &shortOnly}, {"several short keywords", &severalShort}};
    // Both stores run a class back to back, so a change in the machine's load is likelier to touch
    // both. A ratio above 1 means PostgreSQL was slower.
    for (const auto& c : classes) {
        const Latency e = Measure(*embedded, *c.queries);
        const Latency p = Measure(*postgres, *c.queries);
        std::printf("search %s embedded p50 %.2f ms p99 %.2f ms | PostgreSQL p50 %.2f ms p99 %.2f ms | ratio "
                    "p50 %.1fx p99 %.1fx\n",
                    c.what, e.p50, e.p99, p.p50, p.p99, p.p50 / e.p50, p.p99 / e.p99);
        std::string slow;
        for (const auto& [ms, q] : p.slowest) {
            // Adding 0.5 before the cast rounds to the nearest millisecond: 12.6 prints as 13.
            slow += " \"" + q + "\" " + std::to_string(static_cast<int>(ms + 0.5)) + " ms;";
        }
        std::printf("  slowest on PostgreSQL:%s\n", slow.c_str());
    }

    // Throughput over loopback, no reply cache: the embedded service, one PostgreSQL service, two.
    const std::u16string pass = u"bench-pass-phrase";
    // Sealed once beforehand, so the clients spend no time on it while throughput is measured. The
    // pass phrase must be the one the services are given.
    std::vector<std::string> bodies;
    for (const auto& q : mix) {
        qarn::TNyxQarnDesktopSearchRequest request;
        request.SearchString = qarn::Utf8ToUtf16(q);
        bodies.push_back(qarn::SealRequestEnvelope(qarn::kFnSearch, qarn::ToJsonText(request), pass));
    }
    // Returns the median rate of three rounds of three seconds, but adds up the failures of all
    // three, so a bad round still shows.
    const auto rounds = [&](const std::vector<int>& ports, std::size_t& failed) {
        std::vector<double> rps;
        for (int round = 0; round < 3; ++round) {
            std::size_t f = 0;
            rps.push_back(Throughput(ports, bodies, 3.0, f));
            failed += f;
        }
        return Median(rps);
    };
    std::size_t embeddedFailed = 0;
    std::size_t oneFailed = 0;
    std::size_t twoFailed = 0;
    double embeddedRps = 0;
    double oneRps = 0;
    double twoRps = 0;
    {
        // The scope stops this service before the next one starts, so they do not compete for the
        // processor.
        Served service(*embedded, embeddedConfig, pass, dir);
        embeddedRps = rounds({service.port}, embeddedFailed);
    }
    {
        Served service(*postgres, pgConfig, pass, dir);
        oneRps = rounds({service.port}, oneFailed);
    }
    {
        // The second service gets a store of its own on the same database. It is declared before
        // the servers, so it outlives them.
        const auto second = qarn::OpenCatalog(pgConfig)->OpenStore();
        second->WaitReady(std::chrono::hours(1));
        Served a(*postgres, pgConfig, pass, dir);
        Served b(*second, pgConfig, pass, dir);
        // The same 16 connections are now split eight to a service, so the load offered does not
        // grow with the number of services.
        twoRps = rounds({a.port, b.port}, twoFailed);
    }
    std::printf("throughput, 16 connections, the mix, no reply cache: embedded %.0f req/s (%zu failed), "
                "PostgreSQL one service %.0f req/s (%zu failed), two services %.0f req/s (%zu failed)\n",
                embeddedRps, embeddedFailed, oneRps, oneFailed, twoRps, twoFailed);
    std::printf("throughput PostgreSQL one service vs embedded ratio: %.2fx\n", oneRps / embeddedRps);
    std::printf(
        "throughput PostgreSQL two services vs one ratio: %.2fx (one machine of %u cores runs the database, "
        "the services and the clients)\n",
        twoRps / oneRps, std::thread::hardware_concurrency());

    std::error_code ec;
    // The stores are still open here; on POSIX systems a file in use can be unlinked all the same.
    fs::remove_all(dir, ec);
    return 0;
}
