// Row actions: the URL encoder, copy link, cloud play, and the download hand-off through the automation
// layer (recorded calls, failures, the ed2k tool and the gio fallback).

#include "MainFormTestSupport.h"

#include "Automation.h"
#include "NyxQarnCustomButton.h"
#include "ResultList.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QUrl>

using namespace qarn;
using namespace qarn::test;

namespace {

// An automation object that writes down every call (with the kind and value of each argument) and, when
// asked, refuses one method.
struct CallLog {
    QStringList entries;
    QString refuse;
};

QString Describe(const OleArg& arg) {
    if (const auto* text = std::get_if<std::u16string>(&arg))
        return QStringLiteral("BSTR'%1'").arg(QString::fromStdU16String(*text));
    if (const auto* ref = std::get_if<OleTextRef>(&arg))
        return QStringLiteral("BSTR&'%1'").arg(ref->text ? QString::fromStdU16String(*ref->text) : QString());
    if (const auto* i1 = std::get_if<std::int8_t>(&arg))
        return QStringLiteral("I1 %1").arg(int(*i1));
    return QStringLiteral("I4 %1").arg(std::get<std::int32_t>(arg));
}

class RecordingObject final : public IAutomationObject {
public:
    explicit RecordingObject(std::shared_ptr<CallLog> log) : log_(std::move(log)) {
        log_->entries << "create";
    }
    ~RecordingObject() override { log_->entries << "release"; }

