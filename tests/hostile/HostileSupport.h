#pragma once

// Helpers of the hostile-input tests: a child process run with its peak memory measured (wait4's
// ru_maxrss), its output kept in files so that a child printing a million lines never blocks on a pipe.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qarn::test {

// A folder under the system's temporary folder, removed with everything in it at the end of the scope.
class TempDir final {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qarn-hostile-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct MeasuredRun {
    int exitCode = -1;       // -1 when the child did not exit normally
    int signal = 0;          // the signal that ended it
    bool timedOut = false;   // killed at the limit
    long peakRssKb = 0;      // the child's peak resident memory (VmHWM)
    std::chrono::milliseconds elapsed{0};
    std::filesystem::path outFile;
    std::string err;
    std::string Out() const { return ReadFile(outFile); }
};

// Runs argv (no shell) with `env` added to this process's environment; stdout goes to dir/name.out.
// The peak memory comes from /usr/bin/time: a child spawned straight from this process would inherit
// this process's own high-water mark across exec, and the tests here hold large buffers themselves.
inline MeasuredRun RunMeasured(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               const std::filesystem::path& dir, const std::string& name,
                               std::chrono::milliseconds limit) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (env.find(entry.substr(0, entry.find('='))) == env.end()) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [key, value] : env) {
        envStrings.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    MeasuredRun run;
    run.outFile = dir / (name + ".out");
    const std::string outPath = run.outFile.string();
    const std::string errPath = (dir / (name + ".err")).string();
    const std::string rssPath = (dir / (name + ".rss")).string();
    std::vector<std::string> args = {"/usr/bin/time", "-q", "-f", "%M", "-o", rssPath};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> argp;
    for (auto& s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A group of its own, so that a run past its limit is killed together with its measurer.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() - start > limit && !run.timedOut) {
            run.timedOut = true;
            ::kill(-pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // time exits with the command's status, or 128 + the signal that ended it (and says so in its file).
    const std::string measured = ReadFile(rssPath);
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
        if (measured.find("terminated by signal") != std::string::npos) {
            run.signal = run.exitCode - 128;
            run.exitCode = -1;
        }
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    const auto lastLine = measured.find_last_not_of("\n");
    if (lastLine != std::string::npos) {
        const auto begin = measured.find_last_of('\n', lastLine);
        run.peakRssKb = std::atol(measured.c_str() + (begin == std::string::npos ? 0 : begin + 1));
    }
    run.err = ReadFile(errPath);
    return run;
}

} // namespace qarn::test
