#pragma once

// Starting programs from tests and benchmarks: always an argument vector (never a shell), with some
// environment variables set, stdin on /dev/null or a file, and stdout and stderr on pipes or in files.
//
//   ChildProcess     a program that runs beside the test (a service read line by line, a daemon)
//   RunProcess       runs a program to its end and collects its exit status, stdout and stderr
//   RunMeasured      the same under /usr/bin/time, for the program's peak memory, its output in files

#include "TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace qarn::test {

// "NAME=value" entries: each sets NAME for the child, in place of an inherited value.
using EnvSettings = std::vector<std::string>;

struct ChildOptions {
    EnvSettings env = {};
    // Empty: a pipe, read with ReadLine / ReadAll / Drain.
    std::filesystem::path stdoutFile = {};
    // Empty: a pipe, collected while stdout is read. The same path as stdoutFile: both into that one file.
    std::filesystem::path stderrFile = {};
    // The child leads a group of its own, and Signal reaches the whole group (a wrapper and what it runs).
    bool ownProcessGroup = false;
    // Empty: stdin on /dev/null. Otherwise the child reads this file as its stdin.
    std::filesystem::path stdinFile = {};
};

class ChildProcess final {
public:
    ChildProcess(std::vector<std::string> argv, ChildOptions options) : options_(std::move(options)) {
        Start(std::move(argv));
    }
    // The common case: stdout on a pipe, stderr in a file.
    ChildProcess(std::vector<std::string> argv, EnvSettings env, std::filesystem::path stderrFile)
        : ChildProcess(std::move(argv),
                       ChildOptions{.env = std::move(env), .stderrFile = std::move(stderrFile)}) {}

    // A child still running is killed (with its group, if it has one) and reaped.
    ~ChildProcess() {
        if (!reaped_) {
            Signal(SIGKILL);
            Wait();
        }
        for (int fd : {out_, err_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const noexcept { return pid_; }

    // The next line of stdout without its newline; empty when none comes within the limit or stdout closed.
    std::string ReadLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto nl = outText_.find('\n'); nl != std::string::npos) {
                std::string line = outText_.substr(0, nl);
                outText_.erase(0, nl + 1);
                return line;
            }
            if (out_ < 0 || !Pump(deadline)) {
                return {};
            }
        }
    }

    // All of stdout (what ReadLine has not taken) until the child closes it.
    std::string ReadAll() {
        while (out_ >= 0) {
            Pump(std::nullopt);
        }
        return std::exchange(outText_, std::string());
    }

    // Reads both pipes until the child has closed them; false when the limit passed first.
    bool Drain(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0 || err_ >= 0) {
            if (!Pump(deadline)) {
                return false;
            }
        }
        return true;
    }

    // What is left of stdout after the reads above (all of it after Drain).
    std::string TakeOut() { return std::exchange(outText_, std::string()); }

    // stderr: the file's contents, or what the pipe has brought so far.
    std::string Stderr() const {
        return options_.stderrFile.empty() ? errText_ : ReadFile(options_.stderrFile);
    }

    void Signal(int sig) {
        if (!reaped_) {
            ::kill(options_.ownProcessGroup ? -pid_ : pid_, sig);
        }
    }

    // The raw wait status (see WIFEXITED and its kin), once the child has ended.
    int Wait() {
        if (!reaped_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return status_;
    }

    // The raw wait status, or nullopt while the child still runs when the limit passes.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Asks the child to end (SIGTERM) and kills it when it has not within `grace`; the raw wait status.
    int Stop(std::chrono::milliseconds grace) {
        Signal(SIGTERM);
        if (const auto status = Wait(grace)) {
            return *status;
        }
        Signal(SIGKILL);
        return Wait();
    }

private:
    void Start(std::vector<std::string> argv) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            const std::string prefix = eq == std::string::npos ? entry + "=" : entry.substr(0, eq + 1);
            bool replaced = false;
            for (const auto& setting : options_.env) {
                replaced = replaced || setting.starts_with(prefix);
            }
            if (!replaced) {
                environment.push_back(entry);
            }
        }
        environment.insert(environment.end(), options_.env.begin(), options_.env.end());
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argp;
        for (auto& a : argv) {
            argp.push_back(a.data());
        }
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string inPath = options_.stdinFile.empty() ? "/dev/null" : options_.stdinFile.string();
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        const std::string outPath = options_.stdoutFile.string();
        const std::string errPath = options_.stderrFile.string();
        if (outPath.empty()) {
            MakePipe(outPipe);
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        if (errPath.empty()) {
            MakePipe(errPipe);
            posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        } else if (errPath == outPath) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (options_.ownProcessGroup) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        const int rc = ::posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (int fd : {outPipe[1], errPipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        out_ = outPipe[0];
        err_ = errPipe[0];
        if (rc != 0) {
            reaped_ = true;
            for (int fd : {out_, err_}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);
        }
    }

    static void MakePipe(int (&fds)[2]) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    }

    // Waits for either pipe (until the deadline, or for good without one) and appends what came; a pipe at
    // its end is closed. False when the deadline passed with nothing read.
    bool Pump(std::optional<std::chrono::steady_clock::time_point> deadline) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            timeout = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            return errno == EINTR;
        }
        if (ready == 0) {
            return false;
        }
        int* const pipes[2] = {&out_, &err_};
        std::string* const texts[2] = {&outText_, &errText_};
        char chunk[4096];
        for (int i = 0; i < 2; ++i) {
            if (*pipes[i] < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(*pipes[i], chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(*pipes[i]);
                *pipes[i] = -1;
            }
        }
        return true;
    }

    ChildOptions options_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string outText_;
    std::string errText_;
};

