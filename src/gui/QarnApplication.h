#pragma once

#include <QApplication>

namespace qarn {

// The application object. Its notify() is the one place where an exception that escapes an event handler
// (a click, a key, a queued reply delivery) is caught: the default error report shows the message in a box
// and the program goes on with the next event.
class QarnApplication final : public QApplication {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QarnApplication)

public:
    QarnApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The default error report: a modal box with the message, the application's name as caption.
    static void ShowException(const QString& message);
};

// Style, palette and fonts of the window's dark skin, applied to the whole application.
void ApplySkin(QApplication& app);

} // namespace qarn
