/*
 * Answers the desktop client's sealed requests and the web pages' searches from the catalog store.
 * HandleRestRequest opens the envelope, chooses a handler by function name and seals the JSON it
 * returns; Search seals its own replies, because it keeps them sealed in a cache tied to the
 * store's generation number. SearchForWeb takes the same steps without envelope or cache, and
 * shares the time budget, log entry and metrics code with Search. Until an envelope is open, a
 * fault can only be answered in plain text; after that, a bad request gets a sealed reply with a
 * result code.
 */
#include "Endpoint.h"

#include "Ed2kLink.h"
#include "Envelope.h"
#include "Errors.h"
#include "HitFormat.h"
#include "Keywords.h"
#include "Marshal.h"
#include "SearchIndex.h"
#include "SearchReply.h"
#include "ServiceLog.h"
#include "ShownText.h"
#include "TextConv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qarn {

namespace {

// A business request that cannot be served; answered with a reply carrying the code and text.
class EBadRequest : public std::runtime_error {
public:
    EBadRequest(ServiceResult code, const std::string& text) : std::runtime_error(text), code_(code) {}
    ServiceResult Code() const { return code_; }

private:
    ServiceResult code_;
};

// A refusal in the reply record of the function asked, so that the client can still read it (its own fields
// empty, NeedUpdate false); an unknown function gets just the two result members.
template <typename Reply> std::u16string RefusalOf(ServiceResult code, const std::string& text) {
    Reply reply;
    reply.Result = static_cast<std::int32_t>(code);
    reply.ResultMessage = Utf8ToUtf16(text);
    return ToJsonText(reply);
}

// Must know each function that HandleRestRequest serves: one left out here would have its refusals
// sent without its own fields.
std::u16string ErrorReply(std::u16string_view function, ServiceResult code, const std::string& text) {
    if (function == kFnSearch) {
        return RefusalOf<TNyxQarnDesktopSearchResponse>(code, text);
    }
    if (function == kFnClientIni) {
        return RefusalOf<TNyxQarnDesktopClientIniResponse>(code, text);
    }
    if (function == kFnCheckUpdate) {
        return RefusalOf<TNyxQarnDesktopCheckUpdateResponse>(code, text);
    }
    const nlohmann::json reply = {{"Result", static_cast<std::int32_t>(code)}, {"ResultMessage", text}};
    // The last argument makes dump escape everything outside ASCII, so the bytes can be widened
    // one by one without decoding UTF-8.
    return WidenBytes(reply.dump(-1, ' ', true));
}

// Turns both ways a body can fail, an exception and an empty result, into EBadRequest. Search
// catches that itself; for the other handlers HandleRestRequest does.
template <typename R> R ReadRequest(std::u16string_view body) {
    std::optional<R> request;
    try {
        request = FromJsonText<R>(body);
    } catch (const EMarshallingError&) {
        throw EBadRequest(ServiceResult::BadRequest, "request body does not fit the function");
    }
    if (!request) {
        throw EBadRequest(ServiceResult::BadRequest, "request body is not a JSON object");
    }
    return std::move(*request);
}

std::vector<std::u16string> Widen(const std::vector<std::string>& texts) {
    std::vector<std::u16string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        out.push_back(Utf8ToUtf16(text));
    }
    return out;
}

// Wall-clock time, for log entries. Durations and deadlines here use steady_clock, which does not
// jump when the system time is set.
std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The log keeps the keywords in one normal form, so "a  b" and "a b" count as the same search, and as text
// only: a control character or a byte that is not UTF-8 is kept as U+FFFD, so that an operator reading the
// log in a terminal never gets its escape sequences.
QueryLogEntry LogEntryFor(const std::vector<std::string>& terms, std::string_view client) {
    // Fills in just the text, its key and the client. The caller adds `hits`, `at` and, for a
    // fresh search, `cutShort` once the outcome is known.
    QueryLogEntry entry;
    for (const auto& term : terms) {
        entry.text += (entry.text.empty() ? "" : " ") + term;
    }
    entry.text = ReplaceControls(entry.text);
    // Taken after ReplaceControls, so that the key belongs to the text as it is logged.
    entry.folded = VoteKeyOf(entry.text);
    entry.client = ReplaceControls(client);
    return entry;
}

} // namespace

