// qarn-cli against loopback servers that misbehave on purpose: replies far over the size limit, a reply
// that drips, a server that never answers, bytes that are not HTTP, envelopes with huge or deeply nested
// content and a search reply with a million hits. Each case checks the exit status, the message and that
// the client neither crashed, hung past its limits nor held more memory than the case allows; the line
// "[hostile] ..." of each case gives the measured figures.

#include "../support/ScriptedServer.h"
#include "../support/Subprocess.h"
#include "../support/TempDir.h"
#include "../support/UserDirs.h"

#include "DefineUnit.h"
#include "Envelope.h"
#include "Errors.h"
#include "Marshal.h"
#include "TextConv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <random>

namespace {

using namespace qarn;
using namespace qarn::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The programs started here read the settings file of this home, never the user's.
const test::PrivateUserDirs kUserDirs;

constexpr char16_t kPassphrase[] = u"hostile loopback pass phrase";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

std::string HttpOk(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string SealedReply(std::u16string_view function, std::u16string_view json) {
    return SealReplyEnvelope(function, json, kPassphrase);
}

std::string RandomBase64(std::size_t length, unsigned seed) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 gen(seed);
    std::string text(length, 'A');
    for (char& c : text) {
        c = alphabet[gen() % 64];
    }
    return text;
}

// Streams `total` bytes of body after `head`, in 1 MiB blocks, until done or the client hangs up.
std::function<void(Connection&)> Stream(std::string head, std::size_t total, bool chunked) {
    return [head = std::move(head), total, chunked](Connection& c) {
        if (!c.Send(head)) {
            return;
        }
        const std::string block(std::size_t{1} << 20, 'A');
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", block.size());
        for (std::size_t sent = 0; sent < total; sent += block.size()) {
            if (chunked && !c.Send(size)) {
                return;
            }
            if (!c.Send(block) || (chunked && !c.Send("\r\n"))) {
                return;
            }
        }
        if (chunked) {
            c.Send("0\r\n\r\n");
        }
    };
}

struct Case {
    const char* name;
    const char* command; // qarn-cli command: search / startup / check-update
    std::function<void(Connection&)> script;
    int replyTimeoutMs;
    int exitCode;
    const char* message;            // a part of stderr that must be there; empty: any text, but some
    long peakLimitMb;               // the child's peak resident memory must stay below this
    std::chrono::seconds hangLimit; // killed (and failed) if it runs longer
};

class CliAgainstHostileServer : public ::testing::TestWithParam<Case> {};

std::string CliPath() {
    return QARN_CLI_PATH;
}

MeasuredRun RunCli(const ScriptedServer& server, const TempDir& dir, const Case& c) {
    std::vector<std::string> argv = {CliPath(), c.command};
    if (std::string_view(c.command) == "search") {
        argv.push_back("sintel");
    }
    const auto run =
        RunMeasured(argv,
                    {"QARN_SERVICE_HOST=" + server.HostPort(), "QARN_PASSPHRASE=" + Utf16ToUtf8(kPassphrase),
                     "QARN_REPLY_TIMEOUT_MS=" + std::to_string(c.replyTimeoutMs)},
                    dir.Path(), "cli", c.hangLimit);
    std::cout << "[hostile] " << c.name << ": exit " << run.exitCode << ", signal " << run.signal << ", "
              << run.elapsed.count() << " ms, peak " << run.peakRssKb / 1024 << " MB, stderr \""
              << run.err.substr(0, 160) << "\"" << std::endl;
    return run;
}

TEST_P(CliAgainstHostileServer, EndsWithTheRightStatusWithinLimits) {
    const Case& c = GetParam();
    TempDir dir;
    ScriptedServer server(c.script);
    const MeasuredRun run = RunCli(server, dir, c);
    server.Stop();
    EXPECT_FALSE(run.timedOut) << "still running after " << c.hangLimit.count() << " s";
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_NE(run.err, "");
    EXPECT_EQ(run.Out(), "") << "a failed exchange printed something on stdout";
    // AddressSanitizer keeps freed blocks in quarantine and adds its shadow, so it gets a looser bound.
    const long limitKb = c.peakLimitMb * 1024 * (kAsan ? 3 : 1);
    EXPECT_LT(run.peakRssKb, limitKb);
}

const Case kCases[] = {
    {"200 MB reply with its length declared", "startup",
     Stream("HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n", std::size_t{200} << 20, false), 30000, 2,
     "Reply too large (over 64 MiB).", 200, 120s},
    {"200 MB reply in chunks", "startup",
     Stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::size_t{200} << 20, true), 30000, 2,
     "Reply too large (over 64 MiB).", 200, 120s},
    {"reply dripping one byte per second", "startup",
     [](Connection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) {
             return;
         }
         for (int i = 0; i < 60; ++i) {
             if (!c.Send("{")) {
                 return;
             }
             if (c.WaitPeerClosed(1s)) {
                 return;
             }
         }
     },
     2000, 2, "Read timed out.", 64, 30s},
    {"server that accepts and never answers", "search", [](Connection& c) { c.WaitPeerClosed(60s); }, 1000, 2,
     "Read timed out.", 64, 30s},
    {"bytes that are not HTTP", "startup",
     [](Connection& c) {
         std::mt19937 gen(7);
         std::string noise(4096, '\0');
         for (char& b : noise) {
             b = static_cast<char>(gen());
         }
         c.Send("\x16\x03\x01" + noise);
     },
     5000, 2, "", 64, 30s},
    {"a line that is not a status line", "startup",
     [](Connection& c) { c.Send("SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, 5000, 2, "", 64, 30s},
    {"envelope with 10 MB Base64 fields that do not unseal", "search",
     [](Connection& c) {
         c.Send(HttpOk("{\"FunctionName\":\"" + RandomBase64(10 << 20, 1) + "\",\"BodyString\":\"" +
                       RandomBase64(10 << 20, 2) + "\"}"));
     },
     30000, 3, "the reply could not be unsealed", 400, 60s},
    {"envelope nested 100,000 levels deep", "startup",
     [](Connection& c) { c.Send(HttpOk(std::string(100000, '[') + std::string(100000, ']'))); }, 30000, 3,
     "qarn-cli: ", 64, 60s},
    {"envelope member nested 100,000 levels deep, never closed", "startup",
     [](Connection& c) {
         std::string deep = "{\"FunctionName\":";
         for (int i = 0; i < 100000; ++i) {
             deep += "{\"a\":";
         }
         c.Send(HttpOk(deep));
     },
     30000, 3, "the reply holds no envelope", 64, 60s},
    {"sealed reply body nested 100,000 levels deep", "search",
     [](Connection& c) {
         std::u16string deep = u"{\"SearchResult\":";
         for (int i = 0; i < 100000; ++i) {
             deep += u"[";
         }
         c.Send(HttpOk(SealedReply(kFnSearch, deep)));
     },
     30000, 3, "the reply body holds no record", 128, 60s},
};

INSTANTIATE_TEST_SUITE_P(Hostile, CliAgainstHostileServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// A garbage answer is reported as a failed exchange, never as a reply (exit 0) or an unreadable one that
// might hint the service spoke: the message is one of the request thread's failure texts or a status line.
TEST(CliAgainstHostileServer, GarbageIsReportedAsAFailedExchange) {
    TempDir dir;
    ScriptedServer server([](Connection& c) { c.Send("garbage garbage garbage\r\n\r\n{}"); });
    const Case c{"garbage status line", "startup", nullptr, 5000, 2, "", 64, 30s};
    const MeasuredRun run = RunCli(server, dir, c);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(run.Out(), "");
}

// A valid envelope whose body field alone is about 10 MB: it is read and printed in full.
TEST(CliAgainstHostileServer, TenMegabyteSealedFieldIsReadInFull) {
    TempDir dir;
    const std::u16string subtitle(std::size_t{3} << 20, u'x'); // sealed, about 10.7 MB of Base64
    TNyxQarnDesktopSearchResponse reply;
    auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
    hit->SubTitle = subtitle;
    hit->Size = u"1.0 KB";
    hit->ED2K = u"ed2k://|file|x|1024|0123456789ABCDEF0123456789ABCDEF|/";
    reply.SearchResult.push_back(hit);
    const std::string body = SealedReply(kFnSearch, ToJsonText(reply));
    ASSERT_GT(body.size(), std::size_t{10} << 20);
    ScriptedServer server([&body](Connection& c) { c.Send(HttpOk(body)); });
    const Case c{"10 MB sealed body", "search", nullptr, 30000, 0, "", 400, 60s};
    const MeasuredRun run = RunCli(server, dir, c);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.Out(), Utf16ToUtf8(subtitle) + "\t1.0 KB\t" + Utf16ToUtf8(hit->ED2K) + "\n");
    EXPECT_LT(run.peakRssKb, 400L * 1024 * (kAsan ? 3 : 1));
    EXPECT_GT(run.peakRssKb, 0) << "no peak memory measured";
}

// A search reply with a million hits, small enough (about 46 MB sealed) to pass the reply limit.
TEST(CliAgainstHostileServer, MillionHitsArePrintedOnePerLine) {
    TempDir dir;
    constexpr int kHits = 1'000'000;
    std::u16string json =
        u"{\"Result\":0,\"ResultMessage\":\"\",\"SearchString\":\"sintel\",\"SearchResult\":[";
    json.reserve(json.size() + kHits * 14 + 4);
    for (int i = 0; i < kHits; ++i) {
        json += i == 0 ? u"{\"Size\":\"1\"}" : u",{\"Size\":\"1\"}";
    }
    json += u"]}";
    const std::string body = SealedReply(kFnSearch, json);
    ASSERT_LT(body.size(), std::size_t{64} << 20);
    ScriptedServer server([&body](Connection& c) { c.Send(HttpOk(body)); });
    const Case c{"1,000,000 hits", "search", nullptr, 60000, 0, "", 0, 180s};
    const MeasuredRun run = RunCli(server, dir, c);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string out = run.Out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kHits);
    EXPECT_EQ(out.substr(0, 8), "\t1\t\n\t1\t\n");
    // A hit costs about 300 bytes once read (six strings, a shared block); a gigabyte would mean copies.
    EXPECT_GT(run.peakRssKb, 0) << "no peak memory measured";
    EXPECT_LT(run.peakRssKb, 1024L * 1024 * (kAsan ? 3 : 1));
    std::cout << "[hostile] 1,000,000 hits: reply " << body.size() / (1 << 20) << " MB sealed" << std::endl;
}

// The reader itself, in this process, on 100,000 levels of nesting for every record it reads: no stack
// overflow, and the outcome is "no record" or "Marshalling error", never a record.
TEST(RecordReaderAgainstDeepNesting, NoRecordOrMarshallingError) {
    const std::string opened = std::string(100000, '[');
    const std::string closed = opened + std::string(100000, ']');
    std::string inMember = "{\"Hotwords\":";
    for (int i = 0; i < 100000; ++i) {
        inMember += "{\"a\":[";
    }
    const auto outcome = [](auto read) {
        try {
            return read() ? std::string("record") : std::string("no record");
        } catch (const EMarshallingError& e) {
            return std::string(e.what());
        }
    };
    for (const std::string* text : std::initializer_list<const std::string*>{&opened, &closed, &inMember}) {
        SCOPED_TRACE(text->substr(0, 20));
        EXPECT_NE(outcome([&] { return FromJsonText<TRequestObject>(*text).has_value(); }), "record");
        EXPECT_NE(outcome([&] { return FromJsonText<TResponseObject>(WidenBytes(*text)).has_value(); }),
                  "record");
        EXPECT_NE(outcome([&] { return FromJsonText<TNyxQarnDesktopClientIniResponse>(*text).has_value(); }),
                  "record");
        EXPECT_NE(outcome([&] { return FromJsonText<TNyxQarnDesktopSearchResponse>(*text).has_value(); }),
                  "record");
        EXPECT_NE(
            outcome([&] { return FromJsonText<TNyxQarnDesktopCheckUpdateResponse>(*text).has_value(); }),
            "record");
    }
}

} // namespace
