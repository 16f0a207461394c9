// The web version in a real browser: the qarn-service binary on a catalog of its own and Debian's chromium,
// headless, both started by this program inside a network namespace of its own (only a loopback interface),
// so that neither can reach beyond the machine. One browser for the whole program; each test opens tabs.

#include "../support/Chromium.h"
#include "../support/Subprocess.h"
#include "../support/TempDir.h"

#include "Ed2kLink.h"
#include "PlayUrl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

namespace qarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::HeadlessChromium;
using test::TempDir;
using ::testing::HasSubstr;

// Pads n to 32 upper-case hex digits, the length of an ed2k hash; the 33rd byte of the buffer
// holds the terminating null. HashFor(10) ends in 0A and HashFor(100) in 64. Callers pass 1 to 3,
// 10 and up for the markup names, and 100 to 174 for the Spring parts, so no two links in the
// catalog share a hash.
std::string HashFor(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032X", n);
    return text;
}

// The size is 700 * 1024 * 1024 bytes, so the results page must show exactly 700.0 MB.
const Ed2kLink kSintel{"Sintel.2010.1080p.mkv", 734003200, HashFor(1)};
const Ed2kLink kChinese{"钢铁之泪 Tears of Steel 中文字幕.mkv", 1288490189, HashFor(2)};
// The client writes ~ as %7E, and the letters A2 after it make the address read %7EA2, which is
// also its escape for one Chinese character. The name must keep ~A2 at its start for the ambiguity
// to exist.
const Ed2kLink kAmbiguous{"~A2 [BD].mkv", 99, HashFor(3)};
// Names that hold markup: each would run a script or load a picture if it were read as HTML.
const std::vector<std::string> kMarkupNames = {
    "markup <img src=x onerror=\"window.pwned=1;document.title='pwned'\">.avi",
    "markup <script>window.pwned=2</script>.mkv",
    "markup \"><svg onload=\"window.pwned=3\"></svg>'&amp;.avi",
};
// More than one page of 50 and less than two, so the second page holds 25 hits. The paging test
// depends on both.
constexpr int kSpringParts = 75;

// Builds the catalog, the service and the browser once, before the first test. Everything is kept
// in static members because googletest owns the environment object and the fixture reaches them by
// class name.
class WebEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("qarn-web");
        std::string links;
        std::vector<Ed2kLink> all = {kSintel, kChinese, kAmbiguous};
        // Sizes 1000, 1001, 1002 go with hashes 10, 11, 12. The markup test builds the first of
        // these links again by hand, so the numbers there must change together with these.
        for (std::size_t i = 0; i < kMarkupNames.size(); ++i) {
            all.push_back({kMarkupNames[i], 1000 + i, HashFor(10 + static_cast<int>(i))});
        }
        for (int i = 0; i < kSpringParts; ++i) {
            all.push_back({"Spring part " + std::to_string(i) + ".mkv", static_cast<std::uint64_t>(5000 + i),
                           HashFor(100 + i)});
        }
        for (const auto& link : all) {
            links += FormatEd2kLink(link) + "\n";
        }
        test::WriteFile(*dir_ / "links.txt", links);
        // The import has to finish, with exit code 0, before the service is started on the same
        // database, or the searches would run against an incomplete catalog.
        ChildProcess import(
            {QARN_SERVICE_BIN, "import", "--db", (*dir_ / "c.db").string(), (*dir_ / "links.txt").string()},
            {}, *dir_ / "import.err");
        import.ReadAll();
        ASSERT_EQ(import.Wait(), 0) << import.Stderr();

        // Port 0 lets the kernel choose a free port, so parallel runs do not collide. The number
        // is known only from the line the service prints, which is read next.
        service_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{QARN_SERVICE_BIN, "serve", "--config",
                                     std::string(QARN_DATA_DIR) + "/qarn-service.conf", "--db",
                                     (*dir_ / "c.db").string(), "--listen", "127.0.0.1:0"},
            test::EnvSettings{}, *dir_ / "serve.err");
        const std::string line = service_->ReadLine(20s);
        // The whole line has to match; the one captured group is the port. If it does not match,
        // SetUp returns here with base_ still empty, which the fixture checks for.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
            << line << service_->Stderr();
        base_ = "http://127.0.0.1:" + m[1].str();
        // Listening comes before ready: the port is printed first, and no page is requested until
        // this second line has arrived.
        ASSERT_EQ(service_->ReadLine(30s), "ready") << service_->Stderr();

        std::filesystem::create_directories(*dir_ / "profile");
        browser_ = std::make_unique<HeadlessChromium>(*dir_ / "profile");
    }

    // Goes in the reverse order of SetUp: the browser first, then the service it talks to, and the
    // folder last, because the browser profile, the database and the error logs lie in it.
    // service_ is null when SetUp stopped early, hence the check.
    void TearDown() override {
        browser_.reset();
        if (service_) {
            service_->Stop(10s);
        }
        service_.reset();
        dir_.reset();
    }

    static HeadlessChromium& Browser() { return *browser_; }
    static const std::string& Base() { return base_; }

