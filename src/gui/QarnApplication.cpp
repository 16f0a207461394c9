#include "QarnApplication.h"

#include "PlainText.h"

#include <QMessageBox>

#include <exception>

namespace qarn {

namespace {
// Qt WebEngine shares OpenGL contexts with the widgets; the attribute must be set before the application
// object exists.
int& BeforeApplication(int& argc) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return argc;
}
} // namespace

QarnApplication::QarnApplication(int& argc, char** argv) : QApplication(BeforeApplication(argc), argv) {
    setApplicationName(QStringLiteral("Qarn"));
}

bool QarnApplication::notify(QObject* receiver, QEvent* event) {
    // The last resort for an exception that a handler let escape past RunReporting(): the handler that threw
    // ends there; what it did before stays done.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowException(QStringLiteral("Unknown exception"));
    }
    return false;
}

void RunReporting(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        QarnApplication::ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        QarnApplication::ShowException(QStringLiteral("Unknown exception"));
    }
}

void QarnApplication::ShowException(const QString& message) {
    // A message may quote outside text (a tool's output, a reply's content): shown as it stands.
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), QString(), QMessageBox::Ok);
    SetPlainText(box, message);
    box.setObjectName(QStringLiteral("DefaultErrorReport"));
    box.exec();
}

} // namespace qarn
