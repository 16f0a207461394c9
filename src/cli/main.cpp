// qarn-cli: one exchange with the search service from the command line, through the same request thread
// and records as the desktop client.

#include "DefineUnit.h"
#include "Envelope.h"
#include "Errors.h"
#include "Marshal.h"
#include "RESTUnit.h"
#include "Settings.h"
#include "ShownText.h"
#include "TextConv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qarn;

// Unscoped, so that Run can return an enumerator where an int is declared. The numbers are what
// calling scripts see and are repeated at the end of kUsage, so both must change together.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitExchangeFailed = 2,
    kExitReplyUnreadable = 3,
};

// Printed verbatim by Run for --help. The text restates facts held elsewhere: the exit statuses of
// ExitCode, the default version in Invocation and the line formats built by FormatReply; a change
// there needs one here.
constexpr char kUsage[] = R"(Usage: qarn-cli [--json] search WORDS...
       qarn-cli [--json] startup
       qarn-cli [--json] check-update [VERSION]
       qarn-cli --help

Sends one request to the search service and prints its reply.

Commands:
  search WORDS...          search for the keyword text made of WORDS joined by single spaces
                           (every argument after "search" is a word); prints one line per hit:
                           SubTitle, Size and ED2K link, separated by tabs
  startup                  fetch the start-up data; prints "hotword", "av" and "movie" lines,
                           each a tab and one word, in the order of the reply
  check-update [VERSION]   ask whether VERSION (default 1.0) must be replaced; prints
                           NeedUpdate=true|false and DownloadURL=... lines

Options (before the command):
  --json                   print the business reply's JSON text as unsealed, then a newline
  --help                   print this help and exit

Settings come from the environment, then the settings file ~/.config/Qarn/qarn.conf
($XDG_CONFIG_HOME/Qarn/qarn.conf; lines "KEY=value"), then the build-time defaults:
  QARN_SERVICE_HOST        service host, optionally with a port (host:port); default port 80
  QARN_PASSPHRASE          the service pass phrase
  QARN_REPLY_TIMEOUT_MS    limit on the wait for the answer once connected
A value that cannot be used is reported on stderr, naming the key, and the next one is used.

Output is UTF-8. Control characters in what the service sent are printed as \xHH escapes and
direction controls (U+202E and the like) as visible marks such as [U+202E]; links keep their direction
controls, and --json writes them as JSON escapes. Exit status:
  0  a reply was read and printed
  1  usage error
  2  the exchange failed; stderr holds the failure text as reported (for example
     "Connect timed out." or a status line such as "HTTP/1.1 404 Not Found")
  3  the reply could not be read: not a valid envelope, "Marshalling error", a field that does
     not unseal, no record, or a reply to another function than the one asked
)";

// A new command needs a branch in ParseArguments and a case in each of Exchange, FunctionOf and
// FormatReply.
enum class Command { Search, Startup, CheckUpdate };

// The parsed command line. `keywords` is filled and read for Search alone, and `version` counts
// for CheckUpdate alone; its initial 1.0 is what check-update sends when no argument is given.
struct Invocation {
    Command command = Command::Startup;
    bool json = false;
    std::u16string keywords;
    double version = 1.0;
};

// A command line that cannot be run. Run catches this type around ParseArguments, adds the --help
// hint and returns kExitUsage, so nothing has been sent when it is thrown.
class UsageError : public std::exception {
public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    // Owned here because the messages are built from temporaries; the pointer from what() stays
    // valid as long as the exception object.
    std::string message_;
};

