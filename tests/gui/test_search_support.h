#pragma once

// Shared pieces of the searching / result / row-action tests: the loopback search service
// (test_search_service.h), a catcher that answers modal boxes, and a started window.

#include "MainFormUnit.h"
#include "test_search_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

// Answers every modal box as soon as it shows: records its object name and text, then presses its first
// button. The default error report ("DefaultErrorReport") and the notice box ("MainMSG") both come here.
class BoxCatcher final : public QObject {
public:
    struct Box {
        QString name;
        QString text;
    };

    explicit BoxCatcher(QObject* parent = nullptr) : QObject(parent)
    {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] { Answer(); });
        timer_.start();
    }

    std::vector<Box> boxes;
    // Called while a box is open, before it is answered (e.g. to check the busy state behind it).
    std::function<void(QMessageBox*)> onBox;

    std::vector<QString> Texts(const QString& name) const
    {
        std::vector<QString> out;
        for (auto& b : boxes) {
            if (b.name == name)
                out.push_back(b.text);
        }
        return out;
    }
    void Clear() { boxes.clear(); }

private:
    void Answer()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || answered_ == box)
            return;
        answered_ = box;
        boxes.push_back({box->objectName(), box->text()});
        if (onBox)
            onBox(box);
        const auto buttons = box->buttons();
        if (!buttons.isEmpty())
            buttons.first()->click();
        else
            box->accept();
    }

    QTimer timer_;
    QPointer<QMessageBox> answered_;
};

// Modal box names.
inline const QString kNoticeBox = QStringLiteral("MainMSG");
inline const QString kErrorReport = QStringLiteral("DefaultErrorReport");

} // namespace qarn::test

#include "QarnApplication.h"

namespace qarn::test {

// main() of a test program: the real application object (so exceptions reach the default error report),
// the window's skin, then the QtTest run.
template <class TestObject>
int RunGuiTest(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QarnApplication app(argc, argv);
    ApplySkin(app);
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}

// A window against the fake service, shown, with its start-up exchange answered and applied.
struct StartedForm {
    explicit StartedForm(FakeSearchService& service) : form(SettingsFor(service))
    {
        form.resize(1040, 600);
        form.show();
    }
    bool WaitStarted()
    {
        if (!QTest::qWaitForWindowExposed(&form))
            return false;
        return QTest::qWaitFor([this] { return !form.Processing() && !form.HotwordLabels().empty(); }, 20000);
    }
    TMainForm form;
};

} // namespace qarn::test