private:
    inline static std::unique_ptr<TempDir> dir_;
    inline static std::unique_ptr<ChildProcess> service_;
    inline static std::unique_ptr<HeadlessChromium> browser_;
    inline static std::string base_;
};

// Gives each test a fresh tab in the shared browser. Settings made on a tab, such as disabled
// script or the phone's screen size, therefore do not carry over to the next test.
class WebBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // base_ is filled only once the service has named its port, so an empty one means there is
        // nothing to open.
        ASSERT_FALSE(WebEnvironment::Base().empty()) << "the service did not start";
        tab_ = std::make_unique<HeadlessChromium::Tab>(WebEnvironment::Browser().NewTab());
    }
    void TearDown() override {
        // Nothing a page did may have opened a dialog (alert, confirm) on the way.
        for (const json& event : WebEnvironment::Browser().TakeSeen()) {
            // Messages without a method field count as an empty string here and pass.
            EXPECT_NE(event.value("method", ""), "Page.javascriptDialogOpening") << event.dump();
        }
        tab_->Call("Page.close");
    }

    // Returns the HTTP status of the page, which the tests compare with 200 or 400.
    int Open(const std::string& pathAndQuery) {
        return tab_->Navigate(WebEnvironment::Base() + pathAndQuery);
    }
    json Eval(const std::string& expression) { return tab_->Evaluate(expression); }

    // What a results page shows, read from its DOM.
    json Results() {
        // The outer parentheses make the braces an object and not a block. Parts a page may lack
        // fall back to an empty string or 0, but the search box and the parts of a hit must exist,
        // or the script throws. href is the attribute as written, while play is the property,
        // which the browser resolves to a full address; that is why the expected play value starts
        // with Base().
        return Eval(R"(({
            count: (document.querySelector('.count') || {}).textContent || '',
            none: (document.querySelector('.none') || {}).textContent || '',
            start: document.querySelector('ol.hits') ? document.querySelector('ol.hits').start : 0,
            current: (document.querySelector('.pages [aria-current]') || {}).textContent || '',
            query: document.querySelector('input[name=q]').value,
            hits: Array.from(document.querySelectorAll('li.hit')).map(li => ({
                title: li.querySelector('.title').textContent,
                hint: li.querySelector('.title').getAttribute('title'),
                size: li.querySelector('.size').textContent,
                link: li.querySelector('a.link').textContent,
                href: li.querySelector('a.link').getAttribute('href'),
                copy: li.querySelector('button.copy').getAttribute('data-link'),
                copyShown: !li.querySelector('button.copy').hidden,
                play: li.querySelector('a.play').href,
            })),
        }))");
    }

    std::unique_ptr<HeadlessChromium::Tab> tab_;
};

