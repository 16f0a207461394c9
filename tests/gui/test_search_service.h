#pragma once

// A loopback search service for the window's tests and benchmarks: it unseals what the client sends and
// answers with scripted, sealed replies. No QtTest here, so benchmarks can use it too.

#include "Crypto.h"
#include "DefineUnit.h"
#include "Marshal.h"
#include "Settings.h"
#include "TextConv.h"
#include "../support/ScriptedServer.h"

#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

// One exchange as the service saw it, both fields unsealed.
struct SeenExchange {
    std::u16string functionName;
    std::u16string body;
};

// A search service on 127.0.0.1. Replies per function name are business bodies (sealed here); a search
// body may be set per test. Every other request (the shopping page's GET) gets a 404.
class FakeSearchService final {
public:
    FakeSearchService()
        : passphrase_(Settings::FromEnvironment().passphrase),
          server_([this](Connection& c) { Serve(c); })
    {
        SetReply(kFnClientIni,
                 uR"({"Result":0,"ResultMessage":"","Hotwords":["热词一","hot two"],)"
                 uR"("AVList":["av-a","av-b","av-c","av-d","av-e"],"MovieList":["movie-x","movie-y","movie-z"]})");
        SetReply(kFnCheckUpdate, uR"({"Result":0,"ResultMessage":"","NeedUpdate":false,"DownloadURL":""})");
        SetReply(kFnSearch, uR"({"Result":0,"ResultMessage":"","SearchResult":[],"SearchString":""})");
    }

    std::string HostPort() const { return server_.HostPort(); }

    void SetReply(const std::u16string& functionName, const std::u16string& body)
    {
        std::lock_guard lock(mutex_);
        replies_[functionName] = body;
    }
    // A search reply built from the request's SearchString (called on the server's thread).
    void SetSearchReplier(std::function<std::u16string(const std::u16string& searchString)> replier)
    {
        std::lock_guard lock(mutex_);
        searchReplier_ = std::move(replier);
    }

    std::vector<SeenExchange> Seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<SeenExchange> SeenSearches() const
    {
        std::vector<SeenExchange> out;
        for (auto& e : Seen()) {
            if (e.functionName == kFnSearch)
                out.push_back(e);
        }
        return out;
    }
    // The SearchString of every search request, in order.
    std::vector<QString> SearchedTexts() const
    {
        std::vector<QString> out;
        for (auto& e : SeenSearches()) {
            auto request = FromJsonText<TNyxQarnDesktopSearchRequest>(e.body);
            out.push_back(request ? QString::fromStdU16String(request->SearchString) : QStringLiteral("<no record>"));
        }
        return out;
    }

private:
    void Serve(Connection& c)
    {
        const std::string& raw = c.Request();
        if (!raw.starts_with("POST /api/REST ")) {
            c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::u16string reply;
        try {
            auto envelope = FromJsonText<TRequestObject>(std::string(c.Body()));
            if (!envelope)
                throw std::runtime_error("no envelope");
            SeenExchange seen{UnsealText(envelope->FunctionName, passphrase_),
                              UnsealText(envelope->BodyString, passphrase_)};
            std::u16string body;
            std::function<std::u16string(const std::u16string&)> replier;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                body = replies_[seen.functionName];
                if (seen.functionName == kFnSearch)
                    replier = searchReplier_;
            }
            // Outside the lock: a replier may hold the reply back while the test looks at Seen().
            if (replier) {
                auto request = FromJsonText<TNyxQarnDesktopSearchRequest>(seen.body);
                body = replier(request ? request->SearchString : std::u16string());
            }
            TResponseObject response{SealText(seen.functionName, passphrase_), SealText(body, passphrase_)};
            reply = ToJsonText(response);
        } catch (const std::exception&) {
            c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string bytes = Utf16ToUtf8(reply);
        c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(bytes.size()) +
               "\r\nConnection: close\r\n\r\n" + bytes);
    }

    std::u16string passphrase_;
    mutable std::mutex mutex_;
    std::map<std::u16string, std::u16string> replies_;
    std::function<std::u16string(const std::u16string&)> searchReplier_;
    std::vector<SeenExchange> seen_;
    ScriptedServer server_; // last: its threads stop before the members above go
};

// Settings that point every address of the window at the fake service (nothing leaves the machine).
inline Settings SettingsFor(const FakeSearchService& service)
{
    Settings s = Settings::FromEnvironment();
    const std::string base = "http://" + service.HostPort();
    s.serviceHost = service.HostPort();
    s.cloudPlayUrl = "http://127.0.0.1:9";
    s.downloadSite = base + "/download";
    s.webUrl = base + "/";
    s.ad1Url = base;
    s.ad2Url = base + "/guide";
    s.vipUrl = base + "/vip";
    s.replyTimeoutMs = 10000;
    return s;
}

// A search reply body with the given hits (each {SubTitle, Title, Size, ED2K}); nullopt = a null element.
struct HitText {
    std::u16string subTitle, title, size, ed2k;
};
inline std::u16string SearchReplyBody(const std::u16string& searchString,
                                      const std::vector<std::optional<HitText>>& hits)
{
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

inline std::u16string Ed2kLink(const std::u16string& name, int size = 1024)
{
    return u"ed2k://|file|" + name + u"|" + Utf8ToUtf16(std::to_string(size)) + u"|0123456789ABCDEF0123456789ABCDEF|/";
}

// N hits named "hit 0" .. "hit N-1".
inline std::u16string NumberedReply(const std::u16string& searchString, int count)
{
    std::vector<std::optional<HitText>> hits;
    for (int i = 0; i < count; ++i) {
        const auto n = Utf8ToUtf16(std::to_string(i));
        hits.push_back(HitText{u"hit " + n, u"title " + n, n + u" MB", Ed2kLink(u"file" + n + u".avi")});
    }
    return SearchReplyBody(searchString, hits);
}

} // namespace qarn::test