    void Invoke(const std::u16string& name, std::span<OleArg> args) override {
        QStringList parts;
        for (const auto& a : args)
            parts << Describe(a);
        log_->entries << QString::fromStdU16String(name) + "(" + parts.join(", ") + ")";
        if (QString::fromStdU16String(name) == log_->refuse)
            throw EOleError("Refused by the test object, method: \"" + log_->refuse.toStdString() + "\"");
        // The object may write back through the reference.
        for (auto& a : args) {
            if (auto* ref = std::get_if<OleTextRef>(&a))
                *ref->text = u"written back";
        }
    }

private:
    std::shared_ptr<CallLog> log_;
};

// A stand-in "gio" that writes its arguments, one a line, next to itself and exits with `exitCode`.
void WriteFakeGio(const QString& dir, int exitCode) {
    QFile script(dir + "/gio");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit %1\n")
                     .arg(exitCode)
                     .toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

QString ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv final {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

const std::u16string kLink = u"ed2k://|file|中文 片名 a.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/";

} // namespace

class ActionsTest final : public QObject {
    Q_OBJECT

private:
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;
    UrlRecorder browser_;

    TMainForm& Form() { return window_->form; }

    // A result tab whose first row carries `link`; returns that row.
    TResultRow* RowWithLink(const std::u16string& link) {
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Form().HandleSearchResult(SearchReplyBody(u"actions", {HitText{u"sub", u"title", u"1 MB", link}}));
        QTest::qWait(50);
        TResultList* list = TMainForm::ResultListOf(Form().MainPageControl->currentWidget());
        return list ? list->VisibleRows().front() : nullptr;
    }

private slots:
    void initTestCase() {
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
    }

    void init() {
        boxes_.Clear();
        browser_.Clear();
        Form().AutomationHost().Unregister(kThunderProgId);
        Form().AutomationHost().SetEd2kHandOffOptions({});
    }

    void urlEncode_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("spaceAsPlus");
        QTest::addColumn<QString>("expected");
        QTest::newRow("space as plus") << "a b" << true << "a+b";
        QTest::newRow("space as %20") << "a b" << false << "a%20b";
        QTest::newRow("ed2k head") << "ed2k://|file|" << true << "ed2k%3A%2F%2F%7Cfile%7C";
        QTest::newRow("unreserved and tilde") << "A-Z_a.z~0" << true << "A-Z_a.z%7E0";
        QTest::newRow("all letters and digits")
            << "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" << true
            << "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        QTest::newRow("U+00E9") << QString(QChar(0x00E9)) << true << "%E9";
        QTest::newRow("U+0100") << QString(QChar(0x0100)) << true << "%100";
        QTest::newRow("U+0FFF") << QString(QChar(0x0FFF)) << true << "%FFF";
        QTest::newRow("U+1000") << QString(QChar(0x1000)) << true << "%1000";
        QTest::newRow("U+4E2D") << QString(QChar(0x4E2D)) << true << "%4E2D";
        QTest::newRow("U+FFFF") << QString(QChar(0xFFFF)) << true << "%FFFF";
        QTest::newRow("line feed") << "\n" << true << "%0A";
        QTest::newRow("NUL") << QString(QChar(0)) << true << "%00";
        QTest::newRow("U+1F600") << QString::fromUcs4(U"\U0001F600") << true << "%D83D%DE00";
        QTest::newRow("reserved signs") << "+%&=?#*'" << true << "%2B%25%26%3D%3F%23%2A%27";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("link") << "ed2k://|file|a b|1|/" << true << "ed2k%3A%2F%2F%7Cfile%7Ca+b%7C1%7C%2F";
    }
    void urlEncode() {
        QFETCH(QString, text);
        QFETCH(bool, spaceAsPlus);
        QFETCH(QString, expected);
        QCOMPARE(TMainForm::UrlEncode(text, spaceAsPlus), expected);
    }

    // The clipboard holds the link alone; the notice adds LF CR LF CR and the confirmation.
    void copyLink_data() {
        QTest::addColumn<QString>("link");
        QTest::newRow("ed2k link") << QString::fromStdU16String(kLink);
        QTest::newRow("empty link") << QString();
    }
    void copyLink() {
        QFETCH(QString, link);
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        TResultRow* row = RowWithLink(link.toStdU16String());
        QVERIFY(row);
        QTest::mouseClick(row->CopyButton, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
        QCOMPARE(boxes_.Texts(kNoticeBox),
                 std::vector<QString>{link + QString::fromUtf8("\n\r\n\r已经成功复制到剪切板")});
        QVERIFY(boxes_.Texts(kErrorReport).empty());
    }

    // Spaces become "+", "|" and "/" become %7C and %2F, Chinese characters four-digit escapes; the address
    // reaches the browser byte for byte ("%4E2D", never the "N2D" a QUrl would make of it). The hand-off runs
    // the real xdg-open; the test program's browser records what it is given (BrowserRecorder).
    void cloudPlay_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QByteArray>("address");
        QTest::newRow("ed2k link")
            << QString::fromStdU16String(kLink)
            << QByteArray("http://127.0.0.1:9/home.html?playurl=ed2k%3A%2F%2F%7Cfile%7C%4E2D%6587+"
                          "%7247%540D+a.avi%7C734003200%7C0123456789ABCDEF0123456789ABCDEF%7C%2F");
        QTest::newRow("escapes of letters and digits")
            << QStringLiteral("ed2k://|file|双 Ni.mkv|1|0123456789ABCDEF0123456789ABCDEF|/")
            << QByteArray("http://127.0.0.1:9/home.html?playurl=ed2k%3A%2F%2F%7Cfile%7C%53CC+Ni.mkv%7C1%7C"
                          "0123456789ABCDEF0123456789ABCDEF%7C%2F");
        QTest::newRow("empty link") << QString() << QByteArray("http://127.0.0.1:9/home.html?playurl=");
    }
    void cloudPlay() {
        QFETCH(QString, link);
        QFETCH(QByteArray, address);
        BrowserRecorder::Clear();
        TResultRow* row = RowWithLink(link.toStdU16String());
        QVERIFY(row);
        QTest::mouseClick(row->CloudPlayButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(BrowserRecorder::Recorded().endsWith('\n'), 15000);
        QTest::qWait(200); // a second hand-off would have written by now
        QCOMPARE(BrowserRecorder::Recorded(), address + "\n");
        QVERIFY(browser_.Urls().isEmpty()); // not through QDesktopServices and its QUrl
        QVERIFY(boxes_.Seen().empty());
    }

    void handlersNeedARowButton_data() {
        QTest::addColumn<int>("handler");
        QTest::newRow("ThunderDownloadClick") << 0;
        QTest::newRow("CloudPlayClick") << 1;
        QTest::newRow("CopyLinkClick") << 2;
    }
    void handlersNeedARowButton() {
        QFETCH(int, handler);
        QPushButton plain(QStringLiteral("plain"));
        QLabel label(QStringLiteral("label"));
        for (QObject* sender :
             {static_cast<QObject*>(&plain), static_cast<QObject*>(&label), static_cast<QObject*>(nullptr)}) {
            try {
                if (handler == 0)
                    Form().ThunderDownloadClick(sender);
                else if (handler == 1)
                    Form().CloudPlayClick(sender);
                else
                    Form().CopyLinkClick(sender);
                QFAIL("no error for a sender that is not a row button");
            } catch (const std::exception& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid class typecast"));
            }
        }
        QVERIFY(browser_.Urls().isEmpty());
        QVERIFY(boxes_.Seen().empty());
    }

    // Each click: a new object, AddTask with the eight typed arguments (the link as a copy by reference),
    // CommitTasks, release. What the object writes back does not reach the hit.
    void downloadCallsTheAgent() {
        auto log = std::make_shared<CallLog>();
        Form().AutomationHost().Register(kThunderProgId,
                                         [log] { return std::make_unique<RecordingObject>(log); });
        TResultRow* row = RowWithLink(kLink);
        QVERIFY(row);
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);

        const QString link = QString::fromStdU16String(kLink);
        const QString addTask =
            "AddTask(BSTR&'" + link + "', BSTR'', BSTR'', BSTR'', BSTR'', I1 -1, I4 0, I1 -1)";
        const QStringList round{"create", addTask, "CommitTasks()", "release"};
        QCOMPARE(log->entries, round + round);
        QCOMPARE(row->DownloadButton->ED2KInfo->ED2K, kLink);
        QVERIFY(boxes_.Seen().empty());
    }

    // A refused AddTask: the error report shows it, CommitTasks is not called, the object is released, and
    // the window goes on.
    void refusedAddTask() {
        auto log = std::make_shared<CallLog>();
        log->refuse = QStringLiteral("AddTask");
        Form().AutomationHost().Register(kThunderProgId,
                                         [log] { return std::make_unique<RecordingObject>(log); });
        TResultRow* row = RowWithLink(kLink);
        QVERIFY(row);
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);
        QCOMPARE(log->entries.size(), 3);
        QCOMPARE(log->entries[0], QStringLiteral("create"));
        QVERIFY(log->entries[1].startsWith(QStringLiteral("AddTask(")));
        QCOMPARE(log->entries[2], QStringLiteral("release"));
        QCOMPARE(boxes_.Texts(kErrorReport),
                 std::vector<QString>{QStringLiteral("Refused by the test object, method: \"AddTask\"")});
        QVERIFY(!Form().Processing());
        QTest::mouseClick(row->CopyButton, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdU16String(kLink));
    }