TEST_F(WebBrowserTest, ASearchTypedIntoTheBoxShowsItsHitsAndCount) {
    ASSERT_EQ(Open("/"), 200);
    // The start page: the client's words and the hot words as links to their searches.
    const json home = Eval(R"(({
        button: document.querySelector('form.search button[type=submit]').textContent,
        lucky: document.querySelector('.lucky summary').textContent,
        label: document.querySelector('.hot span').textContent,
        hot: Array.from(document.querySelectorAll('.hot a')).map(a => [a.textContent, a.getAttribute('href')]),
    }))");
    EXPECT_EQ(home["button"], "搜索");
    EXPECT_EQ(home["lucky"], "碰碰运气");
    EXPECT_EQ(home["label"], "热门搜索词：");
    ASSERT_FALSE(home["hot"].empty());
    EXPECT_EQ(home["hot"][0][0], "电影"); // the sample configuration's first hot word
    // The UTF-8 bytes of 电影, three for each character, percent-encoded.
    EXPECT_EQ(home["hot"][0][1], "/?q=%E7%94%B5%E5%BD%B1");

    // Typed and sent with Enter, as a person would.
    Eval("document.querySelector('input[name=q]').focus()");
    // insertText goes to whatever element has the focus, so the focus call above must come first.
    tab_->Call("Input.insertText", {{"text", "sintel 1080P"}});
    // The "\r" text makes the key press produce a character as a real Enter does, and that is what
    // submits the form. Without it the page would see a key go down and stay where it is.
    tab_->Call("Input.dispatchKeyEvent", {{"type", "keyDown"},
                                          {"key", "Enter"},
                                          {"code", "Enter"},
                                          {"windowsVirtualKeyCode", 13},
                                          {"text", "\r"}});
    tab_->Call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}});
    ASSERT_EQ(tab_->WaitLoaded(), 200);
    // The browser's own form encoding writes the space as a plus sign.
    EXPECT_EQ(Eval("location.pathname + location.search"), "/?q=sintel+1080P");
    const json page = Results();
    EXPECT_EQ(page["query"], "sintel 1080P");
    EXPECT_EQ(page["count"], "共 1 条结果");
    ASSERT_EQ(page["hits"].size(), 1U);
    const json& hit = page["hits"][0];
    const std::string link = FormatEd2kLink(kSintel);
    // The title shows dots as spaces and drops the extension; the full file name is kept in the
    // hint.
    EXPECT_EQ(hit["title"], "Sintel 2010 1080p");
    EXPECT_EQ(hit["hint"], kSintel.name);
    EXPECT_EQ(hit["size"], "700.0 MB");
    EXPECT_EQ(hit["link"], link);
    EXPECT_EQ(hit["href"], link);
    EXPECT_EQ(hit["copy"], link);
    EXPECT_TRUE(hit["copyShown"]); // the script ran and showed the copy button
    EXPECT_EQ(hit["play"], WebEnvironment::Base() + "/home.html?playurl=" + PagePlayUrl(link));

    ASSERT_EQ(Open("/?q=no+such+file+at+all"), 200);
    EXPECT_EQ(Results()["none"], "没有搜索到数据！");
}

TEST_F(WebBrowserTest, PagesOfFiftyFollowEachOther) {
    ASSERT_EQ(Open("/?q=spring+part"), 200);
    json page = Results();
    EXPECT_EQ(page["count"], "共 " + std::to_string(kSpringParts) + " 条结果，第 1 / 2 页");
    EXPECT_EQ(page["hits"].size(), 50U);
    EXPECT_EQ(page["current"], "1");
    EXPECT_EQ(page["start"], 1);
    // Collects the names from both pages. They are all different, so 50 + 25 hits give 75 entries
    // only if no part is repeated or left out; a single repeat would make it 74.
    std::set<std::string> seen;
    for (const auto& hit : page["hits"]) {
        seen.insert(hit["hint"].get<std::string>());
    }

    Eval("Array.from(document.querySelectorAll('.pages a')).find(a => a.textContent === '下一页').click()");
    ASSERT_EQ(tab_->WaitLoaded(), 200);
    page = Results();
    EXPECT_EQ(page["count"], "共 " + std::to_string(kSpringParts) + " 条结果，第 2 / 2 页");
    EXPECT_EQ(page["hits"].size(), static_cast<std::size_t>(kSpringParts - 50));
    EXPECT_EQ(page["current"], "2");
    // The numbering of the list goes on from the first page's 50 hits.
    EXPECT_EQ(page["start"], 51);
    for (const auto& hit : page["hits"]) {
        seen.insert(hit["hint"].get<std::string>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSpringParts));     // every part once over the two pages
    EXPECT_EQ(Eval("document.querySelectorAll('.pages a').length"), 2); // 上一页 and 1

    Eval("Array.from(document.querySelectorAll('.pages a')).find(a => a.textContent === '上一页').click()");
    ASSERT_EQ(tab_->WaitLoaded(), 200);
    EXPECT_EQ(Results()["current"], "1");
}