// The exit code, or -1 when the child did not exit normally (signal then says what ended it).
inline std::pair<int, int> ExitCodeAndSignal(int status) {
    if (WIFEXITED(status)) {
        return {WEXITSTATUS(status), 0};
    }
    return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

struct ProcessResult {
    int exitCode = -1; // -1 when the child did not exit normally
    int signal = 0;    // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv (looked up in PATH) to its end; a child that outlives its time limit is killed.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const EnvSettings& env = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ChildProcess child(argv, ChildOptions{.env = env});
    ProcessResult result;
    if (!child.Drain(limit)) {
        result.timedOut = true;
        child.Signal(SIGKILL);
    }
    std::tie(result.exitCode, result.signal) = ExitCodeAndSignal(child.Wait());
    result.out = child.TakeOut();
    result.err = child.Stderr();
    return result;
}

struct MeasuredRun {
    int exitCode = -1;     // -1 when the child did not exit normally
    int signal = 0;        // the signal that ended it
    bool timedOut = false; // killed at the limit
    long peakRssKb = 0;    // the child's peak resident memory (VmHWM)
    std::chrono::milliseconds elapsed{0};
    std::filesystem::path outFile;
    std::string err;
    std::string Out() const { return ReadFile(outFile); }
};

// Runs argv with `env` set; stdout goes to dir/name.out, stderr to dir/name.err (so that a child printing a
// million lines never blocks on a pipe). The peak memory comes from /usr/bin/time: a child spawned straight
// from this process would inherit this process's own high-water mark across exec, and the tests that
// measure hold large buffers themselves.
inline MeasuredRun RunMeasured(const std::vector<std::string>& argv, const EnvSettings& env,
                               const std::filesystem::path& dir, const std::string& name,
                               std::chrono::milliseconds limit) {
    MeasuredRun run;
    run.outFile = dir / (name + ".out");
    const auto rssFile = dir / (name + ".rss");
    std::vector<std::string> args = {"/usr/bin/time", "-q", "-f", "%M", "-o", rssFile.string()};
    args.insert(args.end(), argv.begin(), argv.end());
    const auto start = std::chrono::steady_clock::now();
    // A group of its own, so that a run past its limit is killed together with its measurer.
    ChildProcess child(args, ChildOptions{.env = env,
                                          .stdoutFile = run.outFile,
                                          .stderrFile = dir / (name + ".err"),
                                          .ownProcessGroup = true});
    std::optional<int> status = child.Wait(limit);
    if (!status) {
        run.timedOut = true;
        child.Signal(SIGKILL);
        status = child.Wait();
    }
    run.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::tie(run.exitCode, run.signal) = ExitCodeAndSignal(*status);
    // time exits with the command's status, or 128 + the signal that ended it (and says so in its file).
    const std::string measured = ReadFile(rssFile);
    if (run.exitCode >= 0 && measured.find("terminated by signal") != std::string::npos) {
        run.signal = run.exitCode - 128;
        run.exitCode = -1;
    }
    const auto lastLine = measured.find_last_not_of('\n');
    if (lastLine != std::string::npos) {
        const auto begin = measured.find_last_of('\n', lastLine);
        run.peakRssKb = std::atol(measured.c_str() + (begin == std::string::npos ? 0 : begin + 1));
    }
    run.err = child.Stderr();
    return run;
}

// This test program's own path, for re-running a test in another setting (e.g. under `unshare -rn`).
inline std::string SelfPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace qarn::test
