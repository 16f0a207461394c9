// The qarn-service binary on an ephemeral loopback port, driven over HTTP like a client would.

#include "DefineUnit.h"
#include "PgTestSupport.h"
#include "PlayUrl.h"
#include "PrometheusSupport.h"
#include "ServiceTestSupport.h"
#include "WebPages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <regex>
#include <thread>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadReply;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The same phrase as in kPassEnv, here in UTF-16 for sealing and opening envelopes. The two must
// change together, and with them the check that "process-test-phrase" stays out of the log.
constexpr char16_t kPass[] = u"process-test-phrase-42";
constexpr char kPassEnv[] = "QARN_PASSPHRASE=process-test-phrase-42";
constexpr char kIniBody[] = "{\"NeedAccessToken\":false,\"AccessToken\":\"\"}";

// One service per catalog kind for the whole suite, started by the first test of that kind: the sample
// catalog and a configuration modelled on the sample one.
class ServiceProcessTest : public ::testing::TestWithParam<test::CatalogKind> {
protected:
    // Plain pointers, owned by the suite: null until the first test of the kind starts its
    // service, and freed in TearDownTestSuite.
    struct Running {
        TempDir* dir = nullptr;
        ChildProcess* service = nullptr;
        int port = 0;
    };

    // Tests of the two kinds take turns within one suite, so both services stay up side by side
    // and port_ is set again before each test.
    void SetUp() override {
        if (GetParam() == test::CatalogKind::Postgres && !test::PgServerUri()) {
            GTEST_SKIP() << "no PostgreSQL server: run this program under pg_virtualenv";
        }
        // The kind's numeric value is the index, so the values in use must stay within the two
        // elements of running_.
        Running& running = running_[static_cast<int>(GetParam())];
        if (running.service == nullptr) {
            Start(GetParam(), running);
            // A failed ASSERT in Start leaves only Start, so the failure has to be looked for here
            // to stop the test as well.
            ASSERT_FALSE(HasFatalFailure());
        }
        port_ = running.port;
    }

    // Returns void because the ASSERT macros need that. The order matters: the import fills the
    // catalog, then the configuration is written, and only then does the service start on both.
    static void Start(test::CatalogKind kind, Running& running) {
        running.dir = new TempDir();
        const TempDir& dir = *running.dir;
        const std::string db = test::NewCatalog(kind, dir, "service");
        ChildProcess import(
            {QARN_SERVICE_BIN, "import", "--db", db, std::string(QARN_DATA_DIR) + "/sample-links.txt"}, {},
            dir / "import.err");
        const std::string summary = import.ReadAll();
        ASSERT_EQ(import.Wait(), 0) << import.Stderr();
        // The whole line is compared, so a change to the sample links needs new counts here; the
        // metrics test expects the same 415 files.
        ASSERT_EQ(summary,
                  "links: 415 read, 415 added, 0 duplicates, 0 malformed, 0 server links, 0 taken down\n");

        std::string config = test::ReadFile(std::string(QARN_DATA_DIR) + "/qarn-service.conf");
        // The dot does not match a line break, so only the rest of the pages_dir line is replaced
        // and the settings after it stay.
        config = std::regex_replace(config, std::regex("pages_dir = .*"),
                                    std::string("pages_dir = ") + QARN_DATA_DIR);
        // The leading line break keeps this setting on a line of its own even if the file does not
        // end with one. The update test depends on the 1.2.
        config += "\nlatest_version = 1.2\n";
        test::WriteFile(dir / "service.conf", config);

        // Port 0 lets the system choose a free port, so runs do not collide. The phrase goes in
        // through the environment and not the command line.
        running.service =
            new ChildProcess({QARN_SERVICE_BIN, "serve", "--config", (dir / "service.conf").string(), "--db",
                              db, "--listen", "127.0.0.1:0"},
                             {kPassEnv}, dir / "serve.err");
        const std::string line = running.service->ReadLine(10s);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << line;
        running.port = std::stoi(m[1]);
        ASSERT_GT(running.port, 0);
        // The listening line comes first and "ready" after it; no test sends a request before both
        // have been read.
        ASSERT_EQ(running.service->ReadLine(10s), "ready") << running.service->Stderr();
    }

