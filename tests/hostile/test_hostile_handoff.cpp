// Links from the service reach the ed2k download manager only as one argument of an argument vector: a
// fake "ed2k" tool records the arguments it got, NUL-separated, and a link full of shell syntax must arrive
// as exactly one argument, byte for byte, with none of its commands run.

#include "Automation.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace qarn;

struct ToolDir {
    std::filesystem::path path;
    ToolDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qarn-handoff-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path = pattern;
        const auto tool = path / "ed2k";
        std::ofstream(tool) << "#!/bin/sh\n"
                               "out=\"$(dirname \"$0\")/args\"\n"
                               ": > \"$out\"\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n";
        ::chmod(tool.c_str(), 0755);
    }
    ~ToolDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::vector<std::string> Args() const {
        std::ifstream in(path / "args", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::vector<std::string> args;
        std::string all = s.str();
        for (std::size_t at = 0; at < all.size();) {
            const auto end = all.find('\0', at);
            args.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return args;
    }
};

// Runs the event loop until every tool started by a hand-off has ended and been let go.
bool WaitForHandOffs() {
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (QCoreApplication::instance()->findChildren<QProcess*>(Qt::FindDirectChildrenOnly).isEmpty()) {
            return true;
        }
    }
    return false;
}

TEST(Ed2kHandOff, HostileLinkIsOneArgument) {
    ToolDir dir;
    const std::string marker = (dir.path / "ran").string();
    const std::vector<std::string> links = {
        "ed2k://|file|a$(touch " + marker + ").avi|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a`touch " + marker + "`.avi|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a; touch " + marker + " ;b.avi|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|a && touch " + marker + " || x|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|it's \"quoted\" * ? [x] ~ %20 > out < in.avi|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|line\nbreak\ttab.avi|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|\xE7\x94\xB5\xE5\xBD\xB1 720P.mkv|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|--help|1|0123456789ABCDEF0123456789ABCDEF|/",
    };
    std::vector<std::string> reports;
    TAutomationHost host(Ed2kHandOffOptions{.searchPath = std::vector<std::string>{dir.path.string()},
                                            .report = [&reports](const std::string& message) { reports.push_back(message); }});
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        std::filesystem::remove(dir.path / "args");
        auto agent = host.CreateOleObject(kThunderProgId);
        std::u16string text = QString::fromStdString(link).toStdU16String();
        std::array<OleArg, 8> args{OleTextRef{&text}, std::u16string(), std::u16string(), std::u16string(),
                                   std::u16string(), std::int8_t{-1}, std::int32_t{0}, std::int8_t{-1}};
        agent->Invoke(u"AddTask", args);
        agent->Invoke(u"CommitTasks", {});
        // The tool runs on its own: wait until it has ended.
        ASSERT_TRUE(WaitForHandOffs());
        EXPECT_EQ(dir.Args(), std::vector<std::string>{link});
        EXPECT_FALSE(std::filesystem::exists(marker)) << "a command inside the link ran";
    }
    EXPECT_EQ(reports, std::vector<std::string>{});
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