// A reply that arrived but cannot be used. It is kept apart from other exceptions because Run
// turns it into kExitReplyUnreadable, while anything else that escapes reaches main and ends as
// kExitExchangeFailed.
class UnreadableReply : public std::exception {
public:
    explicit UnreadableReply(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Accepts the text only if all of it is one finite decimal number. With the fixed format "1.25"
// gives 1.25, while "1e5" stops at the 'e' and "1.0b" at the 'b', so `ptr != end` rejects both.
// "inf" does parse, which is why isfinite is tested too.
std::optional<double> ParseVersion(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Returns nothing when --help was asked for.
std::optional<Invocation> ParseArguments(const std::vector<std::string_view>& args) {
    Invocation inv;
    std::size_t i = 0;
    // Options are read from left to right up to the first argument without a leading '-'. "--json
    // search x" therefore sets json, whereas in "search --json x" the words are "--json x". An
    // unknown option placed before --help throws before --help is seen.
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            return std::nullopt;
        }
        if (args[i] == "--json") {
            inv.json = true;
            continue;
        }
        throw UsageError("unknown option '" + std::string(args[i]) + "'");
    }
    if (i == args.size()) {
        throw UsageError("no command given");
    }
    // The increment moves `i` past the command, so `rest` holds just its arguments and is empty
    // when the command came last.
    const std::string_view command = args[i++];
    const std::vector<std::string_view> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (command == "search") {
        inv.command = Command::Search;
        std::string words;
        for (std::size_t w = 0; w < rest.size(); ++w) {
            if (w > 0) {
                words += ' ';
            }
            words += rest[w];
        }
        // Tests the joined text, not the argument count, so both "search" alone and "search" with
        // one empty argument are refused.
        if (words.empty()) {
            throw UsageError("search needs a keyword text");
        }
        inv.keywords = Utf8ToUtf16(words);
    } else if (command == "startup") {
        inv.command = Command::Startup;
        if (!rest.empty()) {
            throw UsageError("startup takes no arguments");
        }
    } else if (command == "check-update") {
        inv.command = Command::CheckUpdate;
        if (rest.size() > 1) {
            throw UsageError("check-update takes at most one argument, the version");
        }
        if (rest.size() == 1) {
            const auto version = ParseVersion(rest[0]);
            if (!version) {
                throw UsageError("'" + std::string(rest[0]) + "' is not a version number such as 1.0");
            }
            inv.version = *version;
        }
    } else {
        throw UsageError("unknown command '" + std::string(command) + "'");
    }
    return inv;
}

// Holds the one result of the request thread; the thread waits in RestResult until it is stored.
class ResultWaiter final : public IRestReceiver {
public:
    // Runs on the request thread. It must be called at most once, since a second set_value on the
    // same promise throws.
    void RestResult(std::unique_ptr<TThreadMessageData> data) override {
        promise_.set_value(std::move(data));
    }
    // Blocks until RestResult has stored the record, then hands it over. Call it once: get()
    // leaves the future without a state.
    std::unique_ptr<TThreadMessageData> Wait() { return future_.get(); }

private:
    // Must stay declared before `future_`, whose initialiser calls get_future() on it; members are
    // initialised in declaration order.
    std::promise<std::unique_ptr<TThreadMessageData>> promise_;
    std::future<std::unique_ptr<TThreadMessageData>> future_ = promise_.get_future();
};

// The name a reply must carry to count as the answer to `command`. It has to agree with the name
// Exchange passes to SetRequest, or OpenEnvelope refuses every reply to that command.
std::u16string_view FunctionOf(Command command) {
    switch (command) {
    case Command::Search:
        return kFnSearch;
    case Command::CheckUpdate:
        return kFnCheckUpdate;
    case Command::Startup:
        break;
    }
    // Reached for Startup. Without a default label in the switch, a compiler can warn about an
    // enumerator that has no case.
    return kFnClientIni;
}

// Sends the one request on a detached thread and blocks until its record arrives, whether reply or
// failure. Errors before the thread runs, such as one while writing the request's JSON text, leave
// as exceptions instead.
std::unique_ptr<TThreadMessageData> Exchange(const Invocation& inv, const Settings& settings) {
    // Shared because the request thread holds only a weak_ptr: this reference keeps the receiver
    // alive until Wait returns. The thread locks its own reference while delivering, so the
    // promise also survives if this function returns before set_value has finished.
    auto waiter = std::make_shared<ResultWaiter>();
    auto thread = std::make_unique<TRestThread>(settings);
    thread->SetMainHandle(waiter);
    switch (inv.command) {
    case Command::Search: {
        auto request = std::make_unique<TNyxQarnDesktopSearchRequest>();
        request->SearchString = inv.keywords;
        thread->SetRequest(kFnSearch, std::move(request));
        break;
    }
    case Command::Startup:
        thread->SetRequest(kFnClientIni, std::make_unique<TNyxQarnDesktopClientIniRequest>());
        break;
    case Command::CheckUpdate: {
        auto request = std::make_unique<TNyxQarnDesktopCheckUpdateRequest>();
        request->NowVersion = inv.version;
        thread->SetRequest(kFnCheckUpdate, std::move(request));
        break;
    }
    }
    // The receiver and request must be set by now, as ownership goes to the detached thread and
    // `thread` is null afterwards. Wait has no limit of its own; the thread bounds the connection
    // attempt by kConnectTimeoutMs and then the answer by the reply limit from the settings.
    TRestThread::Resume(std::move(thread));
    return waiter->Wait();
}

// Opens the envelope and returns the business reply's JSON text, checked to answer `function`.
std::u16string OpenEnvelope(const std::u16string& replyText, std::u16string_view function,
                            const std::u16string& passphrase) {
    OpenedEnvelope reply;
    try {
        // Whatever goes wrong in here is rethrown as UnreadableReply, so that it ends in exit
        // status 3. The two specific handlers must precede the std::exception one, which would
        // otherwise be able to take their cases and blur the message.
        reply = OpenReplyEnvelope(replyText, passphrase);
    } catch (const EMarshallingError& e) {
        throw UnreadableReply(std::string("the reply is not a service envelope: ") + e.what());
    } catch (const ENoRecordError&) {
        throw UnreadableReply("the reply holds no envelope");
    } catch (const std::exception& e) {
        throw UnreadableReply(std::string("the reply could not be unsealed: ") + e.what());
    }
    // An envelope that opens correctly may still answer another function; its body would then be
    // read as the wrong record type.
    if (reply.functionName != function) {
        throw UnreadableReply("the reply answers \"" + Utf16ToUtf8(reply.functionName) + "\", not \"" +
                              Utf16ToUtf8(function) + "\"");
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(reply.body);
}

// Turns the body into a `Reply` record, with both ways of not getting one, a marshalling error and
// an empty optional, reported as UnreadableReply. The caller names the type, which must fit the
// command.
template <class Reply> Reply ReadReply(const std::u16string& body) {
    std::optional<Reply> reply;
    try {
        reply = FromJsonText<Reply>(body);
    } catch (const EMarshallingError& e) {
        throw UnreadableReply(std::string("the reply body could not be read: ") + e.what());
    }
    if (!reply) {
        throw UnreadableReply("the reply body holds no record");
    }
    return std::move(*reply);
}

// A field the service sent, as the terminal may show it (see TerminalText); a link (`isLink`) keeps its
// direction controls, so that a script that reads it gets the link, and only its control characters (which
// no link holds) are escaped.
std::string Shown(std::u16string_view field, bool isLink = false) {
    const std::string utf8 = Utf16ToUtf8(field);
    return isLink ? EscapeControls(utf8) : TerminalText(utf8);
}

// The business reply's JSON text with DEL, the C1 controls and the direction controls written as JSON
// escapes: the same JSON value, and nothing in it that a terminal acts on. (The reply has been read, so it
// holds no other control character but white space between tokens.)
std::string JsonForTerminal(std::u16string_view body) {
    std::u16string out;
    out.reserve(body.size());
    for (const char16_t unit : body) {
        // One UTF-16 unit at a time is enough: the direction controls all lie below U+10000, so
        // surrogate halves pass through unchanged and pairs stay whole.
        if ((unit >= 0x7F && unit <= 0x9F) || IsDirectionControl(unit)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            out.append(escape, escape + 6);
        } else {
            out += unit;
        }
    }
    return Utf16ToUtf8(out);
}

// A failure text for stderr: its line ends ("\n" or "\r\n") kept, everything else as TerminalText shows it.
std::string FailureText(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        // For "Socket Error # 10061\r\nConnection refused." the '\n' is at index 21, so `line` is
        // the first 21 characters. Its trailing '\r' moves into `lineEnd`, and the next round
        // finds no '\n' and takes the rest with an empty line end.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        std::string_view lineEnd = end == std::string_view::npos ? "" : "\n";
        // A '\r' counts as part of a line end only when a '\n' follows; one at the very end of the
        // text stays in the line and goes through TerminalText.
        if (!line.empty() && line.back() == '\r' && !lineEnd.empty()) {
            line.remove_suffix(1);
            lineEnd = "\r\n";
        }
        out += TerminalText(line);
        out += lineEnd;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

// Joins the fields with tabs and ends the line. It escapes nothing itself, so text from the
// service has to go through Shown first.
std::string Line(std::initializer_list<std::string> fields) {
    std::string out;
    bool first = true;
    for (const auto& field : fields) {
        if (!first) {
            out += '\t';
        }
        first = false;
        out += field;
    }
    out += '\n';
    return out;
}

// The text to print for a reply, in the command's form.
std::string FormatReply(const Invocation& inv, const std::u16string& body) {
    std::string out;
    switch (inv.command) {
    case Command::Search: {
        const auto reply = ReadReply<TNyxQarnDesktopSearchResponse>(body);
        for (const SearchHit& hit : reply.SearchResult) {
            // An entry of the result list may be null; it is skipped and prints no line.
            if (hit) {
                out += Line({Shown(hit->SubTitle), Shown(hit->Size), Shown(hit->ED2K, true)});
            }
        }
        break;
    }
    case Command::Startup: {
        const auto reply = ReadReply<TNyxQarnDesktopClientIniResponse>(body);
        for (const auto& word : reply.Hotwords) {
            out += Line({"hotword", Shown(word)});
        }
        for (const auto& word : reply.AVList) {
            out += Line({"av", Shown(word)});
        }
        for (const auto& word : reply.MovieList) {
            out += Line({"movie", Shown(word)});
        }
        break;
    }
    case Command::CheckUpdate: {
        const auto reply = ReadReply<TNyxQarnDesktopCheckUpdateResponse>(body);
        out += reply.NeedUpdate ? "NeedUpdate=true\n" : "NeedUpdate=false\n";
        out += "DownloadURL=" + Shown(reply.DownloadURL, true) + "\n";
        break;
    }
    }
    // Tested only after the switch, so that the body has been read as the command's record even
    // for --json. A body that cannot be read thus ends in exit status 3 instead of being printed,
    // and JsonForTerminal can rely on having valid JSON.
    if (inv.json) {
        return JsonForTerminal(body) + "\n";
    }
    return out;
}

// Parses, loads the settings, makes the exchange and prints, returning the exit status for each
// outcome. Exceptions other than UsageError and UnreadableReply pass through to main.
int Run(const std::vector<std::string_view>& args) {
    std::optional<Invocation> inv;
    try {
        inv = ParseArguments(args);
    } catch (const UsageError& e) {
        std::cerr << "qarn-cli: " << e.what() << "\nTry 'qarn-cli --help'.\n";
        return kExitUsage;
    }
    if (!inv) {
        std::cout << kUsage;
        return kExitOk;
    }

    std::vector<std::string> problems;
    // Problems with settings are only reported, one line each; the exchange goes ahead with the
    // values Load settled on.
    const Settings settings = Settings::Load(problems);
    for (const std::string& problem : problems)
        std::cerr << "qarn-cli: " << problem << '\n';
    const auto result = Exchange(*inv, settings);
    // For any kind but kResultReply, S holds a failure text rather than a reply body, so it must
    // not reach OpenEnvelope. It is printed without the "qarn-cli: " prefix, with its own line
    // ends kept.
    if (!result || result->I != kResultReply) {
        std::cerr << (result ? FailureText(Utf16ToUtf8(result->S)) : std::string("no result")) << '\n';
        return kExitExchangeFailed;
    }
    try {
        const std::u16string body = OpenEnvelope(result->S, FunctionOf(inv->command), settings.passphrase);
        // FormatReply finishes before anything is written, so an unreadable reply leaves stdout
        // empty.
        std::cout << FormatReply(*inv, body) << std::flush;
    } catch (const UnreadableReply& e) {
        // The message can quote the function name the service sent, hence TerminalText.
        std::cerr << "qarn-cli: " << TerminalText(e.what()) << '\n';
        return kExitReplyUnreadable;
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // The views point into argv, which lasts as long as the process, so nothing needs copying.
        return Run(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        // Takes what Run does not handle, for example a request thread that could not be started,
        // and reports it with the status of a failed exchange.
        std::cerr << "qarn-cli: " << e.what() << '\n';
        return kExitExchangeFailed;
    }
}
