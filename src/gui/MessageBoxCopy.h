#pragma once

class QCoreApplication;
class QMessageBox;
class QString;

namespace qarn {

// Ctrl+C in any message box of the application puts the box's caption and text on the clipboard, in the
// form desktop message boxes use elsewhere, so that an error can be pasted into a report.
void InstallMessageBoxCopy(QCoreApplication& app);
QString MessageBoxClipboardText(const QMessageBox& box);

} // namespace qarn
