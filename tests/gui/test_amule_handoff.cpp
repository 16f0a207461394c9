// The download button against a real aMule: amuled runs in a private network namespace (nothing can leave
// the machine, every outward feature is off), the window's download action hands the row's link over with
// aMule's ed2k tool, and amulecmd must then list the file in the download queue.

#include "MainFormTestSupport.h"

#include "Automation.h"
#include "NyxQarnCustomButton.h"
#include "ResultList.h"
#include "support/Subprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>

#include <unistd.h>

using namespace qarn;
using namespace qarn::test;

namespace {

// Used in two forms that must agree: amule.conf stores its MD5 in hex, while amulecmd gets the
// plain text after -P.
constexpr char kEcPassword[] = "qarn-ec-test";
// Bound inside the private namespace, so the fixed number cannot collide with a listener on the
// host.
constexpr int kEcPort = 4712;

std::string Joined(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

// External connections are the one feature switched on, since amulecmd reaches the daemon through
// them. The literal is split between "%" and "1", but adjacent literals join before arg() runs, so
// the line becomes ECPort=4712 and %2 takes the hash.
QString AmuleConf() {
    const QByteArray md5 = QCryptographicHash::hash(kEcPassword, QCryptographicHash::Md5).toHex();
    return QStringLiteral("[eMule]\nPort=4662\nUDPPort=4672\nUDPEnable=0\nAddress=127.0.0.1\nAutoconnect="
                          "0\nReconnect=0\n"
                          "ConnectToKad=0\nConnectToED2K=0\nServerlist=0\nAddServersFromServer="
                          "0\nAddServersFromClient=0\n"
                          "UPnPEnabled=0\nGeoIPEnabled=0\nIPFilterAutoLoad=0\nIPFilterURL=\nNewVersionCheck="
                          "0\nKadNodesUrl=\n"
                          "Ed2kServersUrl=\nGeoLiteCountryUpdateUrl=\n"
                          "[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=127.0.0.1\nECPort=%"
                          "1\nECPassword=%2\n"
                          "UPnPECEnabled=0\n"
                          "[WebServer]\nEnabled=0\nUPnPWebServerEnabled=0\n")
        .arg(kEcPort)
        .arg(QString::fromLatin1(md5));
}

// A network namespace with only a loopback interface, removed again on destruction.
class NetworkNamespace final {
public:
    // The process id keeps test programs running at the same time apart: process 1234 gets
    // "qarn-amule-1234".
    NetworkNamespace() : name_("qarn-amule-" + std::to_string(::getpid())) {
        // Clears a namespace of the same name left by a run that ended without its destructor.
        // Usually there is none, so the result is ignored.
        RunProcess({"ip", "netns", "del", name_});
        const auto add = RunProcess({"ip", "netns", "add", name_});
        if (add.exitCode != 0) {
            error_ = "ip netns add failed: " + Joined(add);
            return;
        }
        // Set only after the add succeeded, and before the loopback step, so a failure there still
        // has the namespace removed on destruction.
        created_ = true;
        // A new namespace starts with its loopback down, and amuled and amulecmd talk over
        // 127.0.0.1.
        const auto up = RunProcess({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"});
        if (up.exitCode != 0)
            error_ = "loopback in the namespace: " + Joined(up);
    }
    ~NetworkNamespace() {
        if (created_)
            RunProcess({"ip", "netns", "del", name_});
    }
    // A copy would delete the namespace while the other object still uses it.
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Empty means the namespace is ready; the constructor reports failure only through this text.
    const std::string& Error() const { return error_; }
    // argv run inside the namespace.
    std::vector<std::string> Inside(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

private:
    std::string name_;
    std::string error_;
    bool created_ = false;
};

} // namespace

class AmuleHandOffTest final : public QObject {
    Q_OBJECT

private:
    // Declared before window_, so the service outlives the window that was started against it.
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;

private slots:
    void initTestCase() {
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
    }

    void downloadButtonQueuesInAmule() {
        const auto path = PathDirectories();
        // A missing tool fails the test instead of skipping it, so a pass means the hand-off
        // really ran.
        for (const char* tool : {"amuled", "amulecmd", "ed2k", "ip"}) {
            if (FindExecutable(tool, path).empty())
                QFAIL(qPrintable(
                    QStringLiteral("%1 is not installed: the aMule hand-off cannot be tested").arg(tool)));
        }
        // Declared before the directory and the daemon, so it is destroyed after both.
        NetworkNamespace ns;
        if (!ns.Error().empty())
            QFAIL(("no private network namespace for amuled: " + ns.Error()).c_str());

        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString configDir = home.path() + "/.aMule";
        QVERIFY(QDir().mkpath(configDir));
        {
            // The inner block closes the file, which flushes the settings to disk before amuled
            // starts and reads them.
            QFile conf(configDir + "/amule.conf");
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write(AmuleConf().toUtf8());
        }

        const std::string daemonLog = home.path().toStdString() + "/amuled.log";
        ChildProcess daemon(ns.Inside({"amuled", "-c", configDir.toStdString() + "/"}),
                            ChildOptions{.stdoutFile = daemonLog, .stderrFile = daemonLog});
        // Declared after the daemon, so it runs first on every way out, including the early return
        // of a failed QVERIFY. The daemon is thus stopped before its home directory and the
        // namespace go.
        struct StopDaemon {
            ChildProcess& p;
            ~StopDaemon() { p.Stop(std::chrono::seconds(10)); }
        } stop{daemon};

        const auto showDl = ns.Inside({"amulecmd", "-h", "127.0.0.1", "-p", std::to_string(kEcPort), "-P",
                                       kEcPassword, "-c", "show dl"});
        // Shared by both polls; it keeps the last attempt's output for the failure messages.
        ProcessResult listing;
        const bool connected = QTest::qWaitFor(
            [&] {
                listing = RunProcess(showDl, {}, std::chrono::seconds(10));
                // The daemon needs time to open its port, so early attempts may fail and are
                // simply repeated until this text appears.
                return listing.out.find("Succeeded! Connection established") != std::string::npos;
            },
            30000);
        QVERIFY2(connected, ("amulecmd could not reach amuled:\n" + Joined(listing) + "\namuled said:\n" +
                             ReadFile(daemonLog))
                                .c_str());
        // The queue must lack the file before the click; otherwise finding it later would prove
        // nothing.
        QVERIFY2(listing.out.find("qarn hand-off") == std::string::npos, listing.out.c_str());

        // The window's download button, with HOME pointing at the daemon's configuration.
        const QByteArray oldHome = qgetenv("HOME");
        // The ed2k tool queues links under ~/.aMule, which now is the directory amuled was given
        // with -c.
        qputenv("HOME", home.path().toUtf8());
        // The size is 7 * 1024 * 1024 = 7340032 bytes, matching the "7 MB" of the hit. The name
        // mixes spaces and Chinese characters to exercise quoting and encoding on the way.
        const std::u16string link =
            u"ed2k://|file|qarn hand-off 测试.avi|7340032|0F1E2D3C4B5A69788796A5B4C3D2E1F0|/";
        TMainForm& form = window_->form;
        form.BeginBusy(QStringLiteral("搜索中，请稍后！"));
        form.HandleSearchResult(SearchReplyBody(u"amule", {HitText{u"hand-off", u"title", u"7 MB", link}}));
        QTest::qWait(50);
        TResultList* list = TMainForm::ResultListOf(form.MainPageControl->currentWidget());
        QVERIFY(list);
        QTest::mouseClick(list->VisibleRows().front()->DownloadButton, Qt::LeftButton);
        qputenv("HOME", oldHome);
        // The conditional keeps front() from being called on an empty list if the message is
        // evaluated although the check passes.
        QVERIFY2(boxes_.Seen().empty(), boxes_.Seen().empty() ? "" : qPrintable(boxes_.Seen().front().text));

        // amuled reads the queued links file every few seconds.
        const bool listed = QTest::qWaitFor(
            [&] {
                listing = RunProcess(showDl, {}, std::chrono::seconds(10));
                // The hash is plain ASCII and unique to this link, so it identifies the entry
                // however the name is printed.
                return listing.out.find("0F1E2D3C4B5A69788796A5B4C3D2E1F0") != std::string::npos;
            },
            30000);
        QVERIFY2(listed, ("the file never appeared in the download queue:\n" + Joined(listing)).c_str());
        // Only the ASCII part of the name is compared, so the result does not depend on how
        // amulecmd prints the Chinese characters.
        QVERIFY2(listing.out.find("qarn hand-off") != std::string::npos, listing.out.c_str());
        qInfo().noquote() << QString::fromStdString(listing.out);
    }

    void cleanupTestCase() { window_.reset(); }
};

int main(int argc, char** argv) {
    return RunGuiTest<AmuleHandOffTest>(argc, argv);
}

#include "test_amule_handoff.moc"
