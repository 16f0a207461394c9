// Program start: the application object, the main window, the message loop.
#include "MainFormUnit.h"
#include "MessageBoxCopy.h"
#include "QarnApplication.h"
#include "Settings.h"

int main(int argc, char** argv) {
    qarn::QarnApplication app(argc, argv);
    qarn::ApplySkin(app);
    qarn::InstallMessageBoxCopy(app);
    qarn::TMainForm MainForm(qarn::Settings::FromEnvironment());
    MainForm.show();
    return qarn::QarnApplication::exec();
}
