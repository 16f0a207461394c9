/*
 * Starts a chromium process in the constructor, talks to it over two pipes and ends it in the
 * destructor. A command goes out through Send with a fresh id; Call then reads messages through
 * Receive until the one with that id arrives, and parks the others in events_. WaitEventOf
 * searches that queue before it reads more, and moves what it passes over to seen_, which TakeSeen
 * hands out. A Tab adds its session id to calls on the shared browser object, so it must not
 * outlive that object. The queues and the read buffer have no lock, so one thread at a time may
 * use a browser and its tabs.
 */
#pragma once

// Debian's chromium, headless, driven through the DevTools protocol over a pipe (--remote-debugging-pipe:
// the browser reads commands from its fd 3 and writes replies and events to its fd 4, each a JSON text
// ended by a NUL byte). One browser serves a whole test program; each test opens tabs of its own.
//
//   HeadlessChromium browser(profileDir);
//   auto tab = browser.NewTab();
//   int status = tab.Navigate("http://127.0.0.1:8080/");
//   nlohmann::json n = tab.Evaluate("document.querySelectorAll('li').length");

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace qarn::test {

class HeadlessChromium final {
public:
    // Applies to each wait on its own: Navigate makes a Call and then waits for the load, so it
    // can take up to twice this long.
    static constexpr std::chrono::seconds kLimit{30};

    explicit HeadlessChromium(const std::filesystem::path& profileDir) {
        int toBrowser[2];
        int fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        // The browser's ends are moved above 4 first: dup2 onto the same number would keep close-on-exec.
        const int theirRead = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        const int theirWrite = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        write_ = toBrowser[1];
        read_ = fromBrowser[0];

        std::vector<std::string> argv = {
            "chromium",
            "--headless",
            "--no-sandbox", // root, or a user namespace of the test
            "--disable-gpu",
            "--remote-debugging-pipe",
            "--user-data-dir=" + profileDir.string(),
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-default-apps",
            "--disable-extensions",
            "--disable-sync",
            "--disable-features=Translate,MediaRouter,OptimizationHints",
            "--metrics-recording-only",
            "--password-store=basic",
            "--use-mock-keychain",
            "about:blank",
        };
        // These pointers lead into the strings of argv, so argv must stay unchanged until
        // posix_spawnp has returned.
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // profileDir must exist by now: O_CREAT makes the log file but not its directory. An
        // earlier log in the same directory is overwritten.
        const std::string log = (profileDir / "chromium.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The copies dup2 makes at 3 and 4 do not carry close-on-exec, so they survive into the
        // browser, while the pipe descriptors made above close there.
        posix_spawn_file_actions_adddup2(&actions, theirRead, 3);
        posix_spawn_file_actions_adddup2(&actions, theirWrite, 4);
        // A group of its own, so that its helper processes end with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's own pid, which is what lets the
        // destructor signal the whole group with -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(theirRead);
        ::close(theirWrite);
        // posix_spawnp returns the error number instead of setting errno. The destructor does not
        // run when the constructor throws, so the pipe ends must be closed here.
        if (rc != 0) {
            ::close(write_);
            ::close(read_);
            pid_ = -1;
            throw std::system_error(rc, std::generic_category(), "posix_spawnp chromium");
        }
    }

    // Asks the browser to close without waiting for the reply, then checks every 20 ms for up to
    // 10 seconds whether it has exited, and kills its group after that. A failed send is
    // swallowed, since an exception must not leave a destructor.
    ~HeadlessChromium() {
        if (pid_ > 0) {
            try {
                Send("Browser.close", nlohmann::json::object(), {});
            } catch (const std::exception&) {
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            // 0 means the child is still running; its pid (now reaped) or -1 ends the loop.
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(-pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(20000);
            }
        }
        ::close(write_);
        ::close(read_);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // Sends a command and waits for its reply; raises std::runtime_error on an error reply or when none comes
    // within kLimit. Events that arrive meanwhile are kept for Events.
    nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        const std::string& session = {}) {
        const int id = Send(method, std::move(params), session);
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        for (;;) {
            nlohmann::json message = Receive(deadline);
            // Events carry no id. A late reply to an earlier call that timed out has a different
            // one, so it is queued like an event and not taken for this answer.
            if (message.contains("id") && message["id"] == id) {
                if (message.contains("error")) {
                    throw std::runtime_error(method + ": " + message["error"].dump());
                }
                return message.value("result", nlohmann::json::object());
            }
            events_.push_back(std::move(message));
        }
    }

    // Events that arrived without being waited for (dialogs, console messages), then forgotten.
    std::vector<nlohmann::json> TakeSeen() {
        // What is in seen_ was taken off the front of events_, so putting it first keeps the order
        // of arrival. Emptying events_ also drops a load event nobody has waited for yet, which a
        // later WaitLoaded would then miss.
        std::vector<nlohmann::json> out(seen_.begin(), seen_.end());
        out.insert(out.end(), events_.begin(), events_.end());
        seen_.clear();
        events_.clear();
        return out;
    }

    // A light handle that can be copied; letting it go does not close the page in the browser.
    class Tab {
    public:
        Tab(HeadlessChromium& browser, std::string session)
            : browser_(&browser), session_(std::move(session)) {}

        const std::string& Session() const { return session_; }

        nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
            return browser_->Call(method, std::move(params), session_);
        }

        // Loads the address and waits for its load event; returns the HTTP status of the document.
        int Navigate(const std::string& url) {
            Call("Page.navigate", {{"url", url}});
            return WaitLoaded();
        }

        // After something started a navigation (a click, a submitted form): waits for the new document.
        int WaitLoaded() {
            // Stays 0 when no document response comes before the load event.
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + kLimit;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Both names are asked for in one wait so that they come back in order of arrival;
                // waiting for the load event alone would push the response into seen_ and lose the
                // status.
                nlohmann::json event = browser_->WaitEventOf(
                    {"Network.responseReceived", "Page.loadEventFired"}, session_, left);
                if (event["method"] == "Network.responseReceived") {
                    // Scripts, images and the like report responses too. With a Document answered
                    // 404, then a script answered 200, then the load event, the result is 404.
                    if (event["params"].value("type", "") == "Document") {
                        status = event["params"]["response"].value("status", 0);
                    }
                    continue;
                }
                return status;
            }
        }

        // The value of a JavaScript expression (promises awaited); raises when it throws.
        nlohmann::json Evaluate(const std::string& expression) {
            nlohmann::json result = Call("Runtime.evaluate", {{"expression", expression},
                                                              {"returnByValue", true},
                                                              {"awaitPromise", true},
                                                              {"userGesture", true}});
            // A script that throws still gets a normal reply with these details in it, so Call
            // does not raise for it.
            if (result.contains("exceptionDetails")) {
                throw std::runtime_error("script failed: " + expression + ": " +
                                         result["exceptionDetails"].dump());
            }
            // An expression that yields undefined has no value in the reply and comes back as JSON
            // null.
            return result["result"].value("value", nlohmann::json());
        }

    private:
        HeadlessChromium* browser_;
        std::string session_;
    };

    // A new tab with Page, Network and Runtime events on.
    Tab NewTab() {
        const nlohmann::json target = Call("Target.createTarget", {{"url", "about:blank"}});
        // With flatten, the session's messages travel on the same pipe, marked by a top-level
        // sessionId, which Send writes and WaitEventOf compares.
        const nlohmann::json attached =
            Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        Tab tab(*this, attached["sessionId"].get<std::string>());
        // WaitLoaded depends on the Page and Network events; without them it would run into its
        // time limit.
        tab.Call("Page.enable");
        tab.Call("Network.enable");
        tab.Call("Runtime.enable");
        return tab;
    }

    // Returns the first matching event, queued or new. Passed-over events go to seen_, where later
    // waits do not look: waiting on one tab can use up another tab's load event, so finish one
    // tab's navigation before starting the next. Queued events are looked at before the time limit
    // matters.
    nlohmann::json WaitEventOf(const std::vector<std::string>& methods, const std::string& session,
                               std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!events_.empty()) {
                nlohmann::json event = std::move(events_.front());
                events_.pop_front();
                const std::string method = event.value("method", "");
                if (event.value("sessionId", "") == session &&
                    std::find(methods.begin(), methods.end(), method) != methods.end()) {
                    return event;
                }
                seen_.push_back(std::move(event));
            }
            events_.push_back(Receive(deadline));
        }
    }