    // The service goes before the directory, since it still has files open or in use there. A kind
    // that never started has null pointers, and deleting those does nothing.
    static void TearDownTestSuite() {
        for (Running& running : running_) {
            delete running.service;
            delete running.dir;
            running = {};
        }
    }

    // Each call makes its own client and connection and only reads port_, which lets the threads
    // of SilentClientsDoNotStallOthers call it at the same time.
    static httplib::Result Post(const std::string& body, const std::string& path = "/api/REST") {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        return client.Post(path.c_str(), body, "application/json");
    }

    // Throws instead of using ASSERT, because it returns a value and also runs on threads that
    // count failures themselves. No answer at all and a status other than 200 are treated alike.
    template <typename R> static R Call(std::u16string_view function, std::u16string_view json) {
        const auto res = Post(SealRequestEnvelope(function, json, kPass));
        if (!res || res->status != 200) {
            throw std::runtime_error("exchange failed");
        }
        return ReadReply<R>(res->body, kPass, function);
    }

    static TNyxQarnDesktopSearchResponse Search(const std::u16string& keywords) {
        TNyxQarnDesktopSearchRequest request;
        request.SearchString = keywords;
        return Call<TNyxQarnDesktopSearchResponse>(kFnSearch, ToJsonText(request));
    }

    // One raw exchange over a fresh connection: the bytes as given, the answer until the server closes.
    static std::string RawExchange(const std::string& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // An empty answer fails the caller's check of the status line, so a refused connection
            // is not mistaken for a reply.
            return {};
        }
        // Without a limit on the wait, a server that keeps the connection open would hang the
        // test; with it, recv gives up after ten seconds without data.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string answer;
        char chunk[4096];
        ssize_t n = 0;
        // Zero means the server has closed, a negative value an error or the time limit; both end
        // the loop with what has arrived. Requests should therefore ask for the connection to be
        // closed, or each one waits out the limit.
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    }

    static Running running_[2];
    static int port_; // the service of the running test's kind
};

ServiceProcessTest::Running ServiceProcessTest::running_[2];
int ServiceProcessTest::port_ = 0;

TEST_P(ServiceProcessTest, StartUpDataAndEveryOfferedKeywordFindSomething) {
    const auto ini = Call<TNyxQarnDesktopClientIniResponse>(kFnClientIni, u"{\"NeedAccessToken\":false}");
    EXPECT_EQ(ini.Result, 0);
    EXPECT_EQ(ini.Hotwords.size(), 8U);
    EXPECT_FALSE(ini.AVList.empty());
    EXPECT_FALSE(ini.MovieList.empty());
    std::vector<std::u16string> offered = ini.Hotwords;
    offered.insert(offered.end(), ini.AVList.begin(), ini.AVList.end());
    offered.insert(offered.end(), ini.MovieList.begin(), ini.MovieList.end());
    // Hot words and both lists are tried together, since a keyword the service itself offers must
    // not lead to an empty result.
    for (const auto& word : offered) {
        SCOPED_TRACE(Utf16ToUtf8(word));
        const auto reply = Search(word);
        EXPECT_EQ(reply.Result, 0);
        EXPECT_EQ(reply.SearchString, word);
        EXPECT_FALSE(reply.SearchResult.empty());
    }
}

