// A way out after a failed start-up: the window stays busy and offers 重试 under its loading text, which runs
// the start-up exchange again (and the update check, if that failed too). Also the box that reports unusable
// settings.

#include "MainFormTestSupport.h"

#include "SettingsProblems.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

using namespace qarn;
using namespace qarn::test;

namespace {

const std::u16string kGoodIni = ClientIniBody({u"热词"}, {u"a"}, {u"m"});

enum class Failure { HangUp, NotFound, Unreadable, WrongName };

// Scripts the service's answer to `function` so that the exchange ends without a usable reply (a function
// left unscripted gets a 404).
void Break(FakeService& service, const std::u16string& function, Failure how) {
    switch (how) {
    case Failure::HangUp:
        service.SetReply(function, FakeService::Reply{std::string(), false, true});
        break;
    case Failure::NotFound:
        break;
    case Failure::Unreadable:
        service.SetBody(function, u"not a record");
        break;
    case Failure::WrongName:
        service.SetReply(function,
                         {SealReplyEnvelope(u"Nyx.Qarn.Desktop.Other", kGoodIni, service.Passphrase())});
        break;
    }
}

int Count(const std::vector<std::u16string>& calls, const std::u16string& function) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), function));
}

} // namespace

class StartupRetryTest final : public QObject {
    Q_OBJECT

private slots:
    // However the start-up exchange fails, once it has been reported the busy window offers 重试; a click
    // runs it again and, now answered, the window is ready. The update check, answered the first time, is
    // not asked again.
    void retryAfterFailedStartup_data() {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("boxName"); // the box that reports the failure, if any
        QTest::newRow("connection closed") << int(Failure::HangUp) << QStringLiteral("NetworkErrorBox");
        QTest::newRow("no such page") << int(Failure::NotFound) << QStringLiteral("NetworkErrorBox");
        QTest::newRow("unreadable reply") << int(Failure::Unreadable) << kErrorReport;
        QTest::newRow("reply under another name") << int(Failure::WrongName) << QString();
    }
    void retryAfterFailedStartup() {
        QFETCH(int, failure);
        QFETCH(QString, boxName);
        FakeService service;
        service.SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""));
        Break(service, kFnClientIni, Failure(failure));
        BoxWatcher boxes;
        std::vector<bool> linkWhileBoxOpen;
        TMainForm form(SettingsFor(service.HostPort()));
        form.show();
        boxes.SetOnOpen([&](QMessageBox*) { linkWhileBoxOpen.push_back(form.RetryLink->isVisible()); });
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QTRY_VERIFY_WITH_TIMEOUT(form.RetryLink->isVisible(), 15000);
        QCOMPARE(linkWhileBoxOpen, boxName.isEmpty() ? std::vector<bool>{} : std::vector<bool>{false});
        if (!boxName.isEmpty())
            QCOMPARE(boxes.Seen().front().objectName, boxName);
        // Still busy, as before: the loading text stays, no tabs; the link lies under the text.
        QVERIFY(form.Processing());
        QCOMPARE(form.FirstLoadingLabel->text(), QStringLiteral("软件正在初始化，请稍后！"));
        QVERIFY(form.FirstLoadingLabel->isVisible());
        QVERIFY(!form.MainPageControl->isVisible());
        QCOMPARE(form.RetryLink->text(), QStringLiteral("重试"));
        QVERIFY(form.RetryLink->geometry().top() >= form.FirstLoadingLabel->geometry().bottom());
        QCOMPARE(Count(service.Calls(), kFnClientIni), 1);
        // The update check runs beside it and may reach the service later.
        QTRY_COMPARE_WITH_TIMEOUT(Count(service.Calls(), kFnCheckUpdate), 1, 10000);

        service.SetBody(kFnClientIni, kGoodIni);
        const int before = static_cast<int>(boxes.Seen().size());
        QTest::mouseClick(form.RetryLink, Qt::LeftButton);
        QVERIFY(!form.RetryLink->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!form.Processing(), 15000);
        QCOMPARE(form.HotwordLabels().size(), std::size_t{1});
        QCOMPARE(form.HotwordLabels().front()->text(), QStringLiteral("热词"));
        QVERIFY(form.MainPageControl->isVisible());
        QVERIFY(!form.RetryLink->isVisible());
        QCOMPARE(Count(service.Calls(), kFnClientIni), 2);
        QCOMPARE(Count(service.Calls(), kFnCheckUpdate), 1);
        QCOMPARE(static_cast<int>(boxes.Seen().size()), before);
    }

    // Both start-up exchanges failed: 重试 asks both again. A second failure offers the link again.
    void retryRepeatsAFailedUpdateCheck() {
        FakeService service;
        Break(service, kFnClientIni, Failure::HangUp);
        Break(service, kFnCheckUpdate, Failure::HangUp);
        BoxWatcher boxes;
        TMainForm form(SettingsFor(service.HostPort()));
        form.show();
        QTRY_VERIFY_WITH_TIMEOUT(form.RetryLink->isVisible() && boxes.Seen().size() == 2, 15000);

        // By keyboard this time.
        form.RetryLink->setFocus();
        QTest::keyClick(form.RetryLink, Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.Seen().size(), std::size_t{4}, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(form.RetryLink->isVisible(), 15000);
        QCOMPARE(Count(service.Calls(), kFnClientIni), 2);
        QCOMPARE(Count(service.Calls(), kFnCheckUpdate), 2);

        service.SetDefaultReplies();
        form.RetryStartup();
        QTRY_VERIFY_WITH_TIMEOUT(!form.Processing(), 15000);
        QCOMPARE(Count(service.Calls(), kFnClientIni), 3);
        QCOMPARE(Count(service.Calls(), kFnCheckUpdate), 3);
        // Nothing is offered any more: a stray call does nothing.
        form.RetryStartup();
        QTest::qWait(300);
        QCOMPARE(Count(service.Calls(), kFnClientIni), 3);
    }

    // No link while the start-up exchange is under way, none after a good start, none after a failed search
    // (that busy state is the Part's, left as it is).
    void noLinkOtherwise() {
        FakeService service;
        service.SetDefaultReplies();
        service.SetBody(kFnClientIni, kGoodIni, /*held=*/true);
        BoxWatcher boxes;
        TMainForm form(SettingsFor(service.HostPort()));
        form.show();
        QTRY_COMPARE_WITH_TIMEOUT(Count(service.Calls(), kFnClientIni), 1, 10000);
        QTest::qWait(200);
        QVERIFY(!form.RetryLink->isVisible());
        service.Release();
        QTRY_VERIFY_WITH_TIMEOUT(!form.Processing(), 15000);
        QVERIFY(!form.RetryLink->isVisible());

        Break(service, kFnSearch, Failure::HangUp);
        form.StartSearch(QStringLiteral("x"));
        QTRY_COMPARE_WITH_TIMEOUT(boxes.Seen().size(), std::size_t{1}, 15000);
        QTRY_VERIFY(BoxWatcher::Open() == nullptr);
        QTest::qWait(200);
        QVERIFY(form.Processing());
        QVERIFY(!form.RetryLink->isVisible());
    }

    // Settings that could not be used: one box listing them as they stand; nothing when all is well.
    void settingsProblemsBox() {
        BoxWatcher boxes;
        ShowSettingsProblems({}, nullptr);
        QVERIFY(boxes.Seen().empty());
        const std::vector<std::string> problems{
            "QARN_REPLY_TIMEOUT_MS in /x/qarn.conf: \"<b>soon</b>\" is not a whole number; using 30000",
            "/x/qarn.conf: unknown key \"QARN_SERVIC_HOST\" ignored"};
        ShowSettingsProblems(problems, nullptr);
        QCOMPARE(boxes.Seen().size(), std::size_t{1});
        const SeenBox& box = boxes.Seen().front();
        QCOMPARE(box.objectName, QStringLiteral("SettingsProblemBox"));
        QCOMPARE(box.title, QStringLiteral("Qarn"));
        QCOMPARE(box.text, QStringLiteral("设置有误，以下各项未被采用：\n\n") +
                               QString::fromStdString(problems[0]) + "\n" +
                               QString::fromStdString(problems[1]));
    }
};

int main(int argc, char** argv) {
    return RunGuiTest<StartupRetryTest>(argc, argv);
}

#include "test_startup_retry.moc"
