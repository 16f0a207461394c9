// Links from the service reach the ed2k download manager only as one argument of an argument vector: a
// fake "ed2k" tool records the arguments it got, NUL-separated, and a link full of shell syntax must arrive
// as exactly one argument, byte for byte, with none of its commands run.

#include "../support/TempDir.h"

#include "Automation.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>

namespace {

using namespace qarn;

// Puts a stand-in "ed2k" tool into `dir` that writes the arguments it got, NUL-separated, to "args" beside
// itself.
void WriteRecordingTool(const std::filesystem::path& dir) {
    const auto tool = dir / "ed2k";
    test::WriteFile(tool, "#!/bin/sh\n"
                          "out=\"$(dirname \"$0\")/args\"\n"
                          ": > \"$out\"\n"
                          "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n");
    ::chmod(tool.c_str(), 0755);
}

// The arguments the tool in `dir` got last time.
std::vector<std::string> RecordedArgs(const std::filesystem::path& dir) {
    const std::string all = test::ReadFile(dir / "args");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < all.size();) {
        const auto end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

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
    test::TempDir dir("qarn-handoff");
    WriteRecordingTool(dir.Path());
    const std::string marker = (dir / "ran").string();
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
    TAutomationHost host(
        Ed2kHandOffOptions{.searchPath = std::vector<std::string>{dir.Path().string()},
                           .report = [&reports](const std::string& message) { reports.push_back(message); }});
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        std::filesystem::remove(dir / "args");
        auto agent = host.CreateOleObject(kThunderProgId);
        std::u16string text = QString::fromStdString(link).toStdU16String();
        std::array<OleArg, 8> args{OleTextRef{&text}, std::u16string(), std::u16string(), std::u16string(),
                                   std::u16string(),  std::int8_t{-1},  std::int32_t{0},  std::int8_t{-1}};
        agent->Invoke(u"AddTask", args);
        agent->Invoke(u"CommitTasks", {});
        // The tool runs on its own: wait until it has ended.
        ASSERT_TRUE(WaitForHandOffs());
        EXPECT_EQ(RecordedArgs(dir.Path()), std::vector<std::string>{link});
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
