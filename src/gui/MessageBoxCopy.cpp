/*
 * Puts a message box's caption, text and button captions on the clipboard when the copy key is
 * pressed in it. A filter on the whole application sees each key press before its receiver, climbs
 * from that widget to an enclosing box and stores the formatted text. Other events pass through
 * unchanged.
 */
#include "MessageBoxCopy.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QWidget>

namespace qarn {

namespace {

class MessageBoxCopyFilter final : public QObject {
public:
    explicit MessageBoxCopyFilter(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->matches(QKeySequence::Copy)) {
            return false;
        }
        // The focus is usually on one of the box's buttons: look for the box among the ancestors.
        for (auto* w = qobject_cast<QWidget*>(watched); w != nullptr; w = w->parentWidget()) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                QGuiApplication::clipboard()->setText(MessageBoxClipboardText(*box));
                return true;
            }
            // The climb ends at the first window that is not a message box, so a dialog opened
            // from a box keeps its own copy key.
            if (w->isWindow()) {
                break;
            }
        }
        return false;
    }
};

} // namespace

QString MessageBoxClipboardText(const QMessageBox& box) {
    const QString separator = QStringLiteral("---------------------------\n");
    QString buttons;
    for (QAbstractButton* button : box.buttons()) {
        // Shortcut marks are dropped: "&Yes" and "&No" end up as "Yes   No" after the final trim.
        buttons += button->text().remove(QLatin1Char('&')) + QStringLiteral("   ");
    }
    return separator + box.windowTitle() + QLatin1Char('\n') + separator + box.text() + QLatin1Char('\n') +
           separator + buttons.trimmed() + QLatin1Char('\n') + separator;
}

void InstallMessageBoxCopy(QCoreApplication& app) {
    app.installEventFilter(new MessageBoxCopyFilter(&app));
}

} // namespace qarn
