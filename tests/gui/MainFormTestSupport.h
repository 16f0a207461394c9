#pragma once

// The window tests' harness: the fake search service and the modal-box watcher of tests/support, a started
// window against that service, a recorder for the addresses handed to the desktop, and main().

#include "support/BoxWatcher.h"
#include "support/FakeService.h"
#include "support/UserDirs.h"

#include "MainFormUnit.h"
#include "QarnApplication.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <vector>

namespace qarn::test {

// Object names of the modal boxes.
inline const QString kNoticeBox = QStringLiteral("MainMSG");
inline const QString kErrorReport = QStringLiteral("DefaultErrorReport");

// main() of a window test program: a home and XDG folders of the program's own (the window reads and writes
// its search history there) with a recording browser, the real application object (so exceptions reach the
// default error report), the window's skin, then the QtTest run. Makes a recorder the web browser of the
// private XDG folders: xdg-open (which the cloud-play hand-off runs) starts it for http(s) addresses, and so
// does $BROWSER. It appends each address it is given, a line each, to Record(), so no window test ever starts
// a real browser, and the bytes handed over can be compared.
class BrowserRecorder final {
public:
    BrowserRecorder() {
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        const QString dir = data + QStringLiteral("/qarn-test-browser");
        const QString apps = data + QStringLiteral("/applications");
        QDir().mkpath(dir);
        QDir().mkpath(apps);
        QDir().mkpath(config);
        const QString script = dir + QStringLiteral("/browser.sh");
        Write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + Record().toUtf8() + "'\n");
        QFile::setPermissions(script,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        Write(apps + QStringLiteral("/qarn-test-browser.desktop"),
              "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.toUtf8() +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        const QByteArray defaults =
            "[Default Applications]\nx-scheme-handler/http=qarn-test-browser.desktop\n"
            "x-scheme-handler/https=qarn-test-browser.desktop\n";
        Write(config + QStringLiteral("/mimeapps.list"), defaults);
        Write(apps + QStringLiteral("/mimeapps.list"), defaults);
        qputenv("BROWSER", script.toUtf8());
    }

    static QString Record() {
        return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/qarn-test-browser/opened.txt");
    }
    // What the browser was given so far, a line per address.
    static QByteArray Recorded() {
        QFile f(Record());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void Clear() { QFile::remove(Record()); }

private:
    static void Write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(bytes);
        }
    }
};

template <class TestObject> int RunGuiTest(int argc, char** argv) {
    const PrivateUserDirs userDirs;
    const BrowserRecorder browser;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QarnApplication app(argc, argv);
    ApplySkin(app);
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}

// The SearchString of every search the service has seen, in order.
inline std::vector<QString> SearchedTexts(const FakeService& service) {
    std::vector<QString> out;
    for (const SeenExchange& e : service.SeenSearches()) {
        auto request = FromJsonText<TNyxQarnDesktopSearchRequest>(e.body);
        out.push_back(request ? QString::fromStdU16String(request->SearchString)
                              : QStringLiteral("<no record>"));
    }
    return out;
}

// A window against the fake service with its default replies, shown; WaitStarted() waits until the
// start-up exchange has been answered and applied.
struct StartedForm {
    explicit StartedForm(FakeService& service) : form(WithDefaultReplies(service)) {
        form.resize(1040, 600);
        form.show();
    }
    bool WaitStarted() {
        if (!QTest::qWaitForWindowExposed(&form)) {
            return false;
        }
        return QTest::qWaitFor([this] { return !form.Processing() && !form.HotwordLabels().empty(); }, 20000);
    }
    TMainForm form;

private:
    static Settings WithDefaultReplies(FakeService& service) {
        service.SetDefaultReplies();
        return SettingsFor(service.HostPort());
    }
};

// Takes the place of the desktop's handlers for the schemes the tests use and records every address.
class UrlRecorder final : public QObject {
    Q_OBJECT

public:
    UrlRecorder() {
        for (const char* scheme : kSchemes) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
        }
    }
    ~UrlRecorder() override {
        for (const char* scheme : kSchemes) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    const QList<QUrl>& Urls() const noexcept { return urls_; }
    QStringList Addresses() const {
        QStringList out;
        for (const QUrl& u : urls_) {
            out << u.toString();
        }
        return out;
    }
    void Clear() { urls_.clear(); }

public slots:
    void Open(const QUrl& url) { urls_ << url; }

private:
    static constexpr const char* kSchemes[] = {"http",   "https",      "file", "ftp",
                                               "mailto", "javascript", "data"};
    QList<QUrl> urls_;
};

} // namespace qarn::test