TEST_P(ServiceProcessTest, SearchesTheSampleCatalog) {
    const auto chinese = Search(u"好看的电影720P");
    ASSERT_FALSE(chinese.SearchResult.empty());
    for (const auto& hit : chinese.SearchResult) {
        EXPECT_THAT(Utf16ToUtf8(hit->Title), HasSubstr("好看的电影720P"));
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(hit->ED2K.rfind(u"ed2k://|file|", 0), 0U);
        EXPECT_FALSE(hit->Size.empty());
    }
    // The words are given in mixed case and must all be in each title, whatever their case there.
    const auto both = Search(u"SINTEL 1080p mkv");
    ASSERT_FALSE(both.SearchResult.empty());
    for (const auto& hit : both.SearchResult) {
        std::string title = Utf16ToUtf8(hit->Title);
        // The lambda takes an unsigned char because the titles are UTF-8: bytes above 127 may be
        // negative as plain char, which tolower does not allow.
        std::transform(title.begin(), title.end(), title.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        EXPECT_THAT(title, HasSubstr("sintel"));
        EXPECT_THAT(title, HasSubstr("1080p"));
        EXPECT_THAT(title, HasSubstr("mkv"));
    }
    // Each word finds files when searched alone, so an empty result shows that the words are
    // joined by "and", not "or".
    EXPECT_TRUE(Search(u"sintel debian").SearchResult.empty());
}

TEST_P(ServiceProcessTest, CheckUpdateComparesWithTheConfiguredVersion) {
    // Start configured version 1.2, so a client at 1 is told to update, and the one at 1.2 below,
    // being equal, is not.
    const auto old = Call<TNyxQarnDesktopCheckUpdateResponse>(
        kFnCheckUpdate, u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":1}");
    EXPECT_TRUE(old.NeedUpdate);
    // The address does not follow the port the service was given at start-up.
    EXPECT_EQ(old.DownloadURL, u"http://127.0.0.1:8080/download");
    const auto current = Call<TNyxQarnDesktopCheckUpdateResponse>(
        kFnCheckUpdate, u"{\"NeedAccessToken\":false,\"AccessToken\":\"\",\"NowVersion\":1.2}");
    EXPECT_FALSE(current.NeedUpdate);
}

TEST_P(ServiceProcessTest, BadRequestsAreRefusedAndLoggedWithoutTheirBodies) {
    httplib::Client client("127.0.0.1", port_);
    auto get = client.Get("/api/REST");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
    auto put = client.Put("/api/REST", "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    // Paths are case-sensitive: /api/rest is not the API's address, so the answer is 404 where a
    // wrong method on /api/REST gives 405.
    auto elsewhere = Post("{}", "/api/rest");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);
    auto missing = client.Get("/no-such-page");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    auto garbage = Post("marker-of-a-private-body");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 400);
    EXPECT_THAT(garbage->body, Not(HasSubstr("marker")));

    // This envelope is well formed but sealed with another phrase. The client sees the same 400 as
    // for garbage, and only the log tells the two apart.
    auto otherPhrase = Post(SealRequestEnvelope(kFnClientIni, u"{}", u"not the service phrase"));
    ASSERT_TRUE(otherPhrase);
    EXPECT_EQ(otherPhrase->status, 400);

    // 1 << 20 is 1048576 bytes of spaces, and the marker takes the body past that. The answer is
    // 413 and not the 400 of an unreadable envelope, so size is judged before content.
    auto huge = Post(std::string(std::size_t{1} << 20, ' ') + "marker-of-a-huge-body");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);

    // The envelope opens, so the HTTP status is 200. The error travels inside the sealed reply, as
    // a Result other than 0 with a message, under the function name that was asked for.
    auto unknown = Post(SealRequestEnvelope(u"Nyx.Qarn.Desktop.Unknown", u"{}", kPass));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 200);
    const auto opened = OpenReplyEnvelope(unknown->body, kPass);
    EXPECT_EQ(opened.functionName, u"Nyx.Qarn.Desktop.Unknown");
    const auto reply = nlohmann::json::parse(Utf16ToUtf8(opened.body));
    EXPECT_NE(reply.at("Result").get<int>(), 0);
    EXPECT_FALSE(reply.at("ResultMessage").get<std::string>().empty());

    // The service is still there.
    EXPECT_EQ(Search(u"debian").Result, 0);

    // The refusal of the huge body is logged by its connection's thread once the answer has gone out, which
    // may come after the later requests' lines.
    const auto& service = running_[static_cast<int>(GetParam())].service;
    std::string log = service->Stderr();
    // Reads the log again every 20 ms until the line is there, for five seconds at most; if it
    // never comes, the check for 413 below fails.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         log.find("413 POST /api/REST") == std::string::npos && std::chrono::steady_clock::now() < until;
         log = service->Stderr()) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(log, HasSubstr("405 GET /api/REST"));
    EXPECT_THAT(log, HasSubstr("405 PUT /api/REST"));
    EXPECT_THAT(log, HasSubstr("404 POST /api/rest"));
    EXPECT_THAT(log, HasSubstr("404 GET /no-such-page"));
    EXPECT_THAT(log, HasSubstr("400 POST /api/REST from 127.0.0.1: body is not a request envelope"));
    EXPECT_THAT(log, HasSubstr("400 POST /api/REST from 127.0.0.1: envelope fields do not unseal"));
    EXPECT_THAT(log, HasSubstr("413 POST /api/REST"));
    EXPECT_THAT(log, HasSubstr("200 POST /api/REST from 127.0.0.1: unknown function"));
    // Both the garbage and the huge body carry the word "marker", so this one check covers the
    // two.
    EXPECT_THAT(log, Not(HasSubstr("marker")));
    EXPECT_THAT(log, Not(HasSubstr("process-test-phrase")));
    // One line per refusal.
    for (std::size_t start = 0, nl = 0; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The prefix is 14 characters long. Only lines closed by a line break are looked at, so
        // one still being written is passed over.
        EXPECT_EQ(log.compare(start, 14, "qarn-service: "), 0) << log.substr(start, nl - start);
    }
}