// replies_ is sized from the member config_, because the parameter has been moved from by then;
// config_ must therefore be declared before replies_. The cast comes before the shift so that 2048
// MiB and more do not overflow an int; 128 gives 134217728 bytes.
Endpoint::Endpoint(CatalogStore& catalog, ServiceConfig config, std::u16string passphrase)
    : store_(catalog), config_(std::move(config)), passphrase_(std::move(passphrase)),
      replies_(static_cast<std::size_t>(config_.replyCacheMb) << 20) {}

// As above, and owned_ must be declared before store_, which is set from *owned_. The pointer must
// not be null.
Endpoint::Endpoint(std::unique_ptr<CatalogStore> catalog, ServiceConfig config, std::u16string passphrase)
    : owned_(std::move(catalog)), store_(*owned_), config_(std::move(config)),
      passphrase_(std::move(passphrase)), replies_(static_cast<std::size_t>(config_.replyCacheMb) << 20) {}

void Endpoint::RefreshHotwords() {
    store_.RefreshHotwords();
}

// Meant for when Ready() is false: any state but Unreachable is reported as still loading.
std::string Endpoint::Refusal() const {
    if (store_.CurrentState() == CatalogStore::State::Unreachable) {
        return "the catalog database is unreachable; search again shortly";
    }
    return "the service is still loading its catalog; search again shortly";
}

Endpoint::~Endpoint() = default;

// Checks go from cheap to costly: size, envelope, then function. `reject` answers in plain text
// with an HTTP status, while EBadRequest leaves the status alone and is sealed like a normal
// reply. In both cases `rejection` hands the reason to the caller.
RestOutcome Endpoint::HandleRestRequest(std::string_view body, std::string_view client) {
    RestOutcome outcome;
    auto reject = [&outcome](int status, const std::string& text) {
        outcome.status = status;
        outcome.SetBody(text + "\n");
        outcome.contentType = "text/plain; charset=utf-8";
        outcome.rejection = text;
        return outcome;
    };
    // Comes first, so that no unsealing work is spent on an oversized body.
    if (body.size() > kMaxRequestBody) {
        return reject(413, "request body over 1 MiB");
    }
    std::optional<OpenedRequest> request;
    try {
        request = OpenRequestEnvelope(body, passphrase_);
    } catch (const EOSError&) {
        return reject(400, "envelope fields do not unseal");
    }
    if (!request) {
        return reject(400, "body is not a request envelope");
    }
    const std::u16string& function = request->functionName;

    std::u16string reply;
    try {
        if (function == kFnSearch) {
            // Returns directly: the outcome already holds a sealed body, and going on would seal
            // it a second time.
            return Search(*request, client);
        }
        if (function == kFnClientIni) {
            reply = ClientIni(request->body);
        } else if (function == kFnCheckUpdate) {
            reply = CheckUpdate(request->body);
        } else {
            throw EBadRequest(ServiceResult::UnknownFunction, "unknown function");
        }
    } catch (const EBadRequest& e) {
        reply = ErrorReply(function, e.Code(), e.what());
        outcome.rejection = e.what();
    } catch (const ECatalogError& e) {
        return reject(500, std::string("catalog error: ") + e.what());
    }

    outcome.SetBody(SealReplyEnvelope(*request, reply, passphrase_));
    return outcome;
}

// The store's words come first and the configured ones fill the remaining places, skipping
// repeats. With hotwordCount 8, six words from the store and three configured, one of them a
// repeat, the result is eight. The store's own list is not shortened here.
std::vector<std::string> Endpoint::Hotwords() const {
    std::vector<std::string> hotwords = store_.Hotwords();
    for (const auto& word : config_.hotwords) {
        if (hotwords.size() >= static_cast<std::size_t>(config_.hotwordCount)) {
            break;
        }
        if (std::find(hotwords.begin(), hotwords.end(), word) == hotwords.end()) {
            hotwords.push_back(word);
        }
    }
    return hotwords;
}

std::u16string Endpoint::ClientIni(std::u16string_view body) {
    // The parsed request is not used; the call is there to refuse a body that does not fit.
    ReadRequest<TNyxQarnDesktopClientIniRequest>(body);
    TNyxQarnDesktopClientIniResponse reply;
    reply.Hotwords = Widen(Hotwords());
    reply.AVList = Widen(config_.avList);
    reply.MovieList = Widen(config_.movieList);
    return ToJsonText(reply);
}

