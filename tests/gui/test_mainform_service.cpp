// The window against the real search service (qarn-service on an ephemeral loopback port, sample
// catalog and sample configuration): start-up data, shopping page, a search routed to its tab, and an
// update demand.
#include "MainFormTestSupport.h"

#include "MainFormUnit.h"
#include "QarnApplication.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace qarn;
using namespace qarn::test;

namespace {

const QString kServiceBinary = QStringLiteral(QARN_BIN_DIR "/qarn-service");
const QString kSourceDir = QStringLiteral(QARN_SOURCE_DIR);

// One qarn-service process with its own catalog; stopped when it goes out of scope.
class ServiceProcess final {
public:
    // Extra lines are appended to a copy of the sample configuration (a later key wins).
    bool Start(const QString& extraConfig = QString()) {
        if (!dir_.isValid()) {
            return false;
        }
        const QString db = dir_.filePath(QStringLiteral("catalog.db"));
        QProcess import;
        import.start(kServiceBinary, {QStringLiteral("import"), QStringLiteral("--db"), db,
                                      kSourceDir + QStringLiteral("/data/sample-links.txt")});
        if (!import.waitForFinished(60000) || import.exitCode() != 0) {
            qWarning() << "import failed" << import.readAllStandardError();
            return false;
        }
        QFile sample(kSourceDir + QStringLiteral("/data/qarn-service.conf"));
        QFile conf(dir_.filePath(QStringLiteral("qarn-service.conf")));
        if (!sample.open(QIODevice::ReadOnly) || !conf.open(QIODevice::WriteOnly)) {
            return false;
        }
        QByteArray text = sample.readAll();
        // The shopping page sits beside the sample configuration.
        text.replace("pages_dir = .", ("pages_dir = " + kSourceDir + QStringLiteral("/data")).toUtf8());
        conf.write(text + "\n" + extraConfig.toUtf8() + "\n");
        conf.close();

        process_.start(kServiceBinary, {QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"),
                                        QStringLiteral("127.0.0.1:0"), QStringLiteral("--config"), conf.fileName()});
        if (!process_.waitForStarted(10000)) {
            return false;
        }
        static const QRegularExpression listening(QStringLiteral("listening on (127\\.0\\.0\\.1:\\d+)"));
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
            const auto m = listening.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                hostPort_ = m.captured(1).toStdString();
                return true;
            }
            if (process_.state() != QProcess::Running) {
                break;
            }
        }
        qWarning() << "service did not start" << out << process_.readAllStandardError();
        return false;
    }
    ~ServiceProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    const std::string& HostPort() const { return hostPort_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    std::string hostPort_;
};

QStringList Texts(const std::vector<QString>& list) {
    return QStringList(list.begin(), list.end());
}

QStringList ConfigList(const char* key) {
    QFile sample(kSourceDir + QStringLiteral("/data/qarn-service.conf"));
    if (!sample.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QString& line : QString::fromUtf8(sample.readAll()).split(QLatin1Char('\n'))) {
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
    QVERIFY2(QFile::exists(kServiceBinary), qPrintable(kServiceBinary + QStringLiteral(" is not built")));
}

void TestMainFormService::startUpAgainstTheService() {
    ServiceProcess service;
    QVERIFY(service.Start());
    ModalWatcher watcher;
    Settings settings = TestSettings(service.HostPort());
    TMainForm form(settings);
    form.show();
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
    QTRY_COMPARE_WITH_TIMEOUT(overflow(), QStringLiteral("hidden"), 20000);

    // A click on a hot word searches; the service's reply is routed to a new result tab.
    QTest::mouseClick(form.HotwordLabels()[1], Qt::LeftButton, {}, QPoint(3, 3));   // "Sintel"
    QTRY_VERIFY_WITH_TIMEOUT(!form.Processing() && form.MainPageControl->count() == 3, 20000);
    QCOMPARE(form.MainPageControl->currentIndex(), 2);
    QVERIFY(watcher.Seen().empty());
}

void TestMainFormService::updateDemandFromTheService() {
    ServiceProcess service;
    QVERIFY(service.Start(QStringLiteral("latest_version = 2.0\ndownload_url = http://127.0.0.1:9/Qarn_2.0.zip")));
    UrlRecorder urls;
    ModalWatcher watcher;
    TMainForm form(TestSettings(service.HostPort()));
    form.show();
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(urls.Addresses(), QStringList{QStringLiteral("http://127.0.0.1:9/Qarn_2.0.zip")});
    QCOMPARE(watcher.Seen().size(), std::size_t{1});
    QCOMPARE(watcher.Seen()[0].text, QStringLiteral("程序需要升级才能使用，点击确定开始下载新版本！"));
}

int main(int argc, char** argv) {
    QarnApplication app(argc, argv);
    ApplySkin(app);
    TestMainFormService test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mainform_service.moc"
