#pragma once

// Helpers of the service tests: reading sealed replies, temporary folders and the qarn-service binary run as a
// child process (its stdout read through a pipe, its stderr kept in a file for later reading).

#include "Envelope.h"
#include "Marshal.h"
#include "TextConv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn::test {

// A distinct hash of the MD4 form (32 hexadecimal digits) for each n.
inline std::string HashFor(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032llX", static_cast<unsigned long long>(n));
    return text;
}

// File names the search tests look for: Chinese and Latin text, case, punctuation and the characters of
// full-text query syntax.
inline const std::vector<std::string> kSearchNames = {
    "好看的电影720P.mkv",                       // 1
    "Big.Buck.Bunny.2008.1080p.mkv",            // 2
    "big buck bunny (director's cut).avi",      // 3
    "Sintel 2010 \"quoted\" edition.mp4",       // 4
    "C++ - the *star* release (AND NEAR).iso",  // 5
    "电影原声.mp3",                             // 6
    "好看的动画.mkv",                           // 7
    "Elephants Dream: making-of.ogv",           // 8
    "50%_off_sale.txt",                         // 9
    "Café Tacuba.flac",                         // 10
    "ПРИВЕТ мир.avi",                           // 11
};

// The business reply of a sealed reply body, checked to answer `function`.
template <typename R>
R ReadReply(const std::string& body, std::u16string_view passphrase, std::u16string_view function) {
    const OpenedEnvelope opened = OpenReplyEnvelope(body, passphrase);
    if (opened.functionName != function) {
        throw std::runtime_error("reply for another function: " + Utf16ToUtf8(opened.functionName));
    }
    auto record = FromJsonText<R>(opened.body);
    if (!record) {
        throw std::runtime_error("reply body is not a record");
    }
    return *record;
}

class TempDir final {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("qarn-service-test-" + std::to_string(rd()) + "-" +
                                                          std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with its stdout on a pipe and its stderr in a file.
class ChildProcess final {
public:
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::filesystem::path stderrFile)
        : stderrFile_(std::move(stderrFile)) {
        // Everything the child needs is built before fork: only async-signal-safe calls follow it.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& extra : env) {
                overridden = overridden || extra.rfind(name + "=", 0) == 0;
            }
            if (!overridden) {
                environment.push_back(entry);
            }
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argStore = args;
        std::vector<char*> argv;
        for (auto& a : argStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            const int err = ::open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // The next line of stdout, or empty when none comes within the time.
    std::string ReadLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return {};
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // All of stdout until the process closes it.
    std::string ReadAll() {
        std::string all = std::move(buffer_);
        buffer_.clear();
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(out_, chunk, sizeof chunk)) > 0) {
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }

    // The raw wait status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

    void Signal(int sig) { ::kill(pid_, sig); }

    std::string Stderr() const { return ReadFile(stderrFile_); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::filesystem::path stderrFile_;
};

} // namespace qarn::test
