/*
 * Sends the collected settings messages down two channels, stderr line by line and then a single
 * modal warning box, joining them with newlines for the box.
 */
#include "SettingsProblems.h"

#include "PlainText.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStringList>

#include <iostream>

namespace qarn {

void ShowSettingsProblems(const std::vector<std::string>& problems, QWidget* parent) {
    if (problems.empty())
        return;
    QStringList lines;
    for (const std::string& problem : problems) {
        std::cerr << "qarn: " << problem << '\n';
        lines << QString::fromStdString(problem);
    }
    std::cerr.flush();
    // The lines quote the user's own values: shown as they stand.
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), QString(), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("SettingsProblemBox"));
    SetPlainText(box, QStringLiteral("设置有误，以下各项未被采用：\n\n") + lines.join(u'\n'));
    // Blocks in a nested event loop until the user closes the box, which lives on this stack
    // frame.
    box.exec();
}

} // namespace qarn
