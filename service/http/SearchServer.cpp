#include "SearchServer.h"

#include "ServiceLog.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qarn {

namespace {

constexpr const char* kRestPath = "/api/REST";
constexpr const char* kHtml = "text/html; charset=utf-8";

std::string PlaceholderPage(const std::string& title, const std::string& text) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title>\n<style>body{font-family:sans-serif;background:#232323;color:#c0c0c0;margin:3em}"
           "h1{color:#e0e0e0}</style></head>\n<body><h1>" +
           title + "</h1><p>" + text +
           "</p><p>This page is served by the local qarn-service.</p></body></html>\n";
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The HTTP library gives each connection to one worker for as long as it stays open, keep-alive included. A
// fixed pool therefore lets a few hundred idle or slow connections (a client that sends one byte every
// second stays inside every per-read time limit) hold every worker while other clients queue. This pool
// starts a worker whenever a connection arrives and none is idle, up to `most`, and lets workers beyond
// `least` end after a while without work.
class ElasticPool final : public httplib::TaskQueue {
public:
    ElasticPool(std::size_t least, std::size_t most) : state_(std::make_shared<State>()) {
        state_->least = least;
        state_->most = most < least ? least : most;
        std::lock_guard lock(state_->mutex);
        for (std::size_t i = 0; i < least; ++i) {
            StartWorker();
        }
    }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(fn));
        if (state_->idle < state_->jobs.size() && state_->workers < state_->most) {
            StartWorker();
        } else {
            state_->wake.notify_one();
        }
    }

    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
        state_->ended.wait(lock, [this] { return state_->workers == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<std::function<void()>> jobs;
        std::size_t least = 0;
        std::size_t most = 0;
        std::size_t workers = 0;
        std::size_t idle = 0;
        bool stopping = false;
    };

    static constexpr std::chrono::seconds kIdleEnd{30};

    // With the mutex held.
    void StartWorker() {
        ++state_->workers;
        try {
            std::thread([state = state_] { Work(*state); }).detach();
        } catch (const std::system_error&) {
            --state_->workers; // no thread to be had: the job waits for a busy worker
        }
    }

    // Each worker holds the state, so the last one to end may outlive the pool.
    static void Work(State& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            ++s.idle;
            const bool woken =
                s.wake.wait_for(lock, kIdleEnd, [&s] { return !s.jobs.empty() || s.stopping; });
            --s.idle;
            if (s.jobs.empty() && (s.stopping || (!woken && s.workers > s.least))) {
                break;
            }
            if (s.jobs.empty()) {
                continue;
            }
            auto job = std::move(s.jobs.front());
            s.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        --s.workers;
        s.ended.notify_all();
    }

    std::shared_ptr<State> state_;
};

} // namespace

std::string FormatHostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