TEST_F(WebBrowserTest, ANameHoldingMarkupShowsAsTextAndRunsNothing) {
    const std::string typed = "markup \"><script>window.pwned=4</script>";
    ASSERT_EQ(Open("/?q=markup"), 200);
    const json page = Results();
    ASSERT_EQ(page["hits"].size(), kMarkupNames.size());
    // A set, so the test does not depend on the order in which the three hits are listed.
    std::set<std::string> hints;
    for (const auto& hit : page["hits"]) {
        hints.insert(hit["hint"].get<std::string>());
        EXPECT_THAT(hit["link"].get<std::string>(), HasSubstr("<"));
    }
    EXPECT_EQ(hints, std::set<std::string>(kMarkupNames.begin(), kMarkupNames.end()));
    // typeof gives "undefined" as long as none of the names' scripts has assigned the variable.
    // The title is read as well because the first name would change it. Only main and header are
    // searched for elements, as the page has a script of its own that shows the copy button.
    const json ran = Eval(R"(({
        pwned: typeof window.pwned,
        title: document.title,
        elements: document.querySelectorAll('main img, main script, main svg, header img, header script').length,
    }))");
    EXPECT_EQ(ran["pwned"], "undefined");
    EXPECT_EQ(ran["title"], "markup - 青梧强力搜索网页版");
    EXPECT_EQ(ran["elements"], 0);

    // The search text itself, in the box and the title.
    ASSERT_EQ(Open("/?q=" + PercentEncodeUtf8(typed)), 200);
    EXPECT_EQ(Results()["query"], typed);
    EXPECT_EQ(Eval("typeof window.pwned"), "undefined");
    EXPECT_EQ(Eval("document.title"), typed + " - 青梧强力搜索网页版");

    // And the cloud-play page of such a name.
    const Ed2kLink markup{kMarkupNames[0], 1000, HashFor(10)};
    ASSERT_EQ(Open("/home.html?playurl=" + ClientUrlEncode(FormatEd2kLink(markup))), 200);
    EXPECT_EQ(Eval("document.querySelector('main h1').textContent"), markup.name);
    EXPECT_EQ(Eval("typeof window.pwned + ' ' + document.querySelectorAll('main img').length"),
              "undefined 0");
}

TEST_F(WebBrowserTest, WithoutScriptTheHitsStillShowAndTheLinkStaysSelectable) {
    // Has to be sent before the page is opened, since it decides whether that page's script runs
    // while loading.
    tab_->Call("Emulation.setScriptExecutionDisabled", {{"value", true}});
    ASSERT_EQ(Open("/?q=sintel"), 200);
    const json page = Results(); // read by the protocol, not by the page's own script
    ASSERT_EQ(page["hits"].size(), 1U);
    EXPECT_EQ(page["hits"][0]["link"], FormatEd2kLink(kSintel));
    // The button is hidden in the HTML itself and only the page's script reveals it, so here it
    // stays hidden.
    EXPECT_FALSE(page["hits"][0]["copyShown"]); // no dead button without script
    EXPECT_EQ(Eval("getComputedStyle(document.querySelector('a.link')).userSelect"), "all");
}

TEST_F(WebBrowserTest, TheCloudPlayPageOfALink) {
    const std::string link = FormatEd2kLink(kChinese);
    // The address exactly as the client makes it (%4E2D for 中 and so on).
    const std::string address = ClientUrlEncode(link);
    // Each Chinese character becomes % and its four-digit UTF-16 code: 钢 is 94A2, 铁 94C1, 之 4E4B
    // and 泪 6CEA.
    ASSERT_THAT(address, HasSubstr("%94A2%94C1%4E4B%6CEA"));
    ASSERT_EQ(Open("/home.html?playurl=" + address), 200);
    const json play = Eval(R"(({
        title: document.title,
        name: document.querySelector('main h1').textContent,
        size: document.querySelector('dd.size').textContent,
        hash: document.querySelector('dd.hash').textContent,
        link: document.querySelector('a.link').textContent,
        href: document.querySelector('a.link').getAttribute('href'),
        copyShown: !document.querySelector('button.copy').hidden,
        same: document.querySelector('.same a').textContent,
    }))");
    EXPECT_EQ(play["title"], kChinese.name + " - 迅雷云播");
    EXPECT_EQ(play["name"], kChinese.name);
    // 1288490189 / 1073741824 is 1.2 to one decimal; the exact byte count follows with thousands
    // separators.
    EXPECT_EQ(play["size"], "1.2 GB（1,288,490,189 字节）");
    EXPECT_EQ(play["hash"], kChinese.hash);
    EXPECT_EQ(play["link"], link);
    EXPECT_EQ(play["href"], link);
    EXPECT_TRUE(play["copyShown"]);
    EXPECT_EQ(play["same"], "搜索同名资源：" + kChinese.name);

    // 复制链接 puts exactly the link on the clipboard.
    WebEnvironment::Browser().Call("Browser.grantPermissions",
                                   {{"origin", WebEnvironment::Base()},
                                    {"permissions", {"clipboardReadWrite", "clipboardSanitizedWrite"}}});
    Eval("document.querySelector('button.copy').click()");
    // Writing to the clipboard is asynchronous, so the script waits 100 ms after the click before
    // it reads the text back. Evaluate hands over the value the promise resolves to.
    EXPECT_EQ(Eval("new Promise(r => setTimeout(r, 100)).then(() => navigator.clipboard.readText())"), link);
    EXPECT_EQ(Eval("document.querySelector('button.copy').textContent"), "已复制");

    // The search for the same name finds the file.
    Eval("document.querySelector('.same a').click()");
    ASSERT_EQ(tab_->WaitLoaded(), 200);
    const json found = Results();
    ASSERT_FALSE(found["hits"].empty());
    EXPECT_EQ(found["hits"][0]["hint"], kChinese.name);

    // An address the rule alone would read as 红 (U+7EA2): the catalog's own link is shown.
    ASSERT_EQ(Open("/home.html?playurl=" + ClientUrlEncode(FormatEd2kLink(kAmbiguous))), 200);
    EXPECT_EQ(Eval("document.querySelector('main h1').textContent"), kAmbiguous.name);
}

