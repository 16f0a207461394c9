#pragma once

// A real Prometheus server for tests: /usr/bin/prometheus run as a child with its configuration, storage
// and log in a temporary folder of its own, listening on 127.0.0.1 only and scraping one loopback target
// every second, and its query API. Everything it writes stays in that folder, removed when it ends.

#include "../support/Subprocess.h"
#include "../support/TempDir.h"

#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qarn::test {

// A TCP port on 127.0.0.1 that was free when asked (the kernel's pick); 0 when none could be had.
inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class PrometheusRunner final {
public:
    static constexpr const char* kBinary = "/usr/bin/prometheus";

    // Starts Prometheus scraping http://`target`/metrics (target "127.0.0.1:PORT") every second and returns
    // once it answers /-/ready; std::runtime_error (with its log) when it is not ready within `limit`.
    explicit PrometheusRunner(std::string target, std::chrono::seconds limit = std::chrono::seconds(60))
        : target_(std::move(target)) {
        WriteFile(dir_ / "prometheus.yml", "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  scrape_timeout: 1s\n"
                                           "  evaluation_interval: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: qarn\n"
                                           "    metrics_path: /metrics\n"
                                           "    static_configs:\n"
                                           "      - targets: [\"" +
                                               target_ + "\"]\n");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The port is free when picked but may be taken before Prometheus binds it: then another one.
        for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() < deadline; ++attempt) {
            if (Start(deadline)) {
                return;
            }
        }
        throw std::runtime_error("prometheus did not become ready; its log:\n" + Log());
    }

    // Kills Prometheus; its folder goes after it.
    ~PrometheusRunner() = default;
    PrometheusRunner(const PrometheusRunner&) = delete;
    PrometheusRunner& operator=(const PrometheusRunner&) = delete;

    int Port() const noexcept { return port_; }
    const std::string& Target() const noexcept { return target_; }
    std::string Log() const { return ReadFile(dir_ / "prometheus.log"); }

    // The value an instant query gives now when it is a scalar or exactly one sample; nullopt when it
    // gives no sample (yet), several, or an error.
    std::optional<double> QueryScalar(const std::string& promql) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_read_timeout(std::chrono::seconds(10));
        const auto response = client.Post("/api/v1/query", httplib::Params{{"query", promql}});
        if (!response || response->status != 200) {
            return std::nullopt;
        }
        const auto answer = nlohmann::json::parse(response->body, nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success" || !answer.contains("data")) {
            return std::nullopt;
        }
        const auto& data = answer["data"];
        const std::string type = data.value("resultType", "");
        const nlohmann::json* sample = nullptr;
        if (type == "scalar") {
            sample = &data["result"];
        } else if (type == "vector" && data["result"].size() == 1) {
            sample = &data["result"][0]["value"];
        }
        if (sample == nullptr || !sample->is_array() || sample->size() != 2 || !(*sample)[1].is_string()) {
            return std::nullopt;
        }
        // Prometheus writes values as Go does: "1", "0.5", "+Inf", "NaN"; strtod reads all of these.
        return std::strtod((*sample)[1].get<std::string>().c_str(), nullptr);
    }

    // Asks `promql` until it gives `expected` or `limit` passes; the last answer.
    std::optional<double> WaitForValue(const std::string& promql, double expected,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<double> value;
        for (;;) {
            value = QueryScalar(promql);
            if ((value && *value == expected) || std::chrono::steady_clock::now() >= deadline) {
                return value;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

private:
    // One start on a fresh port; true once ready, false when Prometheus ended (the port taken, say) or
    // the deadline passed.
    bool Start(std::chrono::steady_clock::time_point deadline) {
        child_.reset();
        port_ = FreeLoopbackPort();
        if (port_ == 0) {
            return false;
        }
        const std::string address = "127.0.0.1:" + std::to_string(port_);
        const auto log = dir_ / "prometheus.log";
        child_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kBinary, "--config.file=" + (dir_ / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir_ / "data").string(),
                                     "--web.listen-address=" + address,
                                     "--web.external-url=http://" + address + "/", "--log.level=info"},
            ChildOptions{.env = {"HOME=" + dir_.Path().string(), "TMPDIR=" + dir_.Path().string()},
                         .stdoutFile = log,
                         .stderrFile = log});
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(std::chrono::seconds(1));
        client.set_read_timeout(std::chrono::seconds(2));
        while (std::chrono::steady_clock::now() < deadline) {
            if (child_->Wait(std::chrono::milliseconds(0))) {
                return false;
            }
            if (const auto response = client.Get("/-/ready"); response && response->status == 200) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    TempDir dir_{"qarn-prometheus"}; // declared first: removed after the child has been killed
    std::string target_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

} // namespace qarn::test
