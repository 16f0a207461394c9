// Program start: the application object, the settings, the main window, the message loop.
#include "MainFormUnit.h"
#include "MessageBoxCopy.h"
#include "QarnApplication.h"
#include "Settings.h"
#include "SettingsProblems.h"

#include <QTimer>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>

namespace {

constexpr const char* kHelpHead = R"(Usage: qarn [QT-OPTION]...

The desktop client of a Qarn search service: type keywords, and the ed2k links the service
finds come back as rows in a new tab, each handed to a download manager, opened in a
cloud-play page or copied.

Options:
  --help                 print this help and exit
  Qt's standard options (-platform NAME, -display DISPLAY, ...) are accepted as well.

Settings come from the environment, then the settings file ~/.config/Qarn/qarn.conf
($XDG_CONFIG_HOME/Qarn/qarn.conf; lines "KEY=value"), then the build-time defaults:
)";

// Printed without creating the application object, so that it needs no display (the manual page is made
// from it at build time).
void PrintHelp() {
    // The build's defaults rather than Settings::Load, so the text does not vary with the
    // environment or settings file of whoever runs it.
    const qarn::Settings defaults = qarn::Settings::BuildDefaults();
    struct Setting {
        const char* name;
        std::string meaning;
    };
    const Setting settings[] = {
        {"QARN_SERVICE_HOST",
         "host of the search service, optionally with :port (default " + defaults.serviceHost + ")"},
        {"QARN_PASSPHRASE", "the pass phrase shared with the service (never printed)"},
        {"QARN_REPLY_TIMEOUT_MS", "limit on the wait for an answer once connected, in ms (default " +
                                      std::to_string(defaults.replyTimeoutMs) + ")"},
        {"QARN_CLOUDPLAY_URL",
         "scheme and host of the cloud-play page (default " + defaults.cloudPlayUrl + ")"},
        {"QARN_DOWNLOAD_SITE",
         "where the home tab's tool pictures point (default " + defaults.downloadSite + ")"},
        {"QARN_WEB_URL", "the web version page (default " + defaults.webUrl + ")"},
        {"QARN_AD1_URL", "first advertised site, also the host of the shopping tab's /taobao.htm (default " +
                             defaults.ad1Url + ")"},
        {"QARN_AD2_URL", "second advertised site (default " + defaults.ad2Url + ")"},
        {"QARN_VIP_URL", "the VIP offer page (default " + defaults.vipUrl + ")"},
        {"QARN_CHAT_GROUP", "the chat group shown on the home tab"},
        {"QARN_CONTACT_EMAIL", "the contact address shown on the home tab"},
    };
    std::cout << kHelpHead;
    for (const Setting& setting : settings) {
        // The width applies only to the next item, so it is set again on each row. The longest
        // name has 21 characters, which leaves two spaces; a name of 23 or more would touch its
        // meaning.
        std::cout << "  " << std::left << std::setw(23) << setting.name << setting.meaning << "\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    // Runs before Qt sees the arguments and accepts the option in any position.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
    }
    // Qt requires the application object before any widget. Being declared first, it is also
    // destroyed after MainForm.
    qarn::QarnApplication app(argc, argv);
    qarn::ApplySkin(app);
    qarn::InstallMessageBoxCopy(app);
    // Filled by Load and read later by the timer's callback, which captures it by reference. It
    // therefore has to live in main until the message loop ends.
    std::vector<std::string> problems;
    qarn::TMainForm MainForm(qarn::Settings::Load(problems));
    MainForm.show();
    // Once the window is up; the start-up exchanges go on meanwhile.
    QTimer::singleShot(0, &MainForm, [&] { qarn::ShowSettingsProblems(problems, &MainForm); });
    // Blocks until the application quits; its result becomes the exit status. The zero-delay timer
    // set above fires only once this loop runs.
    return qarn::QarnApplication::exec();
}