    // No download manager anywhere on the search path: creating the object fails with the ProgID.
    void noDownloadManager() {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        Form().AutomationHost().SetEd2kHandOffOptions(
            {.searchPath = std::vector<std::string>{empty.path().toStdString()}});
        TResultRow* row = RowWithLink(kLink);
        QVERIFY(row);
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);
        QCOMPARE(boxes_.Texts(kErrorReport), std::vector<QString>{QStringLiteral(
                                                 "Invalid class string, ProgID: \"ThunderAgent.Agent.1\"")});
        QVERIFY(!Form().Processing());
    }

    // aMule's ed2k tool from PATH: the click appends the link to ~/.aMule/ED2KLinks.
    void ed2kToolQueuesLink() {
        const std::string tool = FindExecutable("ed2k", PathDirectories());
        if (tool.empty())
            QFAIL("aMule's ed2k tool (package amule-utils) is not installed: the hand-off cannot be tested");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(QDir(home.path()).mkpath(".aMule"));
        ScopedEnv env("HOME", home.path().toUtf8());

        TResultRow* row = RowWithLink(kLink);
        QVERIFY(row);
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);
        // The tool runs on its own; the click does not wait for it.
        QTRY_COMPARE_WITH_TIMEOUT(ReadAll(home.path() + "/.aMule/ED2KLinks"),
                                  QString::fromStdU16String(kLink) + "\n", 10000);
        QTest::qWait(100);
        QVERIFY(boxes_.Seen().empty());
    }

    // The tool fails (no aMule directory): the failure reaches the error report.
    void ed2kToolFailure() {
        if (FindExecutable("ed2k", PathDirectories()).empty())
            QFAIL("aMule's ed2k tool (package amule-utils) is not installed: the hand-off cannot be tested");
        QTemporaryDir home;
        ScopedEnv env("HOME", home.path().toUtf8());
        TResultRow* row = RowWithLink(kLink);
        QVERIFY(row);
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);
        // Reported once the tool has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!boxes_.Texts(kErrorReport).empty(), 10000);
        QTest::qWait(100);
        const auto reports = boxes_.Texts(kErrorReport);
        QCOMPARE(reports.size(), std::size_t{1});
        QVERIFY2(reports[0].contains(QStringLiteral("refused the link")) &&
                     reports[0].contains("exit code 1") &&
                     reports[0].endsWith(QStringLiteral("method: \"CommitTasks\"")),
                 qPrintable(reports[0]));
    }

    // The download button hands the link on without waiting for the tool: the window goes on handling events
    // while the tool still runs, and nothing is reported when it ends well.
    void handOffDoesNotWait() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            // Writes "started", waits until the test writes "release", then records its arguments.
            QFile script(dir.path() + "/gio");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(
                "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n: > \"$d/started\"\n"
                "i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                "printf '%s\\n' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n");
            script.close();
            QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner));
        }
        // A tool that outlives this limit is stopped and reported: a click that waited for the tool would
        // come back only after it, with that report.
        Form().AutomationHost().SetEd2kHandOffOptions(
            {.searchPath = std::vector<std::string>{dir.path().toStdString()}, .timeoutMs = 20000});
        TResultRow* row = RowWithLink(kLink);
        QVERIFY(row);
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        QTest::mouseClick(row->DownloadButton, Qt::LeftButton);
        QVERIFY(!QFile::exists(dir.path() + "/args"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.path() + "/started"), 10000);
        // The window's events go on while the tool still runs (it waits for "release"). The tool may have
        // started before the event loop's first turn after the click, so the turn is waited for here.
        QTRY_VERIFY_WITH_TIMEOUT(ticked, 5000);
        QVERIFY(!QFile::exists(dir.path() + "/args"));
        QVERIFY(boxes_.Seen().empty());

        QFile release(dir.path() + "/release");
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.close();
        QTRY_COMPARE_WITH_TIMEOUT(ReadAll(dir.path() + "/args"),
                                  "open\n" + QString::fromStdU16String(kLink) + "\n", 10000);
        QTest::qWait(200);
        QVERIFY(boxes_.Seen().empty());
    }

    // A link that would read as an option of the tool is refused before any tool runs.
    void optionLikeLinkRefused() {
        QTemporaryDir dir;
        WriteFakeGio(dir.path(), 0);
        TAutomationHost host(
            Ed2kHandOffOptions{.searchPath = std::vector<std::string>{dir.path().toStdString()}});
        auto agent = host.CreateOleObject(kThunderProgId);
        std::u16string link = u"--help";
        std::array<OleArg, 8> args{OleTextRef{&link}, std::u16string(), std::u16string(), std::u16string(),
                                   std::u16string(),  std::int8_t{-1},  std::int32_t{0},  std::int8_t{-1}};
        QVERIFY_THROWS_EXCEPTION(EOleError, agent->Invoke(u"AddTask", args));
        agent->Invoke(u"CommitTasks", {});
        QVERIFY(!QFile::exists(dir.path() + "/args"));
    }

    // Without the ed2k tool, gio takes ed2k:// links ("gio open LINK", as separate arguments) and nothing
    // else; its failure and unknown method names are errors.
    void gioFallback() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WriteFakeGio(dir.path(), 0);
        std::vector<std::string> reports;
        TAutomationHost host(Ed2kHandOffOptions{
            .searchPath = std::vector<std::string>{dir.path().toStdString()},
            .report = [&reports](const std::string& message) { reports.push_back(message); }});
        auto call = [&](std::u16string link) {
            auto agent = host.CreateOleObject(kThunderProgId);
            std::array<OleArg, 8> args{OleTextRef{&link}, std::u16string(), std::u16string(),
                                       std::u16string(),  std::u16string(), std::int8_t{-1},
                                       std::int32_t{0},   std::int8_t{-1}};
            agent->Invoke(u"AddTask", args);
            agent->Invoke(u"CommitTasks", {});
        };

        call(kLink);
        QTRY_COMPARE_WITH_TIMEOUT(ReadAll(dir.path() + "/args"),
                                  "open\n" + QString::fromStdU16String(kLink) + "\n", 10000);
        QTest::qWait(100);
        QVERIFY(reports.empty());
        QFile::remove(dir.path() + "/args");

        try {
            call(u"http://example.invalid/a b");
            QFAIL("a link that is not ed2k:// was handed to gio");
        } catch (const EOleError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("No ed2k download manager can take this link, method: \"AddTask\""));
        }
        QVERIFY(!QFile::exists(dir.path() + "/args"));

        auto agent = host.CreateOleObject(kThunderProgId);
        try {
            agent->Invoke(u"AddTasks", {});
            QFAIL("an unknown name was accepted");
        } catch (const EOleError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Unknown name., method: \"AddTasks\""));
        }

        // A failing tool is reported once it has ended, with its exit code; one that cannot be started at all
        // is reported too.
        WriteFakeGio(dir.path(), 4);
        call(kLink);
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), std::size_t{1}, 10000);
        QVERIFY2(QString::fromStdString(reports[0]).contains(QStringLiteral("exit code 4")) &&
                     QString::fromStdString(reports[0]).endsWith(QStringLiteral("method: \"CommitTasks\"")),
                 reports[0].c_str());
        {
            QFile script(dir.path() + "/gio");
            QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
            script.write("#!/nonexistent/interpreter\n");
        }
        reports.clear();
        call(kLink);
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), std::size_t{1}, 10000);
        QCOMPARE(
            QString::fromStdString(reports[0]),
            QStringLiteral("The ed2k download manager could not be started (%1/gio), method: \"CommitTasks\"")
                .arg(dir.path()));
    }

    void cleanupTestCase() { window_.reset(); }
};

int main(int argc, char** argv) {
    return RunGuiTest<ActionsTest>(argc, argv);
}

#include "test_actions.moc"