// Refused and failed searches are counted but not timed, so that quick refusals do not pull the
// durations down. Without metrics attached it does nothing.
void Endpoint::CountSearch(ServiceMetrics::Surface surface, ServiceMetrics::Outcome outcome,
                           std::chrono::steady_clock::time_point started) const {
    if (metrics_ == nullptr) {
        return;
    }
    metrics_->Searches(surface, outcome).Add();
    if (outcome == ServiceMetrics::Outcome::Answered || outcome == ServiceMetrics::Outcome::CutShort) {
        metrics_->SearchDuration(surface).Observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

// The order matters: limits, empty text, readiness, cache, index. A body that does not parse and a
// search without keywords return before anything is counted or logged.
RestOutcome Endpoint::Search(const OpenedRequest& envelope, std::string_view client) {
    using Outcome = ServiceMetrics::Outcome;
    const auto started = std::chrono::steady_clock::now();
    const auto count = [&](Outcome how) { CountSearch(ServiceMetrics::Surface::Client, how, started); };
    RestOutcome outcome;
    const auto seal = [&](const std::u16string& reply) {
        return SealReplyEnvelope(envelope, reply, passphrase_);
    };
    const auto refuse = [&](ServiceResult code, const std::string& text) {
        outcome.SetBody(seal(ErrorReply(kFnSearch, code, text)));
        outcome.rejection = text;
        return outcome;
    };
    TNyxQarnDesktopSearchRequest request;
    try {
        request = ReadRequest<TNyxQarnDesktopSearchRequest>(envelope.body);
    } catch (const EBadRequest& e) {
        return refuse(e.Code(), e.what());
    }
    const std::vector<std::string> terms = SplitKeywords(request.SearchString);
    if (request.SearchString.size() > kMaxSearchUnits || terms.size() > kMaxSearchTerms) {
        count(Outcome::Refused);
        return refuse(ServiceResult::BadRequest, "search text too long");
    }
    TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = request.SearchString;
    // Not an error: the reply echoes the text with no hits, even while the catalog is loading.
    if (terms.empty()) {
        outcome.SetBody(seal(ToJsonText(reply)));
        return outcome;
    }
    // Asked before the cache, so a service that is not ready does not answer from kept replies
    // either.
    if (!Ready()) {
        count(Outcome::Refused);
        return refuse(ServiceResult::ServiceError, Refusal());
    }
    QueryLogEntry entry = LogEntryFor(terms, client);
    // The reply echoes both the sealed name and the search text as they came.
    std::string key = NarrowBytes(envelope.sealedFunctionName);
    key += '\n';
    key += Utf16ToUtf8(request.SearchString);

    // Read once before the search and used for both Find and Store. If the catalog changes while
    // the search runs, the reply is filed under the older number and does not pass for one from
    // the newer catalog.
    const std::uint64_t generation = store_.Generation();
    if (auto cached = replies_.Find(key, generation)) {
        // The hit count is kept beside the sealed body, from which it could not be read. A cached
        // answer is logged like a fresh one, so repeated searches still show in the log; cutShort
        // is left alone, as only complete replies are stored.
        entry.hits = cached->hits;
        entry.at = UnixNow();
        store_.Log(std::move(entry));
        outcome.body = std::move(cached->body);
        if (metrics_ != nullptr) {
            metrics_->ReplyCacheHits().Add();
        }
        count(Outcome::Answered);
        return outcome;
    }
    SearchOutcome found;
    try {
        found = SearchIndexFor(terms);
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("search failed: ") + e.what());
        count(Outcome::Failed);
        return refuse(ServiceResult::ServiceError,
                      Ready() ? "the search failed; search again shortly" : Refusal());
    }
    const std::vector<CatalogHit>& hits = found.hits;
    outcome.SetBody(SealSearchReply(envelope, request.SearchString, hits, passphrase_));
    entry.hits = static_cast<int>(hits.size());
    entry.cutShort = found.cutShort;
    entry.at = UnixNow();
    if (!found.cutShort) {
        // A reply cut short by a busy moment is not kept: the next search may find everything.
        replies_.Store(key, generation, {outcome.body, entry.hits});
    }
    count(found.cutShort ? Outcome::CutShort : Outcome::Answered);
    // Comes last, because the entry is moved away here and Store above still reads entry.hits.
    store_.Log(std::move(entry));
    return outcome;
}

// Gives the store a deadline, not a duration: with the default searchBudgetMs, 200 ms after the
// start. Running out of time is no failure; the hits found so far come back with cutShort set.
// ECatalogError passes through to the caller.
SearchOutcome Endpoint::SearchIndexFor(const std::vector<std::string>& terms) const {
    const auto started = std::chrono::steady_clock::now();
    SearchOutcome found =
        store_.Search(terms, config_.maxResults, started + std::chrono::milliseconds(config_.searchBudgetMs));
    if (found.cutShort) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        LogServiceLine("search cut short after " + std::to_string(ms) + " ms with " +
                       std::to_string(found.hits.size()) + " hits");
    }
    return found;
}

