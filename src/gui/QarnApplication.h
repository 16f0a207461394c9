#pragma once

#include <QApplication>

#include <functional>
#include <utility>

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

// Runs a handler and hands an exception it raises to the default error report. The Qt libraries are built
// without exception support, so an exception must never unwind through their frames (their cleanup would be
// skipped): every connection to a handler goes through Reporting(), and notify() is only the last resort.
void RunReporting(const std::function<void()>& handler);

template <typename F> auto Reporting(F handler) {
    return [handler = std::move(handler)]() { RunReporting(handler); };
}

// Style, palette and fonts of the window's dark skin, applied to the whole application.
void ApplySkin(QApplication& app);

} // namespace qarn
