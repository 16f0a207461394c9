#pragma once

// Helpers of the programs that run replicas of a PostgreSQL catalog (qarn-service serve on ephemeral
// loopback ports): the service's commands, searches, a wait for a condition, free ports and plain SQL.

#include "PgTestSupport.h"
#include "ServiceTestSupport.h"

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/socket.h>

namespace qarn::replica_test {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HashFor;
using test::TempDir;

inline constexpr char16_t kPass[] = u"replica-test-phrase";
inline constexpr char kPassEnv[] = "QARN_PASSPHRASE=replica-test-phrase";

inline std::string Link(const std::string& name, std::uint64_t size, std::uint64_t n) {
    return "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + HashFor(n) + "|/";
}

struct Outcome {
    int exitCode = -1;
    std::string output; // stdout, then stderr
};

inline Outcome RunProgram(const std::vector<std::string>& argv) {
    const test::ProcessResult result = test::RunProcess(argv, test::EnvSettings{kPassEnv}, 120s);
    return {result.exitCode, result.out + result.err};
}

inline Outcome RunService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QARN_SERVICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// The query log's entry count, as `stats` tells it.
inline std::int64_t LoggedSearches(const std::string& db) {
    const Outcome stats = RunService({"stats", "--db", db});
    std::smatch m;
    if (stats.exitCode != 0 ||
        !std::regex_search(stats.output, m, std::regex(R"(query log entries: (\d+))"))) {
        throw std::runtime_error("stats failed: " + stats.output);
    }
    return std::stoll(m[1]);
}

// qarn-service serve on an ephemeral loopback port, ready to search.
class Replica final {
public:
    Replica(const TempDir& dir, const std::string& name, const std::string& db,
            std::vector<std::string> extra = {})
        : log_(dir / (name + ".err")) {
        std::vector<std::string> argv = {QARN_SERVICE_BIN, "serve", "--db", db, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv, test::EnvSettings{kPassEnv}, log_);
        const std::string line = process_->ReadLine(20s);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
            throw std::runtime_error("service did not start: " + line + process_->Stderr());
        }
        port_ = std::stoi(m[1]);
        if (process_->ReadLine(30s) != "ready") {
            throw std::runtime_error("service not ready: " + process_->Stderr());
        }
    }

    int Port() const { return port_; }
    std::string Log() const { return test::ReadFile(log_); }
    // Killed and reaped: its port refuses connections from here on.
    void Kill() {
        process_->Signal(SIGKILL);
        process_->Wait();
    }
    // SIGTERM, then reaped; the wait status.
    int Terminate() {
        process_->Signal(SIGTERM);
        return process_->Wait();
    }

private:
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

inline TNyxQarnDesktopSearchResponse Search(int port, const std::u16string& keywords,
                                            const std::string& source = "127.0.0.1") {
    return test::SearchAt(port, keywords, kPass, source);
}

inline std::vector<std::u16string> Hotwords(int port) {
    return test::HotwordsAt(port, kPass);
}

// Waits up to `limit` for `done`; true when it came.
template <typename F> inline bool Within(std::chrono::milliseconds limit, F done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool RunSql(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    PQfinish(conn);
    return done;
}

inline std::int64_t QueryCount(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    const std::int64_t value =
        PQresultStatus(result) == PGRES_TUPLES_OK ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(conn);
    return value;
}

// An haproxy configuration in front of replicas on `ports`, listening on `port`: health checks on /healthz
// every 200 ms (one failure takes a replica out, two successes bring it back), and the shipped example's
// retries with redispatch at the first retry.
inline std::string HaproxyConfig(int port, const std::vector<int>& ports) {
    std::string config =
        "global\n  maxconn 256\n"
        "defaults\n  mode http\n  timeout connect 1s\n  timeout client 10s\n  timeout server 10s\n"
        "  retries 3\n  option redispatch 1\n"
        "frontend qarn\n  bind 127.0.0.1:" +
        std::to_string(port) +
        "\n  default_backend replicas\n"
        "backend replicas\n  balance roundrobin\n  option httpchk GET /healthz\n";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        config += "  server r" + std::to_string(i) + " 127.0.0.1:" + std::to_string(ports[i]) +
                  " check inter 200ms fall 1 rise 2\n";
    }
    return config;
}

} // namespace qarn::replica_test