TEST_F(WebBrowserTest, AMalformedPlayUrlGetsAClearErrorPage) {
    // In turn: no parameter, an empty one, an ed2k link without size and hash, and a well-formed
    // address that is not an ed2k link.
    for (const std::string& query : {std::string("/home.html"), std::string("/home.html?playurl="),
                                     std::string("/home.html?playurl=ed2k%3A%2F%2F%7Cfile%7Cbroken%7C%2F"),
                                     std::string("/home.html?playurl=https%3A%2F%2Fexample.org%2F")}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(Open(query), 400);
        EXPECT_EQ(Eval("document.querySelector('main h1').textContent"), "链接无效");
        EXPECT_THAT(Eval("document.querySelector('main p').textContent").get<std::string>(),
                    HasSubstr("playurl"));
        EXPECT_EQ(Eval("location.pathname"), "/home.html"); // no redirect
    }
}

TEST_F(WebBrowserTest, UsableOnAPhone) {
    // Set before the pages are opened, so that they are laid out for a screen 360 CSS pixels wide
    // from the start.
    tab_->Call("Emulation.setDeviceMetricsOverride",
               {{"width", 360}, {"height", 740}, {"deviceScaleFactor", 2}, {"mobile", true}});
    for (const std::string& page : {std::string("/?q=spring+part"),
                                    "/home.html?playurl=" + ClientUrlEncode(FormatEd2kLink(kChinese))}) {
        SCOPED_TRACE(page);
        ASSERT_EQ(Open(page), 200);
        // innerWidth would come out wider than 360 if the page did not ask for the device's width.
        // The rightmost edge of all elements is measured too, because content cut off by a hidden
        // overflow does not show in scrollWidth; the extra half pixel allows for fractional
        // layout.
        const json fit = Eval(R"(({
            width: window.innerWidth,
            scroll: document.documentElement.scrollWidth,
            box: document.querySelector('input[name=q]').getBoundingClientRect().width,
            right: Math.max(...Array.from(document.querySelectorAll('main *, header *'))
                               .map(e => e.getBoundingClientRect().right)),
        }))");
        EXPECT_EQ(fit["width"], 360);
        EXPECT_LE(fit["scroll"].get<double>(), 360); // nothing to scroll sideways
        EXPECT_LE(fit["right"].get<double>(), 360.5);
        EXPECT_GE(fit["box"].get<double>(), 150);
    }
}

// A network namespace of this process's own with its loopback interface up: the service and the browser
// started from here reach 127.0.0.1 and nothing else.
void EnterPrivateNetwork() {
    // Needs administrator rights. Without them the process takes the second way, a user namespace
    // of its own, inside which it holds the rights to create and configure the network.
    if (::unshare(CLONE_NEWNET) != 0) {
        // Read before entering the user namespace: until the maps below are written, the kernel
        // reports the overflow ids there and not the real ones.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            throw std::system_error(errno, std::generic_category(), "unshare");
        }
        // For an unprivileged process the kernel accepts gid_map only after setgroups has been
        // denied, so this line must stay ahead of it. Each temporary stream is flushed and closed
        // at the end of its statement, so the writes happen in this order.
        std::ofstream("/proc/self/setgroups") << "deny";
        // Maps a single id: user 0 inside is the present user outside. For uid 1000 the line reads
        // "0 1000 1".
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // The socket only serves as a handle for the ioctl calls. It belongs to the namespace it is
    // created in, so it must be opened after unshare, or the calls would act on the machine's own
    // loopback.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading the flags of lo");
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
        throw std::system_error(errno, std::generic_category(), "bringing lo up");
    }
    ::close(fd);
}

} // namespace
} // namespace qarn

// A failure to set up the private network throws out of main and ends the program, so no test runs
// on the machine's real network. The service and the browser are started later, from
// RUN_ALL_TESTS, and inherit the namespace.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread starts: a process with threads cannot enter a user namespace.
    qarn::EnterPrivateNetwork();
    ::testing::AddGlobalTestEnvironment(new qarn::WebEnvironment);
    // Calls the environment's SetUp once before the tests and its TearDown once after them.
    return RUN_ALL_TESTS();
}
