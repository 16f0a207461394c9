// The window against the real search service (qarn-service on an ephemeral loopback port, sample
// catalog and sample configuration): start-up data, shopping page, a search routed to its tab, and an
// update demand.
#include "MainFormTestSupport.h"
#include "support/Subprocess.h"

#include <QFile>
#include <QTabWidget>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <filesystem>
#include <regex>

using namespace qarn;
using namespace qarn::test;

namespace {

// QARN_BIN_DIR and QARN_SOURCE_DIR have to be defined as string literals, because the path pieces
// here are joined to them as adjacent literals at compile time.
const std::string kServiceBinary = QARN_BIN_DIR "/qarn-service";
const std::string kSourceDir = QARN_SOURCE_DIR;

// One qarn-service process with its own catalog; stopped when it goes out of scope.
class ServiceProcess final {
public:
    // Extra lines are appended to a copy of the sample configuration (a later key wins).
    bool Start(const std::string& extraConfig = std::string()) {
        // The catalog lives in this object's own temporary directory, so the two cases never share
        // a database.
        const std::string db = (dir_ / "catalog.db").string();
        ChildProcess import({kServiceBinary, "import", "--db", db, kSourceDir + "/data/sample-links.txt"}, {},
                            dir_ / "import.err");
        // The exit code is asked for only after Drain has succeeded within its 60 seconds. A
        // failed import ends Start before a service is launched.
        if (!import.Drain(std::chrono::seconds(60)) || import.Wait() != 0) {
            qWarning() << "import failed" << QString::fromStdString(import.Stderr());
            return false;
        }
        std::string text = ReadFile(kSourceDir + "/data/qarn-service.conf");
        if (text.empty()) {
            return false;
        }
        // The shopping page sits beside the sample configuration.
        const std::string pagesDir = "pages_dir = .";
        // The copy of the configuration lies in the temporary directory, so the relative entry is
        // replaced by an absolute path. The match is literal: an entry spelled with other spacing
        // stays as it is.
        if (const auto at = text.find(pagesDir); at != std::string::npos) {
            text.replace(at, pagesDir.size(), "pages_dir = " + kSourceDir + "/data");
        }
        const auto conf = dir_ / "qarn-service.conf";
        // The newline before the extra lines keeps the first of them from being glued to a last
        // sample line that has no line end.
        WriteFile(conf, text + "\n" + extraConfig + "\n");

        // Port 0 lets the system choose a free port, so the real one is known only from the
        // service's own output, read below.
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kServiceBinary, "serve", "--db",
                                                                           db, "--listen", "127.0.0.1:0",
                                                                           "--config", conf.string()},
                                                  EnvSettings{}, dir_ / "serve.err");
        static const std::regex listening(R"(listening on (127\.0\.0\.1:\d+))");
        const std::string line = process_->ReadLine(std::chrono::seconds(20));
        std::smatch m;
        if (!std::regex_search(line, m, listening)) {
            qWarning() << "service did not start" << QString::fromStdString(line)
                       << QString::fromStdString(process_->Stderr());
            return false;
        }
        hostPort_ = m[1].str();
        // The port is announced before the catalog is loaded, so Start also waits for the second
        // line. Without that a window could send its first requests too early.
        if (process_->ReadLine(std::chrono::seconds(20)) != "ready") {
            qWarning() << "service did not load its catalog" << QString::fromStdString(process_->Stderr());
            return false;
        }
        return true;
    }
    // process_ is still null when Start gave up during the import. The body runs before the
    // members are destroyed, so the child is stopped while dir_ still exists.
    ~ServiceProcess() {
        if (process_) {
            process_->Stop(std::chrono::seconds(5));
        }
    }
    // Empty until Start has read the listening line, so call it only after Start returned true.
    const std::string& HostPort() const { return hostPort_; }

private:
    TempDir dir_{"qarn-window-service"};
    std::unique_ptr<ChildProcess> process_;
    std::string hostPort_;
};

// Brings the form's lists to the type ConfigList returns, so that QCOMPARE can take both sides.
QStringList Texts(const std::vector<QString>& list) {
    return QStringList(list.begin(), list.end());
}

// Reads the expected values from the same sample file the service gets, so the test holds no
// second copy of them. The first line for the key is used: "key = a, b" gives {"a", "b"}. An
// unreadable file or an absent key gives an empty list.
QStringList ConfigList(const char* key) {
    QFile sample(QStringLiteral(QARN_SOURCE_DIR "/data/qarn-service.conf"));
    if (!sample.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QString& line : QString::fromUtf8(sample.readAll()).split(QLatin1Char('\n'))) {
        // Including " =" in the prefix keeps a key from matching a longer key that begins with the
        // same letters.
        if (line.startsWith(QLatin1String(key) + QLatin1String(" ="))) {
            QStringList out;
            for (const QString& item : line.section(QLatin1Char('='), 1).split(QLatin1Char(','))) {
                out << item.trimmed();
            }
            return out;
        }
    }
    return {};
}

} // namespace

