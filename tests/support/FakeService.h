#pragma once

// A loopback stand-in for the search service, for the client's tests and benchmarks: it unseals what the
// client posts, records it, and answers by the request's function name with scripted replies (sealed, held
// back, or a hang-up); GET requests get pages from a table. Also the settings that point the client at it
// and builders of the business bodies it answers with. Neither Qt nor a test framework here: the window's
// tests, the command line's and the benchmarks use it alike.
//
//   qarn::test::FakeService service;
//   service.SetDefaultReplies();                           // start-up data, no update, searches find nothing
//   service.SetBody(kFnSearch, NumberedReply(u"x", 3));    // or SetSearchReplier(...) per search
//   TMainForm form(qarn::test::SettingsFor(service.HostPort()));

#include "ScriptedServer.h"

#include "DefineUnit.h"
#include "Envelope.h"
#include "Marshal.h"
#include "Settings.h"
#include "TextConv.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::test {

inline std::string HttpResponse(std::string_view status, std::string_view contentType,
                                std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// Business bodies.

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

// One hit of a search reply.
struct HitText {
    std::u16string subTitle, title, size, ed2k;
};

// A search reply body with the given hits, numbered from 1; nullopt stands for a null element.
inline std::u16string SearchReplyBody(const std::u16string& searchString,
                                      const std::vector<std::optional<HitText>>& hits) {
    TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = searchString;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (!hits[i]) {
            reply.SearchResult.push_back(nullptr);
            continue;
        }
        auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        hit->ID = Utf8ToUtf16(std::to_string(i + 1));
        hit->SubTitle = hits[i]->subTitle;
        hit->Title = hits[i]->title;
        hit->Size = hits[i]->size;
        hit->EXT = u"avi";
        hit->ED2K = hits[i]->ed2k;
        reply.SearchResult.push_back(hit);
    }
    return ToJsonText(reply);
}

inline std::u16string Ed2kLink(const std::u16string& name, int size = 1024) {
    return u"ed2k://|file|" + name + u"|" + Utf8ToUtf16(std::to_string(size)) +
           u"|0123456789ABCDEF0123456789ABCDEF|/";
}

// N hits: "hit 0" .. "hit N-1", titled "title <i>", "<i> MB", links to "file<i>.avi".
inline std::u16string NumberedReply(const std::u16string& searchString, int count) {
    std::vector<std::optional<HitText>> hits;
    for (int i = 0; i < count; ++i) {
        const auto n = Utf8ToUtf16(std::to_string(i));
        hits.push_back(HitText{u"hit " + n, u"title " + n, n + u" MB", Ed2kLink(u"file" + n + u".avi")});
    }
    return SearchReplyBody(searchString, hits);
}

// One exchange as the service saw it, both fields unsealed (both empty when the post was no envelope).
struct SeenExchange {
    std::u16string functionName;
    std::u16string body;
};

class FakeService final {
public:
    struct Reply {
        std::string envelope; // the reply body as sent (normally SealReplyEnvelope(...))
        bool held = false;    // wait for Release() before answering
        bool hangUp = false;  // close the connection without answering
    };
    // Builds a search's business reply from the request's SearchString (on the server's thread; it may
    // hold the reply back while the test looks on).
    using SearchReplier = std::function<std::u16string(const std::u16string& searchString)>;