SearchServer::SearchServer(Endpoint& endpoint, const std::filesystem::path& pagesDir, int threads,
                           ServedPages* served)
    : server_(std::make_unique<httplib::Server>()) {
    auto& server = *server_;
    const auto poolSize = static_cast<std::size_t>(threads > 0 ? threads : 1);
    server.new_task_queue = [poolSize] { return new ElasticPool(poolSize, kMaxConnectionWorkers); };
    server.set_payload_max_length(kMaxRequestBody);
    server.set_keep_alive_max_count(1000);
    // The library listens with a backlog of 5: connections arriving faster than one accept loop takes them
    // are dropped and retried by the client a second later. Bind widens the backlog on the socket kept here.
    // The library's own options let a second service listen on the same port and take half of the
    // connections; only a quick restart beside the old connections' TIME_WAIT is wanted.
    server.set_socket_options([this](socket_t sock) {
#ifdef _WIN32
        httplib::default_socket_options(sock);
#else
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
        listenSocket_ = static_cast<int>(sock);
    });
    // Replies are small; without this a reply can wait for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);

    server.Post(kRestPath, [&endpoint](const httplib::Request& req, httplib::Response& res) {
        RestOutcome outcome = endpoint.HandleRestRequest(req.body, req.remote_addr);
        res.status = outcome.status;
        // Written from the reply's own bytes, which the reply cache may share, rather than a copy of them (a
        // reply of a thousand hits is about a megabyte).
        std::shared_ptr<const std::string> body = std::move(outcome.body);
        if (body == nullptr || body->empty()) {
            res.set_content("", 0, outcome.contentType);
        } else {
            const std::size_t size = body->size();
            res.set_content_provider(
                size, outcome.contentType,
                [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(body->data() + offset, length);
                });
        }
        if (!outcome.rejection.empty()) {
            LogServiceLine(std::to_string(outcome.status) + " POST " + kRestPath + " from " +
                           req.remote_addr + ": " + outcome.rejection);
        }
    });
    const auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "POST");
        res.set_content("only POST is served here\n", "text/plain; charset=utf-8");
    };
    server.Get(kRestPath, notAllowed);
    server.Put(kRestPath, notAllowed);
    server.Delete(kRestPath, notAllowed);
    server.Patch(kRestPath, notAllowed);
    server.Options(kRestPath, notAllowed);

    // For load balancers: 503 until the search index holds the catalog.
    server.Get("/healthz", [&endpoint](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        switch (endpoint.State()) {
        case CatalogStore::State::Ready:
            res.set_content("ok\n", "text/plain; charset=utf-8");
            break;
        case CatalogStore::State::Loading:
            res.status = 503;
            res.set_content("loading the catalog\n", "text/plain; charset=utf-8");
            break;
        case CatalogStore::State::Unreachable:
            res.status = 503;
            res.set_content("catalog database unreachable\n", "text/plain; charset=utf-8");
            break;
        }
    });

    // The shopping tab's page, read once at start.
    const std::string shopping = ReadFile(pagesDir / "taobao.htm");
    if (shopping.empty()) {
        LogServiceLine("no shopping page at " + (pagesDir / "taobao.htm").string());
    }
    server.Get("/taobao.htm", [shopping](const httplib::Request&, httplib::Response& res) {
        if (shopping.empty()) {
            res.status = 404;
            res.set_content("no shopping page\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(shopping, kHtml);
    });

    struct Page {
        const char* path;
        std::string html;
    };
    if (served != nullptr) {
        served->Route(server);
    }
    const Page pages[] = {
        {"/guide", PlaceholderPage("购物指南", "A placeholder for the shopping-guide site.")},
        {"/vip", PlaceholderPage("VIP", "A placeholder for the VIP offer page.")},
        {"/download", PlaceholderPage("下载常用工具", "Tool downloads are not hosted by this service.")},
        {R"(/download/[^/]+)",
         PlaceholderPage("下载常用工具", "Tool downloads are not hosted by this service.")},
    };
    for (const auto& page : pages) {
        server.Get(page.path, [html = page.html](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, kHtml);
        });
    }

    // The REST handler logs its own refusals; everything else refused is logged here, without bodies.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        if (res.status < 400 || (req.method == "POST" && req.path == kRestPath && res.status != 413) ||
            (req.path == "/healthz" && res.status == 503)) {
            return;
        }
        LogServiceLine(std::to_string(res.status) + " " + LoggablePath(req.method) + " " +
                       LoggablePath(req.path) + " from " + req.remote_addr);
    });
}

SearchServer::~SearchServer() {
    Stop();
}

int SearchServer::Bind(const std::string& host, int port) {
    int bound = port;
    if (port == 0) {
        bound = server_->bind_to_any_port(host);
        if (bound <= 0) {
            throw std::runtime_error("cannot listen on " + FormatHostPort(host, 0));
        }
    } else if (!server_->bind_to_port(host, port)) {
        throw std::runtime_error("cannot listen on " + FormatHostPort(host, port));
    }
#ifndef _WIN32
    // Listening again on a listening socket only sets its backlog.
    if (listenSocket_ >= 0) {
        ::listen(listenSocket_, SOMAXCONN);
    }
#endif
    return bound;
}

bool SearchServer::Run() {
    return server_->listen_after_bind();
}

void SearchServer::Stop() {
    server_->stop();
}

bool SearchServer::IsRunning() const {
    return server_->is_running();
}

} // namespace qarn