class TestMainFormService final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void startUpAgainstTheService();
    void updateDemandFromTheService();
};

void TestMainFormService::initTestCase() {
    // When this check fails, Qt Test skips the remaining cases instead of letting each one fail on
    // a missing program.
    QVERIFY2(std::filesystem::exists(kServiceBinary), (kServiceBinary + " is not built").c_str());
}

void TestMainFormService::startUpAgainstTheService() {
    // Declared before the form, so the form is destroyed first and the service outlives it.
    ServiceProcess service;
    QVERIFY(service.Start());
    BoxWatcher watcher;
    Settings settings = SettingsFor(service.HostPort());
    TMainForm form(settings);
    form.show();
    // The lists and labels compared below come from the start-up reply, so nothing is read until
    // the form has stopped processing.
    QTRY_VERIFY_WITH_TIMEOUT(!form.Processing(), 20000);

    // The sample configuration's lists, in order.
    QCOMPARE(Texts(form.AVList()), ConfigList("av_list"));
    QCOMPARE(Texts(form.MovieList()), ConfigList("movie_list"));
    QStringList hotwords;
    for (QLabel* label : form.HotwordLabels()) {
        hotwords << label->text();
    }
    QCOMPARE(hotwords, ConfigList("hotwords"));
    QCOMPARE(form.HotwordLabels().front()->pos(), QPoint(116, 74));
    // Version 1.0 is the latest: no notice.
    QTest::qWait(300);
    QVERIFY(watcher.Seen().empty());

    // The shopping page comes from the service's site and shows no scroll bar.
    QWebEngineView* browser = form.TaobaoTabSheet->Taobao_WebBrowser;
    QTRY_COMPARE_WITH_TIMEOUT(browser->url().toString(),
                              QString::fromStdString("http://" + service.HostPort() + "/taobao.htm"), 20000);
    // The script's answer arrives through a callback, so the lambda runs the event loop until it
    // is there. The placeholder text tells a missing answer from an empty one.
    auto overflow = [browser] {
        QString result;
        bool done = false;
        browser->page()->runJavaScript(QStringLiteral("getComputedStyle(document.documentElement).overflow"),
                                       [&](const QVariant& v) {
                                           result = v.toString();
                                           done = true;
                                       });
        return QTest::qWaitFor([&] { return done; }, 5000) ? result : QStringLiteral("<no answer>");
    };
    // The macro calls overflow() again until it matches, because the address can already be right
    // while the page is still loading.
    QTRY_COMPARE_WITH_TIMEOUT(overflow(), QStringLiteral("hidden"), 20000);

    // A click on a hot word searches; the service's reply is routed to a new result tab.
    QTest::mouseClick(form.HotwordLabels()[1], Qt::LeftButton, {}, QPoint(3, 3)); // "Sintel"
    // Two tabs are there from the start, so a count of 3 means that exactly one result tab was
    // added, and index 2 is that tab.
    QTRY_VERIFY_WITH_TIMEOUT(!form.Processing() && form.MainPageControl->count() == 3, 20000);
    QCOMPARE(form.MainPageControl->currentIndex(), 2);
    QVERIFY(watcher.Seen().empty());
}

void TestMainFormService::updateDemandFromTheService() {
    ServiceProcess service;
    QVERIFY(service.Start("latest_version = 2.0\ndownload_url = http://127.0.0.1:9/Qarn_2.0.zip"));
    UrlRecorder urls;
    BoxWatcher watcher;
    TMainForm form(SettingsFor(service.HostPort()));
    form.show();
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Without this exit a demand that never came would leave exec() running for good. The code 99
    // cannot be mistaken for the expected 0.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(urls.Addresses(), QStringList{QStringLiteral("http://127.0.0.1:9/Qarn_2.0.zip")});
    // A failing QCOMPARE leaves the function, so the next line indexes the list only when it has
    // an entry.
    QCOMPARE(watcher.Seen().size(), std::size_t{1});
    QCOMPARE(watcher.Seen()[0].text, QStringLiteral("程序需要升级才能使用，点击确定开始下载新版本！"));
}

int main(int argc, char** argv) {
    return RunGuiTest<TestMainFormService>(argc, argv);
}

#include "test_mainform_service.moc"
