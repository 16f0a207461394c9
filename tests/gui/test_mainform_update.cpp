// The update demand: the notice, the hand-off of the download address and the end of the program. Each
// case runs the application's real event loop (exec), which the demand must end.
#include "MainFormTestSupport.h"

#include "MainFormUnit.h"
#include "QarnApplication.h"

using namespace qarn;
using namespace qarn::test;

class TestMainFormUpdate final : public QObject {
    Q_OBJECT

private slots:
    void updateDemand_data();
    void updateDemand();
    void demandWhileTheStartUpExchangeIsStillRunning();
};

namespace {

constexpr int kNotEnded = 99;

// Runs the application's event loop until something ends it, or until the limit; the exit code, or
// kNotEnded when only the limit ended it.
int RunEventLoop(int limitMs) {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(kNotEnded); });
    watchdog.start(limitMs);
    return QCoreApplication::exec();
}

} // namespace

void TestMainFormUpdate::updateDemand_data() {
    QTest::addColumn<bool>("needUpdate");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<QStringList>("handedOn");
    QTest::addColumn<bool>("ends");
    QTest::newRow("http address") << true << QStringLiteral("http://127.0.0.1:9/Qarn_2.0.zip")
                                  << QStringList{QStringLiteral("http://127.0.0.1:9/Qarn_2.0.zip")} << true;
    QTest::newRow("https address") << true << QStringLiteral("https://127.0.0.1:9/setup.exe")
                                   << QStringList{QStringLiteral("https://127.0.0.1:9/setup.exe")} << true;
    QTest::newRow("file address not handed on")
        << true << QStringLiteral("file:///bin/sh") << QStringList{} << true;
    QTest::newRow("javascript not handed on")
        << true << QStringLiteral("javascript:alert(1)") << QStringList{} << true;
    QTest::newRow("empty address") << true << QString() << QStringList{} << true;
    QTest::newRow("no update") << false << QStringLiteral("http://127.0.0.1:9/x") << QStringList{} << false;
}

void TestMainFormUpdate::updateDemand() {
    QFETCH(bool, needUpdate);
    QFETCH(QString, downloadUrl);
    QFETCH(QStringList, handedOn);
    QFETCH(bool, ends);

    FakeService service;
    service.SetBody(kFnClientIni, ClientIniBody({u"w"}, {}, {}));
    service.SetBody(kFnCheckUpdate, CheckUpdateBody(needUpdate, downloadUrl.toStdU16String()));
    UrlRecorder urls;
    BoxWatcher watcher;
    TMainForm form(SettingsFor(service.HostPort()));
    form.show();

    const int code = RunEventLoop(ends ? 20000 : 3000);
    QCOMPARE(code, ends ? 0 : kNotEnded);
    QCOMPARE(urls.Addresses(), handedOn);
    if (needUpdate) {
        QCOMPARE(watcher.Seen().size(), std::size_t{1});
        QCOMPARE(watcher.Seen()[0].objectName, QStringLiteral("MainMSG"));
        QCOMPARE(watcher.Seen()[0].text, QStringLiteral("程序需要升级才能使用，点击确定开始下载新版本！"));
    } else {
        QVERIFY(watcher.Seen().empty());
        QVERIFY(!form.Processing()); // the start-up reply was applied meanwhile
    }
}

void TestMainFormUpdate::demandWhileTheStartUpExchangeIsStillRunning() {
    // The start-up reply never comes while the program runs: the update demand still ends it.
    FakeService service;
    service.SetBody(kFnClientIni, ClientIniBody({u"w"}, {}, {}), /*held=*/true);
    service.SetBody(kFnCheckUpdate, CheckUpdateBody(true, u"http://127.0.0.1:9/new.zip"));
    UrlRecorder urls;
    BoxWatcher watcher;
    TMainForm form(SettingsFor(service.HostPort()));
    form.show();
    QCOMPARE(RunEventLoop(20000), 0);
    QVERIFY(form.Processing());
    QCOMPARE(urls.Addresses(), QStringList{QStringLiteral("http://127.0.0.1:9/new.zip")});
}

int main(int argc, char** argv) {
    return RunGuiTest<TestMainFormUpdate>(argc, argv);
}

#include "test_mainform_update.moc"