// Reports through `status` and plain hits instead of a sealed reply. Each call that gets past the
// checks searches the index, since the cache holds sealed envelopes only.
WebSearchOutcome Endpoint::SearchForWeb(std::u16string_view text, std::string_view client) {
    using Outcome = ServiceMetrics::Outcome;
    const auto started = std::chrono::steady_clock::now();
    const auto count = [&](Outcome how) { CountSearch(ServiceMetrics::Surface::Web, how, started); };
    WebSearchOutcome outcome;
    const std::vector<std::string> terms = SplitKeywords(text);
    if (text.size() > kMaxSearchUnits || terms.size() > kMaxSearchTerms) {
        outcome.status = WebSearchOutcome::Status::TooLong;
        count(Outcome::Refused);
        return outcome;
    }
    if (terms.empty()) {
        outcome.status = WebSearchOutcome::Status::NoKeywords;
        return outcome;
    }
    if (!Ready()) {
        outcome.status = WebSearchOutcome::Status::Loading;
        count(Outcome::Refused);
        return outcome;
    }
    QueryLogEntry entry = LogEntryFor(terms, client);
    SearchOutcome found;
    try {
        found = SearchIndexFor(terms);
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("search failed: ") + e.what());
        // The page sees a failed search as Loading; the metrics keep the two apart as Failed and
        // Refused.
        outcome.status = WebSearchOutcome::Status::Loading;
        count(Outcome::Failed);
        return outcome;
    }
    // The size must be taken before found.hits is moved into the outcome below.
    entry.hits = static_cast<int>(found.hits.size());
    entry.cutShort = found.cutShort;
    entry.at = UnixNow();
    store_.Log(std::move(entry));
    outcome.hits = std::move(found.hits);
    outcome.cutShort = found.cutShort;
    count(found.cutShort ? Outcome::CutShort : Outcome::Answered);
    return outcome;
}

// An empty list can mean an unknown hash or a failed read; only the log line tells which.
std::vector<CatalogHit> Endpoint::FilesWithHash(const std::string& hash) {
    try {
        return store_.FilesWithHash(hash);
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("catalog error: ") + e.what());
        return {};
    }
}

std::u16string Endpoint::CheckUpdate(std::u16string_view body) {
    const auto request = ReadRequest<TNyxQarnDesktopCheckUpdateRequest>(body);
    TNyxQarnDesktopCheckUpdateResponse reply;
    // Strictly less: with latestVersion 1.0, a client at 0.9 is told to update and one at 1.0 is
    // not. The download address is sent either way.
    reply.NeedUpdate = request.NowVersion < config_.latestVersion;
    reply.DownloadURL = Utf8ToUtf16(config_.downloadUrl);
    return ToJsonText(reply);
}

CatalogReading Endpoint::ReadCatalog() const {
    const FeedFigures feed = store_.Feed();
    const CatalogStore::State state = store_.CurrentState();
    CatalogReading reading;
    reading.filesInIndex = static_cast<double>(feed.files);
    reading.filesAdded = static_cast<double>(feed.taken);
    reading.filesRemoved = static_cast<double>(feed.removed);
    // Stale counts as ready but not reachable: searches are still answered while the database is
    // not. Unreachable is neither, Ready is both, and any other state is reachable but not ready.
    reading.reachable = state != CatalogStore::State::Unreachable && state != CatalogStore::State::Stale;
    reading.ready = state == CatalogStore::State::Ready || state == CatalogStore::State::Stale;
    // Before the feed's first pass has ended it shows 0; qarn_catalog_ready tells that the index is loading.
    if (feed.caughtUp.time_since_epoch().count() != 0) {
        reading.feedLagSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - feed.caughtUp).count();
    }
    return reading;
}

} // namespace qarn
