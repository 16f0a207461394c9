// Program start: the application object, the settings, the main window, the message loop.
#include "MainFormUnit.h"
#include "MessageBoxCopy.h"
#include "QarnApplication.h"
#include "Settings.h"
#include "SettingsProblems.h"

#include <QTimer>

int main(int argc, char** argv) {
    qarn::QarnApplication app(argc, argv);
    qarn::ApplySkin(app);
    qarn::InstallMessageBoxCopy(app);
    std::vector<std::string> problems;
    qarn::TMainForm MainForm(qarn::Settings::Load(problems));
    MainForm.show();
    // Once the window is up; the start-up exchanges go on meanwhile.
    QTimer::singleShot(0, &MainForm, [&] { qarn::ShowSettingsProblems(problems, &MainForm); });
    return qarn::QarnApplication::exec();
}