    explicit FakeService(std::u16string passphrase = Settings::BuildDefaults().passphrase)
        : passphrase_(std::move(passphrase)), server_([this](Connection& c) { Serve(c); }) {}
    ~FakeService() { Release(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string HostPort() const { return server_.HostPort(); }
    std::string BaseUrl() const { return "http://" + HostPort(); }
    const std::u16string& Passphrase() const noexcept { return passphrase_; }

    // A function with no reply gets a 404.
    void SetReply(const std::u16string& functionName, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[functionName] = std::move(reply);
    }
    // A sealed reply carrying the same function name.
    void SetBody(const std::u16string& functionName, const std::u16string& body, bool held = false) {
        SetReply(functionName, Reply{SealReplyEnvelope(functionName, body, passphrase_), held, false});
    }
    // The start-up data (two hot words, five AV and three movie entries), no update, and searches that find
    // nothing.
    void SetDefaultReplies() {
        SetBody(
            kFnClientIni,
            uR"({"Result":0,"ResultMessage":"","Hotwords":["热词一","hot two"],)"
            uR"("AVList":["av-a","av-b","av-c","av-d","av-e"],"MovieList":["movie-x","movie-y","movie-z"]})");
        SetBody(kFnCheckUpdate, uR"({"Result":0,"ResultMessage":"","NeedUpdate":false,"DownloadURL":""})");
        SetBody(kFnSearch, uR"({"Result":0,"ResultMessage":"","SearchResult":[],"SearchString":""})");
    }
    // Takes the place of the search reply while set; an empty one gives it back.
    void SetSearchReplier(SearchReplier replier) {
        std::lock_guard lock(mutex_);
        searchReplier_ = std::move(replier);
    }
    void SetPage(const std::string& path, std::string contentType, std::string body) {
        std::lock_guard lock(mutex_);
        pages_[path] = Page{std::move(contentType), std::move(body)};
    }
    // Lets every held reply go, now and from now on.
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // Connections accepted so far (a request that is no exchange counts too).
    int Connections() const noexcept { return server_.Connections(); }
    // Every exchange posted so far, in order.
    std::vector<SeenExchange> Seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Their function names.
    std::vector<std::u16string> Calls() const {
        std::vector<std::u16string> out;
        for (const auto& e : Seen()) {
            out.push_back(e.functionName);
        }
        return out;
    }
    std::vector<SeenExchange> SeenSearches() const {
        std::vector<SeenExchange> out;
        for (auto& e : Seen()) {
            if (e.functionName == kFnSearch) {
                out.push_back(e);
            }
        }
        return out;
    }

private:
    struct Page {
        std::string contentType;
        std::string body;
    };

    void Serve(Connection& c) {
        const std::string& request = c.Request();
        if (request.starts_with("GET ")) {
            ServePage(c);
            return;
        }
        SeenExchange seen;
        bool opened = false;
        try {
            if (auto request = OpenRequestEnvelope(c.Body(), passphrase_)) {
                seen.functionName = std::move(request->functionName);
                seen.body = std::move(request->body);
                opened = true;
            }
        } catch (const std::exception&) {
            seen = SeenExchange();
        }
        std::optional<Reply> reply;
        SearchReplier replier;
        {
            std::unique_lock lock(mutex_);
            seen_.push_back(seen);
            if (seen.functionName == kFnSearch) {
                replier = searchReplier_;
            }
            if (auto it = replies_.find(seen.functionName); opened && !replier && it != replies_.end()) {
                reply = it->second;
                cv_.wait(lock, [&] { return !reply->held || released_; });
            }
        }
        if (!opened) {
            c.Send(HttpResponse("400 Bad Request", "text/plain", "not a request envelope"));
            return;
        }
        if (replier) {
            // Outside the lock: the replier may hold the reply back while the test looks at Seen().
            const auto search = FromJsonText<TNyxQarnDesktopSearchRequest>(seen.body);
            reply = Reply{SealReplyEnvelope(
                seen.functionName, replier(search ? search->SearchString : std::u16string()), passphrase_)};
        }
        if (!reply) {
            c.Send(HttpResponse("404 Not Found", "text/plain", "no reply scripted"));
            return;
        }
        if (!reply->hangUp) {
            c.Send(HttpResponse("200 OK", "application/json", reply->envelope));
        }
    }

    void ServePage(Connection& c) {
        const std::string& request = c.Request();
        const auto end = request.find(' ', 4);
        std::string path = request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        if (const auto q = path.find('?'); q != std::string::npos) {
            path.resize(q);
        }
        std::optional<Page> page;
        {
            std::lock_guard lock(mutex_);
            if (auto it = pages_.find(path); it != pages_.end()) {
                page = it->second;
            }
        }
        c.Send(page ? HttpResponse("200 OK", page->contentType, page->body)
                    : HttpResponse("404 Not Found", "text/plain", "not found"));
    }

    std::u16string passphrase_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::u16string, Reply> replies_;
    SearchReplier searchReplier_;
    std::map<std::string, Page> pages_;
    std::vector<SeenExchange> seen_;
    ScriptedServer server_; // last: its threads stop before the members above go
};

// Settings that point every address of the client at `hostPort` (nothing leaves the machine). The cloud
// player's address is a port where nothing listens: the tests catch its addresses at the desktop hand-off.
inline Settings SettingsFor(const std::string& hostPort) {
    Settings s = Settings::BuildDefaults();
    const std::string base = "http://" + hostPort;
    s.serviceHost = hostPort;
    s.replyTimeoutMs = 10000;
    s.ad1Url = base;
    s.ad2Url = base + "/guide";
    s.webUrl = base + "/";
    s.vipUrl = base + "/vip";
    s.downloadSite = base + "/download";
    s.cloudPlayUrl = "http://127.0.0.1:9";
    return s;
}

} // namespace qarn::test