private:
    int Send(const std::string& method, nlohmann::json params, const std::string& session) {
        nlohmann::json message = {{"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
        // Without a session the command goes to the browser itself, as Target.createTarget does.
        if (!session.empty()) {
            message["sessionId"] = session;
        }
        // dump() escapes control characters inside strings, so the NUL added here is the only one
        // in the message.
        std::string text = message.dump();
        text.push_back('\0');
        // write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(write_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::system_error(errno, std::generic_category(), "writing to chromium");
            }
            done += static_cast<std::size_t>(n);
        }
        return lastId_;
    }

    nlohmann::json Receive(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // One read can bring several messages or part of one. If the buffer holds {"id":1}, a
            // NUL and {"me, end is 8: eight bytes are parsed, nine erased, and {"me waits for its
            // rest.
            if (const auto end = buffer_.find('\0'); end != std::string::npos) {
                nlohmann::json message = nlohmann::json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return message;
            }
            // Worked out anew on each pass, so interrupted or partial reads do not extend the
            // wait. Less than a full millisecond counts as 0 and ends it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("no answer from chromium in time");
            }
            pollfd fd{read_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // On a timeout the next pass finds no time left and raises the error above.
            if (ready <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::read(read_, chunk, sizeof chunk);
            // End of file shows only once no write end is open, which is why the constructor
            // closes its own copy of the browser's end after the spawn.
            if (n == 0) {
                throw std::runtime_error("chromium closed its pipe");
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "reading from chromium");
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int write_ = -1;
    int read_ = -1;
    // Shared by all sessions, so an id is never used twice on this pipe; the first command gets 1.
    int lastId_ = 0;
    // Bytes read but not yet returned as messages; may end in the middle of one.
    std::string buffer_;
    // Messages not yet examined by WaitEventOf, oldest first.
    std::deque<nlohmann::json> events_;
    // Messages WaitEventOf passed over, kept until TakeSeen.
    std::deque<nlohmann::json> seen_;
};

} // namespace qarn::test