TEST_P(ServiceProcessTest, AnswersAnyClientsHeaderOrderAndFraming) {
    const std::string body = SealRequestEnvelope(
        kFnSearch, u"{\"SearchString\":\"debian netinst\",\"NeedAccessToken\":false,\"AccessToken\":\"\"}",
        kPass);
    const std::string length = std::to_string(body.size());
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    // Cuts the body into pieces of 100 bytes, each preceded by its size in hexadecimal as HTTP
    // requires: 250 bytes would go out as chunks 64, 64 and 32, then the closing 0.
    auto chunked = [&body] {
        std::string out;
        for (std::size_t i = 0; i < body.size(); i += 100) {
            const std::string part = body.substr(i, 100);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    // Three of the requests ask for the connection to be closed and the HTTP/1.0 one implies it,
    // which RawExchange needs in order to return promptly. The second counts its trailing line
    // break in Content-Length, hence size plus 2.
    const std::string requests[] = {
        // The desktop client's own header order.
        "POST /api/REST HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + length +
            "\r\nHost: " + host +
            "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
            "Accept-Encoding: identity\r\nUser-Agent: Fiddler\r\nConnection: close\r\n\r\n" +
            body,
        // Lower-case names in another order, no content type, a line break after the body.
        "POST /api/REST HTTP/1.1\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size() + 2) +
            "\r\nhost: " + host + "\r\n\r\n" + body + "\r\n",
        // HTTP/1.0 with a form content type.
        "POST /api/REST HTTP/1.0\r\nContent-Length: " + length +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body,
        // A chunked body.
        "POST /api/REST HTTP/1.1\r\nHost: " + host +
            "\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json; charset=utf-8\r\nConnection: "
            "close\r\n\r\n" +
            chunked(),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.substr(0, request.find("\r\n\r\n")));
        const std::string answer = RawExchange(request);
        ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
        const auto split = answer.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // All that follows the blank line is taken as the envelope, so the service must send its
        // reply unchunked.
        const auto reply =
            ReadReply<TNyxQarnDesktopSearchResponse>(answer.substr(split + 4), kPass, kFnSearch);
        EXPECT_EQ(reply.Result, 0) << Utf16ToUtf8(reply.ResultMessage);
        // The number comes from the sample links and is the same for both catalog kinds.
        EXPECT_EQ(reply.SearchResult.size(), 5U);
    }
}

TEST_P(ServiceProcessTest, SilentClientsDoNotStallOthers) {
    // Connections that send half a request and then nothing, beside ordinary traffic.
    std::vector<int> idle;
    // Each connection promises 1000 bytes and sends five, so the service is left waiting for the
    // rest of eight bodies.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string half = "POST /api/REST HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"Fun";
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        idle.push_back(fd);
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        // The index t is copied because the loop goes on changing it while the thread runs. The
        // counter can be shared by reference, as it outlives the threads joined below.
        clients.emplace_back([&ok, t] {
            for (int i = 0; i < 5; ++i) {
                // An exception leaving a thread would end the whole program. It is swallowed here,
                // and the failed exchange shows up as a missing count.
                try {
                    const auto reply = Search(t % 2 == 0 ? u"sintel" : u"电影");
                    if (reply.Result == 0 && !reply.SearchResult.empty()) {
                        ++ok;
                    }
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    // Closed only after the clients have finished, so that the half-sent requests are pending
    // during all their searches.
    for (const int fd : idle) {
        ::close(fd);
    }
    // Sixteen threads with five searches each make 80, and a single failed or empty one is enough
    // to miss it.
    EXPECT_EQ(ok.load(), 16 * 5);
}

TEST_P(ServiceProcessTest, ServesTheShoppingPageAndLocalPlaceholders) {
    httplib::Client client("127.0.0.1", port_);
    auto shop = client.Get("/taobao.htm");
    ASSERT_TRUE(shop);
    EXPECT_EQ(shop->status, 200);
    EXPECT_THAT(shop->get_header_value("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(shop->body, HasSubstr("<html"));
    // Nothing on it reaches outside the machine.
    EXPECT_THAT(shop->body, Not(::testing::ContainsRegex("(https?:)?//|src=|url\\(")));
    // Any one name under /download, here that of a zip file, gets a placeholder page and not a
    // file; a path one level deeper is answered with 404 below.
    for (const char* path : {"/guide", "/vip", "/download", "/download/eMule_1.2.0.zip"}) {
        SCOPED_TRACE(path);
        auto page = client.Get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_THAT(page->body, HasSubstr("<html"));
        EXPECT_THAT(page->body, Not(HasSubstr("ed2k")));
    }
    EXPECT_EQ(client.Get("/download/a/b")->status, 404);
}

// Every page the service makes, static ones included, is neither framed nor sniffed nor given a referrer;
// the placeholders run no script at all.
TEST_P(ServiceProcessTest, StaticPagesSendTheSecurityHeaders) {
    httplib::Client client("127.0.0.1", port_);
    for (const char* path : {"/taobao.htm", "/guide", "/vip", "/download", "/download/tool.zip", "/"}) {
        SCOPED_TRACE(path);
        auto page = client.Get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        // A header that is absent reads as an empty string, so these comparisons fail for a
        // missing header as well as for a wrong one.
        EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
        const std::string policy = page->get_header_value("Content-Security-Policy");
        EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
        EXPECT_THAT(policy, HasSubstr("base-uri 'none'"));
        // The shopping page and the start page are left out because the stricter policy is
        // expected of the placeholders only.
        if (std::string(path).rfind("/taobao", 0) != 0 && std::string(path) != "/") {
            EXPECT_THAT(policy, HasSubstr("default-src 'none'"));
            EXPECT_THAT(policy, Not(HasSubstr("script")));
        }
    }
}

// The web version (the pages themselves are tested in tests/service/test_web_pages.cpp and in a browser).
TEST_P(ServiceProcessTest, ServesTheWebVersion) {
    httplib::Client client("127.0.0.1", port_);
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    const std::string link = "ed2k://|file|Sintel.2010.1080p.mkv|1|0123456789ABCDEF0123456789ABCDEF|/";
    // The link in the fourth case has "0" where a file hash of 32 hexadecimal digits belongs, and
    // the fifth has no link at all. Both give 400, yet with the same content type and policy as
    // the good pages.
    for (const Case& c :
         {Case{"/", 200, "热门搜索词："}, Case{"/?q=Sintel", 200, "条结果"},
          Case{"/home.html?playurl=" + ClientUrlEncode(link), 200, "<h1>Sintel.2010.1080p.mkv</h1>"},
          Case{"/home.html?playurl=ed2k%3A%2F%2F%7Cfile%7Cx%7C1%7C0%7C%2F", 400, "链接无效"},
          Case{"/home.html", 400, "链接无效"}}) {
        SCOPED_TRACE(c.target);
        auto page = client.Get(c.target);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status);
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kWebContentSecurityPolicy);
        // The link comes from the address, and the service must show it on a page, never redirect
        // the browser to it.
        EXPECT_FALSE(page->has_header("Location"));
        EXPECT_THAT(page->body, HasSubstr(c.text));
    }
    auto css = client.Get("/web.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

// Each test runs once per kind; the PostgreSQL ones are skipped in SetUp when no server is there.
INSTANTIATE_TEST_SUITE_P(Catalogs, ServiceProcessTest,
                         ::testing::Values(test::CatalogKind::Embedded, test::CatalogKind::Postgres),
                         test::CatalogKindName);

TEST(ServiceLifecycleTest, StopsCleanlyOnTerminate) {
    TempDir dir;
    ChildProcess service(
        {QARN_SERVICE_BIN, "serve", "--db", (dir / "c.db").string(), "--listen", "127.0.0.1:0"}, {kPassEnv},
        dir / "serve.err");
    ASSERT_THAT(service.ReadLine(10s), ::testing::StartsWith("listening on 127.0.0.1:"));
    service.Signal(SIGTERM);
    const int status = service.Wait();
    // SIGTERM kills a process that does not handle it, and WIFEXITED is then false. The test thus
    // asks for a shutdown of the service's own making, with exit code 0.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(service.Stderr(), HasSubstr("stopped"));
}

TEST(ServiceLifecycleTest, PassPhraseComesFromTheEnvironmentThenTheConfiguration) {
    TempDir dir;
    test::WriteFile(dir / "service.conf", "passphrase = phrase-from-the-configuration\n");
    const struct {
        const char* env;
        const char16_t* accepted;
        const char16_t* refused;
    } cases[] = {
        // An empty variable counts as unset.
        {"QARN_PASSPHRASE=", u"phrase-from-the-configuration", u"phrase-from-the-environment"},
        {"QARN_PASSPHRASE=phrase-from-the-environment", u"phrase-from-the-environment",
         u"phrase-from-the-configuration"},
    };
    // Both passes use the same database and log file, so the first service is stopped and waited
    // for before the second starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        ChildProcess service({QARN_SERVICE_BIN, "serve", "--config", (dir / "service.conf").string(), "--db",
                              (dir / "c.db").string(), "--listen", "127.0.0.1:0"},
                             {c.env}, dir / "serve.err");
        const std::string line = service.ReadLine(10s);
        ASSERT_THAT(line, ::testing::StartsWith("listening on 127.0.0.1:"));
        // The port is what follows the last colon of the line.
        httplib::Client client("127.0.0.1", std::stoi(line.substr(line.rfind(':') + 1)));
        const std::u16string ini = u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}";
        auto good =
            client.Post("/api/REST", SealRequestEnvelope(kFnClientIni, ini, c.accepted), "application/json");
        ASSERT_TRUE(good);
        EXPECT_EQ(good->status, 200);
        // The reply has to open with the accepted phrase too, so the service seals with the same
        // one it unseals with.
        EXPECT_NO_THROW(ReadReply<TNyxQarnDesktopClientIniResponse>(good->body, c.accepted, kFnClientIni));
        auto bad =
            client.Post("/api/REST", SealRequestEnvelope(kFnClientIni, ini, c.refused), "application/json");
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400);
        service.Signal(SIGTERM);
        service.Wait();
        // "phrase-from" begins both phrases, so neither the one in use nor the refused one may
        // appear in the log.
        EXPECT_THAT(service.Stderr(), Not(HasSubstr("phrase-from")));
    }
}

TEST(ServiceLifecycleTest, RefusesBadCommandLinesAndConfigurations) {
    TempDir dir;
    test::WriteFile(dir / "bad.conf", "listen = 127.0.0.1:0\nmax_reslts = 5\n");
    const std::vector<std::vector<std::string>> lines = {
        {QARN_SERVICE_BIN},
        {QARN_SERVICE_BIN, "serve", "--listen"},
        {QARN_SERVICE_BIN, "serve", "--listen", "nowhere", "--db", (dir / "c.db").string()},
        {QARN_SERVICE_BIN, "serve", "--config", (dir / "bad.conf").string(), "--db", (dir / "c.db").string()},
        {QARN_SERVICE_BIN, "serve", "--config", (dir / "missing.conf").string()},
        {QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string()},
        {QARN_SERVICE_BIN, "frobnicate"},
    };
    for (const auto& args : lines) {
        // The first command line has only the program's name, so the sizes are checked before the
        // arguments are read.
        SCOPED_TRACE(args.size() > 1 ? args[1] + " " + (args.size() > 2 ? args[2] : "") : "(none)");
        ChildProcess child(args, {kPassEnv}, dir / "err.txt");
        const std::string out = child.ReadAll();
        const int status = child.Wait();
        // The program has to exit by itself with an error code; being killed by a signal does not
        // count as a refusal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_THAT(out, Not(HasSubstr("listening")));
        EXPECT_FALSE(child.Stderr().empty());
    }
    // The same bad configuration once more, this time for the message: it must give the file, the
    // line and the unknown key.
    ChildProcess bad(
        {QARN_SERVICE_BIN, "serve", "--config", (dir / "bad.conf").string(), "--db", (dir / "c.db").string()},
        {kPassEnv}, dir / "err.txt");
    bad.Wait();
    EXPECT_THAT(bad.Stderr(), HasSubstr("bad.conf:2: unknown key \"max_reslts\""));
}

// A port already served is refused: a second service must not quietly share it and take part of the
// first one's connections.
TEST(ServiceLifecycleTest, RefusesAPortAnotherServiceListensOn) {
    TempDir dir;
    ChildProcess first(
        {QARN_SERVICE_BIN, "serve", "--db", (dir / "a.db").string(), "--listen", "127.0.0.1:0"}, {kPassEnv},
        dir / "a.err");
    const std::string line = first.ReadLine(10s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << line;
    // The second service has a database of its own, so the port is the only thing the two can
    // clash over.
    ChildProcess second(
        {QARN_SERVICE_BIN, "serve", "--db", (dir / "b.db").string(), "--listen", "127.0.0.1:" + m[1].str()},
        {kPassEnv}, dir / "b.err");
    const std::string out = second.ReadAll();
    const int status = second.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_THAT(out, Not(HasSubstr("listening")));
    EXPECT_THAT(second.Stderr(), HasSubstr("cannot listen on 127.0.0.1:" + m[1].str()));
}

// A real Prometheus scrapes the service's /metrics, which is served on its own loopback address and not on
// the public port, and reads the searches answered back through its query API.
TEST(ServiceMetricsTest, PrometheusReadsTheSearchesAnswered) {
    TempDir dir;
    ChildProcess import({QARN_SERVICE_BIN, "import", "--db", (dir / "c.db").string(),
                         std::string(QARN_DATA_DIR) + "/sample-links.txt"},
                        {}, dir / "import.err");
    import.ReadAll();
    ASSERT_EQ(import.Wait(), 0);
    // The port is chosen beforehand because the command line, the expected log line, the client
    // and Prometheus must all name the same one.
    const int metricsPort = test::FreeLoopbackPort();
    ChildProcess service({QARN_SERVICE_BIN, "serve", "--db", (dir / "c.db").string(), "--listen",
                          "127.0.0.1:0", "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)},
                         {kPassEnv}, dir / "serve.err");
    const std::string line = service.ReadLine(10s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << line;
    const int port = std::stoi(m[1]);
    ASSERT_EQ(service.ReadLine(10s), "ready") << service.Stderr();
    EXPECT_THAT(service.Stderr(), HasSubstr("metrics on 127.0.0.1:" + std::to_string(metricsPort)));

    // The last search finds nothing but is still an answered one, so the counter is expected to be
    // 3 and not 2.
    for (const char16_t* words : {u"sintel", u"debian", u"nothing-like-this-anywhere"}) {
        test::SearchAt(port, words, kPass);
    }
    httplib::Client pub("127.0.0.1", port);
    EXPECT_EQ(pub.Get("/metrics")->status, 404);
    httplib::Client metrics("127.0.0.1", metricsPort);
    const auto page = metrics.Get("/metrics");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The page is checked directly first, so a wrong metric fails here and a later failure points
    // to the scraping.
    EXPECT_THAT(page->body, HasSubstr("qarn_searches_total{surface=\"client\",outcome=\"answered\"} 3"));
    EXPECT_THAT(page->body, HasSubstr("qarn_index_files 415"));
    EXPECT_THAT(page->body, HasSubstr("qarn_catalog_ready 1"));

    test::PrometheusRunner prometheus("127.0.0.1:" + std::to_string(metricsPort));
    const auto answered =
        prometheus.WaitForValue("qarn_searches_total{surface=\"client\",outcome=\"answered\"}", 3);
    // The scrape happens on Prometheus's own schedule, so the value is waited for; its log is
    // printed if 3 never comes.
    ASSERT_TRUE(answered) << prometheus.Log();
    EXPECT_EQ(*answered, 3);
    EXPECT_EQ(prometheus.WaitForValue("qarn_catalog_reachable", 1), 1);
}

} // namespace
} // namespace qarn
