#pragma once

// The service's one HTTP function, POST /api/REST: the envelope opened, the function it names run against the
// catalog, the reply sealed. Keywords.h splits the search text, HitFormat.h makes each hit's texts,
// ReplyCache.h keeps sealed search replies and CatalogStore.h stands for the catalog (its search, query log
// and hot words).

#include "CatalogStore.h"
#include "DefineUnit.h"
#include "Envelope.h"
#include "ReplyCache.h"
#include "ServiceConfig.h"
#include "ServiceMetrics.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qarn {

// Result codes of the service's business replies.
enum class ServiceResult : std::int32_t {
    Ok = 0,
    UnknownFunction = 1,
    BadRequest = 2,
    ServiceError = 3,
};

// One answer of POST /api/REST, independent of any socket.
struct RestOutcome {
    int status = 200;
    // Shared rather than copied with the reply cache: a reply of a thousand hits is about a megabyte.
    std::shared_ptr<const std::string> body;
    std::string contentType = "application/json";
    std::string rejection; // why the request was turned away (for the log); empty when it was served

    std::string_view Body() const { return body ? std::string_view(*body) : std::string_view(); }
    void SetBody(std::string text) { body = std::make_shared<const std::string>(std::move(text)); }
};

inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSearchUnits = 1024; // UTF-16 code units of one search text
inline constexpr std::size_t kMaxSearchTerms = 32;

// A search asked through the web pages (WebPages.h).
struct WebSearchOutcome {
    enum class Status { Done, NoKeywords, TooLong, Loading };
    Status status = Status::Done;
    std::vector<CatalogHit> hits; // best first, at most max_results
    bool cutShort = false;
};

// Reads an envelope, unseals it, runs the named function against the catalog and seals the reply.
class Endpoint final {
public:
    Endpoint(CatalogStore& catalog, ServiceConfig config, std::u16string passphrase);
    // The same, owning the catalog's store.
    Endpoint(std::unique_ptr<CatalogStore> catalog, ServiceConfig config, std::u16string passphrase);
    // Writes the searches not yet logged.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // `client`: the sender's address (its searches count once a day towards a hot word).
    RestOutcome HandleRestRequest(std::string_view body, std::string_view client = {});

    const ServiceConfig& Config() const { return config_; }

    // Counts searches, their times and the web pages served from now on (null: none); `metrics` must
    // outlive the endpoint. Set before requests come.
    void SetMetrics(ServiceMetrics* metrics) { metrics_ = metrics; }
    void CountWebPage() {
        if (metrics_ != nullptr) {
            metrics_->WebPages().Add();
        }
    }

    // The search of the client's function, for the web pages: the same keyword limits, index, time budget
    // and query log (`client` is the sender's address).
    WebSearchOutcome SearchForWeb(std::u16string_view text, std::string_view client);
    // The hot words the client's start-up data carries.
    std::vector<std::string> Hotwords() const;
    // The catalog's files of one hash (upper-case hex); empty when the catalog cannot be read.
    std::vector<CatalogHit> FilesWithHash(const std::string& hash);

    // Searches are refused until the search index holds the whole catalog, and while the catalog's
    // database does not answer.
    // Searches are answered: the index holds the catalog (or held it a moment ago: Stale).
    bool Ready() const {
        const CatalogStore::State state = store_.CurrentState();
        return state == CatalogStore::State::Ready || state == CatalogStore::State::Stale;
    }
    CatalogStore::State State() const { return store_.CurrentState(); }
    bool WaitReady(std::chrono::milliseconds timeout) { return store_.WaitReady(timeout); }
    // Returns once every change committed to the catalog before the call shows in searches.
    bool WaitCaughtUp(std::chrono::milliseconds timeout) { return store_.WaitCaughtUp(timeout); }
    // The catalog's figures for the metrics.
    CatalogReading ReadCatalog() const;
    // Writes the searches answered so far and counts the hot words again (normally done every
    // hotword_refresh_seconds).
    void RefreshHotwords();

private:
    std::u16string ClientIni(std::u16string_view body);
    // The whole outcome of a search: answered from the cache when it can be.
    RestOutcome Search(const OpenedRequest& envelope, std::string_view client);
    std::u16string CheckUpdate(std::u16string_view body);
    // The index's search under the time budget; a search cut short is noted in the service log.
    SearchOutcome SearchIndexFor(const std::vector<std::string>& terms) const;
    // Why searches are refused now (for the client), when they are.
    std::string Refusal() const;

    std::unique_ptr<CatalogStore> owned_; // the store when the endpoint owns it
    CatalogStore& store_;
    ServiceConfig config_;
    // A search's end, for the metrics: `started` is when it was taken up.
    void CountSearch(ServiceMetrics::Surface surface, ServiceMetrics::Outcome outcome,
                     std::chrono::steady_clock::time_point started) const;

    std::u16string passphrase_;
    ReplyCache replies_;
    ServiceMetrics* metrics_ = nullptr;
};

} // namespace qarn
