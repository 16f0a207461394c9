#pragma once

// A loopback HTTP test server: it records the raw bytes of every request it reads and answers each
// connection with whatever the test's script sends (status lines, chunked bodies, silence, an early
// close). Each connection runs the script on a thread of its own; the destructor stops and joins them all.
//
//   qarn::test::ScriptedServer server([](qarn::test::Connection& c) {
//       c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   });
//   settings.serviceHost = server.HostPort();   // "127.0.0.1:<ephemeral port>"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::test {

using namespace std::chrono_literals;

// Owns one file descriptor.
class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const noexcept { return fd_; }
    void Reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

inline void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A TCP listener on 127.0.0.1; port 0 asks for an ephemeral port, and `port` receives the one bound.
inline Fd ListenLoopback(int backlog, std::uint16_t& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        ThrowErrno("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ThrowErrno("bind");
    }
    if (::listen(fd.Get(), backlog) != 0) {
        ThrowErrno("listen");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ThrowErrno("getsockname");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port on which nothing listens (connections to it are refused).
inline std::uint16_t ClosedLoopbackPort() {
    std::uint16_t port = 0;
    { Fd probe = ListenLoopback(1, port); }
    return port;
}

inline std::size_t FindHeaderEnd(const std::string& bytes) {
    const auto at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? std::string::npos : at + 4;
}

// Content-Length of a request head, or 0 when it has none.
inline std::size_t ContentLengthOf(std::string_view head) {
    std::size_t pos = 0;
    while (pos < head.size()) {
        const auto eol = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
        constexpr std::string_view name = "content-length:";
        if (line.size() > name.size() &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            return static_cast<std::size_t>(std::stoull(std::string(line.substr(name.size()))));
        }
        if (eol == std::string_view::npos) {
            break;
        }
        pos = eol + 2;
    }
    return 0;
}

class ScriptedServer;

// One accepted connection, handed to the script after its request has been read.
class Connection final {
public:
    Connection(ScriptedServer& server, Fd fd, std::string request)
        : server_(server), fd_(std::move(fd)), request_(std::move(request)) {}

    // The raw bytes read: request line, headers, body (and anything that followed in the same breath).
    const std::string& Request() const noexcept { return request_; }
    std::string_view Body() const {
        const auto end = FindHeaderEnd(request_);
        return end == std::string::npos ? std::string_view() : std::string_view(request_).substr(end);
    }

    // Sends bytes; false when the client has gone.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits until the client closes its end (or the limit passes); true when it did.
    bool WaitPeerClosed(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
                if (n <= 0) {
                    return true;
                }
            }
        }
    }

    // Stays silent until the server stops (or the limit passes).
    inline void WaitForStop(std::chrono::milliseconds limit);

    // Resets the connection instead of closing it in order.
    void Abort() {
        linger l{1, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        fd_.Reset();
    }

private:
    ScriptedServer& server_;
    Fd fd_;
    std::string request_;
};

class ScriptedServer final {
public:
    using Script = std::function<void(Connection&)>;

    // trailingWait: how long to keep reading after the request's declared end, to catch stray bytes.
    // port: 0 for an ephemeral port.
    explicit ScriptedServer(Script script, std::chrono::milliseconds trailingWait = 0ms,
                            std::uint16_t port = 0)
        : script_(std::move(script)), trailingWait_(trailingWait), port_(port) {
        listener_ = ListenLoopback(16, port_);
        wake_ = Fd(::eventfd(0, EFD_CLOEXEC));
        if (wake_.Get() < 0) {
            ThrowErrno("eventfd");
        }
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~ScriptedServer() { Stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // Raw bytes of every request read so far, in the order they were read.
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Connections() const noexcept { return connections_.load(); }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
        }
        stopCv_.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& t : handlers) {
            t.join();
        }
    }

    // True when the server stopped within the limit.
    bool WaitForStop(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return stopCv_.wait_for(lock, limit, [this] { return stopped_; });
    }

private:
    void AcceptLoop() {
        for (;;) {
            pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (p[1].revents != 0) {
                return;
            }
            Fd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() < 0) {
                continue;
            }
            ++connections_;
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, fd = std::move(client)]() mutable { Serve(std::move(fd)); });
        }
    }

    // Reads one request: the head up to the empty line, then Content-Length bytes of body.
    std::string ReadRequest(int fd) const {
        std::string bytes;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::size_t wanted = std::string::npos;
        bool lingering = false;
        for (;;) {
            if (wanted == std::string::npos) {
                if (const auto end = FindHeaderEnd(bytes); end != std::string::npos) {
                    wanted = end + ContentLengthOf(std::string_view(bytes).substr(0, end));
                }
            }
            int waitMs = 0;
            if (wanted != std::string::npos && bytes.size() >= wanted) {
                if (lingering) {
                    return bytes;
                }
                lingering = true;
                waitMs = static_cast<int>(trailingWait_.count());
            } else {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left <= 0ms) {
                    return bytes;
                }
                waitMs = static_cast<int>(left.count());
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) {
                if (lingering) {
                    return bytes;
                }
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return bytes;
            }
            bytes.append(buf, static_cast<std::size_t>(n));
            lingering = false;
        }
    }

    void Serve(Fd fd) {
        std::string request = ReadRequest(fd.Get());
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        Connection connection(*this, std::move(fd), std::move(request));
        script_(connection);
    }

    Script script_;
    std::chrono::milliseconds trailingWait_;
    std::uint16_t port_ = 0;
    Fd listener_;
    Fd wake_;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopped_ = false;
    std::vector<std::thread> handlers_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
};

inline void Connection::WaitForStop(std::chrono::milliseconds limit) {
    server_.WaitForStop(limit);
}

// A listener whose accept queue is full: connection attempts to it are neither accepted nor refused,
// so a client's connect runs into its own time limit.
class FullBacklogListener final {
public:
    FullBacklogListener() {
        listener_ = ListenLoopback(0, port_);
        // With a backlog of 0 the queue holds one connection; fill it. Further SYNs are dropped.
        for (int i = 0; i < 2; ++i) {
            Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port_);
            ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(std::move(filler));
        }
        std::this_thread::sleep_for(50ms);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_ = 0;
    Fd listener_;
    std::vector<Fd> fillers_;
};

} // namespace qarn::test
