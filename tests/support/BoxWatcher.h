#pragma once

// Watches the application's modal message boxes (notices, error reports, the network box). A box runs its
// own event loop, which holds the test's code until the box closes; so the watcher looks from a timer: it
// records each box once and, unless told otherwise, presses the box's first button.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

namespace qarn::test {

// What a modal box showed.
struct SeenBox {
    QString objectName;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

class BoxWatcher final {
public:
    BoxWatcher() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Look(); });
        timer_.start();
    }
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    // Every box seen, in the order they opened.
    const std::vector<SeenBox>& Seen() const noexcept { return seen_; }
    // The texts of the boxes seen with this object name, in order.
    std::vector<QString> Texts(const QString& objectName) const {
        std::vector<QString> out;
        for (const SeenBox& box : seen_) {
            if (box.objectName == objectName) {
                out.push_back(box.text);
            }
        }
        return out;
    }
    void Clear() { seen_.clear(); }

    // Off: boxes are recorded and left open (the test closes them, or turns answering on again).
    void SetAnswering(bool on) { answering_ = on; }
    // Asked on every look while a box is open (the checks of a test that must run inside the box's own
    // event loop); true presses the box's first button. Replaces SetAnswering; an empty one restores it.
    void SetDecider(std::function<bool(QMessageBox*)> decider) { decider_ = std::move(decider); }
    // Called once for each box, when it is first seen and before it is answered (e.g. to look at the window
    // behind it). An empty one calls nothing.
    void SetOnOpen(std::function<void(QMessageBox*)> onOpen) { onOpen_ = std::move(onOpen); }

    // The modal box open right now, if any.
    static QMessageBox* Open() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

private:
    void Look() {
        QMessageBox* box = Open();
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        if (current_ != box) {
            current_ = box;
            SeenBox seen{box->objectName(), box->windowTitle(), box->text(), box->icon(), {}};
            for (const QAbstractButton* button : box->buttons()) {
                seen.buttons << button->text();
            }
            seen_.push_back(seen);
            if (onOpen_) {
                onOpen_(box);
            }
        }
        if (decider_ ? decider_(box) : answering_) {
            const auto buttons = box->buttons();
            if (buttons.isEmpty()) {
                box->accept();
            } else {
                buttons.first()->click();
            }
        }
    }

    QTimer timer_;
    bool answering_ = true;
    std::function<bool(QMessageBox*)> decider_;
    std::function<void(QMessageBox*)> onOpen_;
    QPointer<QMessageBox> current_;
    std::vector<SeenBox> seen_;
};

} // namespace qarn::test
