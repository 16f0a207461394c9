#pragma once

// A loopback TCP client that writes exact bytes and reads what comes back, from a source address of the
// test's choice (any 127.x.y.z is loopback on Linux, so a test can play several client addresses).
//
//   qarn::test::RawClient c("127.0.0.2", port);
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string reply = c.ReadFor(1s);      // all that arrives within 1 s, or up to the server's close
//   bool closed = c.Closed();

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qarn::test {

// A connection from `from` (any 127.x.y.z) to `to`:port; -1 when it cannot be made.
inline int ConnectFrom(const std::string& from, int port, const std::string& to = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Raises this process's descriptor limit to its hard limit; returns the limit.
inline rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

class RawClient {
public:
    RawClient(const std::string& from, int port, const std::string& to = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            const int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "bind " + from);
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            const int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "connect");
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&& other) noexcept : fd_(other.fd_), closed_(other.closed_) { other.fd_ = -1; }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::system_error(errno, std::generic_category(), "send");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // What arrives within `wait`, or until the server closes (Closed() tells which).
    std::string ReadFor(std::chrono::milliseconds wait) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (ReadSome(end, out)) {
        }
        return out;
    }

    // Reads until `count` whole answers with Content-Length have come (or `wait` passed).
    std::string ReadAnswers(int count, std::chrono::milliseconds wait) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (Complete(out) < count && ReadSome(end, out)) {
        }
        return out;
    }

    bool Closed() const { return closed_; }

    // How many whole answers `text` holds (each with a Content-Length).
    static int Complete(std::string_view text) {
        int count = 0;
        for (;;) {
            const auto head = text.find("\r\n\r\n");
            if (head == std::string_view::npos) {
                return count;
            }
            const std::string_view header = text.substr(0, head);
            std::size_t length = 0;
            const auto at = header.find("Content-Length: ");
            if (at != std::string_view::npos) {
                length = std::stoul(std::string(header.substr(at + 16, header.find("\r\n", at) - at - 16)));
            }
            if (text.size() < head + 4 + length) {
                return count;
            }
            ++count;
            text.remove_prefix(head + 4 + length);
        }
    }

private:
    // Appends what the next read brings before `end`; false when nothing more can come by then (the time is
    // up, or the server closed).
    bool ReadSome(std::chrono::steady_clock::time_point end, std::string& out) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (closed_ || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
};

} // namespace qarn::test
