#pragma once

// Shared pieces of the window tests: a fake search service on loopback (answers by the unsealed function
// name, serves plain pages too), a watcher that records and answers modal boxes, and a recorder for the
// addresses handed to the desktop.

#include "Crypto.h"
#include "Marshal.h"
#include "Settings.h"
#include "TextConv.h"
#include "support/ScriptedServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::test {

inline Settings TestSettings(const std::string& hostPort) {
    Settings s = Settings::BuildDefaults();
    s.serviceHost = hostPort;
    s.replyTimeoutMs = 10000;
    const std::string base = "http://" + hostPort;
    s.ad1Url = base;
    s.ad2Url = base + "/guide";
    s.webUrl = base + "/";
    s.vipUrl = base + "/vip";
    s.downloadSite = base + "/download";
    s.cloudPlayUrl = base;
    return s;
}

// The wire text of a reply envelope whose two fields are sealed under the pass phrase.
inline std::string SealedEnvelope(std::u16string_view name, std::u16string_view body,
                                  std::u16string_view passphrase) {
    TResponseObject reply;
    reply.FunctionName = SealText(name, passphrase);
    reply.BodyString = SealText(body, passphrase);
    return Utf16ToUtf8(ToJsonText(reply));
}

inline std::string HttpResponse(std::string_view status, std::string_view contentType, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

inline std::u16string ClientIniBody(const std::vector<std::u16string>& hotwords,
                                    const std::vector<std::u16string>& av,
                                    const std::vector<std::u16string>& movies) {
    TNyxQarnDesktopClientIniResponse r;
    r.Hotwords = hotwords;
    r.AVList = av;
    r.MovieList = movies;
    return ToJsonText(r);
}

inline std::u16string CheckUpdateBody(bool needUpdate, std::u16string url) {
    TNyxQarnDesktopCheckUpdateResponse r;
    r.NeedUpdate = needUpdate;
    r.DownloadURL = std::move(url);
    return ToJsonText(r);
}

// A loopback stand-in for the search service. POST /api/REST is answered by the request's (unsealed)
// function name; GET requests are answered from a table of pages. A held reply waits until Release().
class FakeService final {
public:
    struct Reply {
        std::string envelope;   // the reply body as sent (normally SealedEnvelope(...))
        bool held = false;      // wait for Release() before answering
        bool hangUp = false;    // close the connection without answering
    };
    struct Page {
        std::string contentType;
        std::string body;
    };

    explicit FakeService(std::u16string passphrase = Settings::BuildDefaults().passphrase)
        : passphrase_(std::move(passphrase)) {
        server_ = std::make_unique<ScriptedServer>([this](Connection& c) { Serve(c); });
    }
    ~FakeService() {
        Release();
        server_.reset();
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string HostPort() const { return server_->HostPort(); }
    std::string BaseUrl() const { return "http://" + HostPort(); }
    const std::u16string& Passphrase() const { return passphrase_; }

    void SetReply(const std::u16string& functionName, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[functionName] = std::move(reply);
    }
    // Convenience: a sealed reply carrying the same function name.
    void SetBody(const std::u16string& functionName, const std::u16string& body, bool held = false) {
        SetReply(functionName, Reply{SealedEnvelope(functionName, body, passphrase_), held, false});
    }
    void SetPage(const std::string& path, std::string contentType, std::string body) {
        std::lock_guard lock(mutex_);
        pages_[path] = Page{std::move(contentType), std::move(body)};
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Function names of the service requests received so far.
    std::vector<std::u16string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void Serve(Connection& c) {
        const std::string& request = c.Request();
        if (request.rfind("GET ", 0) == 0) {
            const auto end = request.find(' ', 4);
            std::string path = request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
            if (const auto q = path.find('?'); q != std::string::npos) {
                path.resize(q);
            }
            Page page;
            bool found = false;
            {
                std::lock_guard lock(mutex_);
                if (auto it = pages_.find(path); it != pages_.end()) {
                    page = it->second;
                    found = true;
                }
            }
            c.Send(found ? HttpResponse("200 OK", page.contentType, page.body)
                         : HttpResponse("404 Not Found", "text/plain", "not found"));
            return;
        }
        std::u16string name;
        try {
            if (auto envelope = FromJsonText<TRequestObject>(std::string_view(c.Body()))) {
                name = UnsealText(envelope->FunctionName, passphrase_);
            }
        } catch (const std::exception&) {
            name.clear();
        }
        Reply reply;
        bool found = false;
        {
            std::unique_lock lock(mutex_);
            calls_.push_back(name);
            if (auto it = replies_.find(name); it != replies_.end()) {
                reply = it->second;
                found = true;
            }
            if (found && reply.held) {
                cv_.wait(lock, [this] { return released_; });
            }
        }
        if (!found) {
            c.Send(HttpResponse("404 Not Found", "text/plain", "no reply scripted"));
            return;
        }
        if (reply.hangUp) {
            return;
        }
        c.Send(HttpResponse("200 OK", "application/json", reply.envelope));
    }

    std::u16string passphrase_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::u16string, Reply> replies_;
    std::map<std::string, Page> pages_;
    std::vector<std::u16string> calls_;
    std::unique_ptr<ScriptedServer> server_;
};

// What a modal box showed.
struct SeenBox {
    QString objectName;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Looks at the active modal widget every 20 ms, records each message box once and, while answering is
// on, presses its first button.
class ModalWatcher final {
public:
    ModalWatcher() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    void SetAnswering(bool on) { answering_ = on; }
    // Asked on every look while a box is open (the checks of a test that must run inside the box's own
    // event loop); true presses the box's first button. Replaces SetAnswering.
    void SetDecider(std::function<bool(QMessageBox*)> decider) { decider_ = std::move(decider); }
    const std::vector<SeenBox>& Seen() const { return seen_; }
    void Clear() { seen_.clear(); }
    // The modal box open right now, if any.
    static QMessageBox* Open() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

private:
    void Poll() {
        QMessageBox* box = Open();
        if (box == nullptr) {
            return;
        }
        if (recorded_ != box) {
            recorded_ = box;
            SeenBox seen;
            seen.objectName = box->objectName();
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            for (QAbstractButton* b : box->buttons()) {
                seen.buttons << b->text();
            }
            seen_.push_back(seen);
        }
        const bool answer = decider_ ? decider_(box) : answering_;
        if (answer && !box->buttons().isEmpty()) {
            box->buttons().first()->click();
        }
    }

    QTimer timer_;
    bool answering_ = true;
    std::function<bool(QMessageBox*)> decider_;
    QPointer<QMessageBox> recorded_;
    std::vector<SeenBox> seen_;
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
    static constexpr const char* kSchemes[] = {"http", "https", "file", "ftp", "mailto", "javascript", "data"};
    QList<QUrl> urls_;
};

} // namespace qarn::test
