/*
 * Answers the client's sealed requests: HandleRestRequest opens the envelope, picks the function
 * by name and seals the reply. A search splits its text into terms, brings the index up to date,
 * tries ReplyCache under the resulting catalog size, and otherwise queries the catalog and stores
 * the sealed result. Searches with at least one term are handed to QueryLogWriter, whose single
 * thread writes them in batches while the callers wait for a limited time. ClientIni waits for
 * that log too before it counts hot words.
 */
#include "Endpoint.h"

#include "Envelope.h"
#include "Errors.h"
#include "Marshal.h"
#include "ServiceLog.h"
#include "TextConv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qarn {

namespace {

constexpr std::int64_t kHotwordWindowSeconds = 7 * 24 * 3600;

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
template <typename Reply>
std::u16string RefusalOf(ServiceResult code, const std::string& text) {
    // Works for any record with Result and ResultMessage; the other members keep their defaults.
    Reply reply;
    reply.Result = static_cast<std::int32_t>(code);
    reply.ResultMessage = Utf8ToUtf16(text);
    return ToJsonText(reply);
}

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
    // The last argument makes dump escape everything outside ASCII, so WidenBytes gets one byte
    // for each character.
    const nlohmann::json reply = {{"Result", static_cast<std::int32_t>(code)}, {"ResultMessage", text}};
    return WidenBytes(reply.dump(-1, ' ', true));
}

template <typename R>
R ReadRequest(std::u16string_view body) {
    // Two failures end in the same code: FromJsonText throws when the members do not fit the
    // record, and returns nothing when the text is not an object.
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

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsSpace(char16_t c) {
    // Tests single UTF-16 units. None of the values listed is a surrogate, so a character made of
    // two units is not split here.
    return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::vector<std::string> SplitKeywords(std::u16string_view text) {
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !IsSpace(text[i])) {
            ++i;
        }
        // Trailing spaces leave start at the end of the text with nothing after it; without this
        // test they would add an empty term. Text of spaces alone gives an empty list.
        if (i > start) {
            terms.push_back(Utf16ToUtf8(text.substr(start, i - start)));
        }
    }
    return terms;
}

std::string FormatSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The bound is 1023.95 because "%.1f" would round anything from there up to "1024.0". 1048575
    // bytes are 1023.999 KB, so they are divided once more and shown as "1.0 MB". The second
    // condition stops at EB, the last unit; the largest 64-bit size gives "16.0 EB".
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FileExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // No extension for a name without a dot, one whose last dot is its first character, one ending
    // in a dot, or one with more than eight characters after the dot. "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot - 1 > 8) {
        return {};
    }
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || u >= 0x80) {
            return {};
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

std::string ShortTitle(std::string_view name) {
    constexpr std::size_t kMaxChars = 60;
    const std::string ext = FileExtension(name);
    // FileExtension changes case but not length, so its size plus one for the dot is exactly what
    // to cut off.
    std::string title(ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1));
    // Dots and underscores are taken for word separators only when the name has no space:
    // "The.Big_File.mkv" becomes "The Big File", while "Vol. 2 extra.mkv" keeps its dot.
    if (title.find(' ') == std::string::npos) {
        for (char& c : title) {
            if (c == '.' || c == '_') {
                c = ' ';
            }
        }
    }
    if (CountCodePoints(title) > kMaxChars) {
        std::size_t cut = 0;
        // Keeps 59 code points and adds the ellipsis as the 60th. NextCodePoint moves cut by whole
        // characters, so no UTF-8 sequence is split.
        for (std::size_t chars = 0; chars < kMaxChars - 1; ++chars) {
            NextCodePoint(title, cut);
        }
        title = title.substr(0, cut) + "\xE2\x80\xA6";  // U+2026
    }
    return title;
}

// The thread enters Run from the initialiser list and uses the mutex, the condition variable and
// the queue at once, so these must be declared ahead of thread_.
QueryLogWriter::QueryLogWriter(CatalogPool& catalogs) : catalogs_(catalogs), thread_([this] { Run(); }) {}

QueryLogWriter::~QueryLogWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that Run cannot miss it between testing its condition and going
        // to sleep. Run still writes what is pending before it returns, and join waits for that.
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void QueryLogWriter::Log(Catalog::LoggedQuery query) {
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(query));
        // The running count serves as this entry's ticket: it is written once done_ has reached
        // the number.
        mine = ++queued_;
    }
    work_.notify_one();
    WaitWritten(mine);
}

void QueryLogWriter::Sync() {
    std::uint64_t upTo = 0;
    {
        std::lock_guard lock(mutex_);
        // Covers what was queued up to now; searches logged later do not prolong the wait.
        upTo = queued_;
    }
    WaitWritten(upTo);
}

void QueryLogWriter::WaitWritten(std::uint64_t upTo) {
    std::unique_lock lock(mutex_);
    // The result is ignored: after kMaxWait the caller goes on whether or not its entry was
    // written, so a slow disk delays a reply but does not hold it for good.
    written_.wait_for(lock, kMaxWait, [this, upTo] { return done_ >= upTo; });
}

void QueryLogWriter::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        if (pending_.empty()) {
            return;  // stopping, and nothing left
        }
        std::vector<Catalog::LoggedQuery> batch;
        batch.swap(pending_);
        // Read under the same lock as the swap, so upTo is the ticket of the batch's last entry.
        // Entries queued during the write get higher tickets and go together into the next batch.
        const std::uint64_t upTo = queued_;
        // Released during the write, so that other threads can go on queueing.
        lock.unlock();
        try {
            auto catalog = catalogs_.Acquire();
            catalog->LogQueries(batch);
        } catch (const ECatalogError& e) {
            LogServiceLine("query log: " + std::to_string(batch.size()) + " searches not written: " + e.what());
        }
        lock.lock();
        // Moved forward even when the write failed: the batch is not tried again, and its callers
        // would otherwise wait out the full time.
        done_ = upTo;
        written_.notify_all();
    }
}

std::optional<ReplyCache::Entry> ReplyCache::Find(const std::string& key, std::size_t catalogSize) {
    std::lock_guard lock(mutex_);
    // Entries of another catalog size are not served. They are left in place here; Store clears
    // them when it gets a reply for a larger catalog.
    if (catalogSize != catalogSize_) {
        return std::nullopt;
    }
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        return std::nullopt;
    }
    // Marks the entry as most recently used. splice relinks the node without invalidating
    // iterators, so those held in byKey_ stay good.
    slots_.splice(slots_.begin(), slots_, it->second);
    return it->second->entry;
}

void ReplyCache::Store(const std::string& key, std::size_t catalogSize, Entry entry) {
    // Taken before entry is moved into its slot, because the sum is needed again at the end to
    // raise bytes_.
    const std::size_t size = key.size() + entry.body.size();
    // One reply may fill at most a quarter of the cache, so a single large one cannot push out
    // nearly everything else. It also means that the eviction loop below can make enough room.
    if (size > maxBytes_ / 4) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (catalogSize != catalogSize_) {
        if (catalogSize < catalogSize_) {
            return;  // computed before the catalog grew
        }
        slots_.clear();
        byKey_.clear();
        bytes_ = 0;
        catalogSize_ = catalogSize;
    }
    if (const auto it = byKey_.find(key); it != byKey_.end()) {
        // An entry under the same key is taken out first, so its bytes are not counted twice and
        // byKey_ can take the new iterator; emplace would leave an old one in place.
        bytes_ -= it->second->key.size() + it->second->entry.body.size();
        slots_.erase(it->second);
        byKey_.erase(it);
    }
    while (!slots_.empty() && bytes_ + size > maxBytes_) {
        // The least recently used slot is at the back. last refers into the list, so its size and
        // key must be used before pop_back.
        const Slot& last = slots_.back();
        bytes_ -= last.key.size() + last.entry.body.size();
        byKey_.erase(last.key);
        slots_.pop_back();
    }
    slots_.push_front(Slot{key, std::move(entry)});
    byKey_.emplace(key, slots_.begin());
    bytes_ += size;
}

Endpoint::Endpoint(CatalogPool& catalogs, ServiceConfig config, std::u16string passphrase)
    : catalogs_(catalogs),
      config_(std::move(config)),
      passphrase_(std::move(passphrase)),
      replies_(static_cast<std::size_t>(config_.replyCacheMb) << 20),
      queryLog_(catalogs) {}

Endpoint::~Endpoint() = default;

RestOutcome Endpoint::HandleRestRequest(std::string_view body) {
    RestOutcome outcome;
    // Refusals made this way are plain text with an HTTP status, not sealed envelopes.
    auto reject = [&outcome](int status, const std::string& text) {
        outcome.status = status;
        outcome.body = text + "\n";
        outcome.contentType = "text/plain; charset=utf-8";
        outcome.rejection = text;
        return outcome;
    };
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
            // Search returns a finished outcome with its body already sealed, so it skips the
            // sealing at the end. An ECatalogError it raises is still caught below.
            return Search(*request);
        }
        if (function == kFnClientIni) {
            reply = ClientIni(request->body);
        } else if (function == kFnCheckUpdate) {
            reply = CheckUpdate(request->body);
        } else {
            throw EBadRequest(ServiceResult::UnknownFunction, "unknown function");
        }
    } catch (const EBadRequest& e) {
        // A bad business request still gets a sealed reply, which carries the result code; the
        // rejection text is set on the outcome as well.
        reply = ErrorReply(function, e.Code(), e.what());
        outcome.rejection = e.what();
    } catch (const ECatalogError& e) {
        return reject(500, std::string("catalog error: ") + e.what());
    }

    outcome.body = SealReplyEnvelope(*request, reply, passphrase_);
    return outcome;
}

std::u16string Endpoint::ClientIni(std::u16string_view body) {
    // The values are not used; the call is there to refuse a body that does not fit.
    ReadRequest<TNyxQarnDesktopClientIniRequest>(body);
    std::vector<std::string> hotwords;
    if (config_.hotwordCount > 0) {
        // Lets searches still in the queue reach the database first, so that the count includes
        // them.
        queryLog_.Sync();
        auto catalog = catalogs_.Acquire();
        hotwords = catalog->TopQueries(UnixNow() - kHotwordWindowSeconds, config_.hotwordCount);
    }
    // Configured words fill the places the log left free, without repeats. With a count of 5 and
    // three logged words, at most two are added; with a count of 0 the loop ends at once.
    for (const auto& word : config_.hotwords) {
        if (hotwords.size() >= static_cast<std::size_t>(config_.hotwordCount)) {
            break;
        }
        if (std::find(hotwords.begin(), hotwords.end(), word) == hotwords.end()) {
            hotwords.push_back(word);
        }
    }
    TNyxQarnDesktopClientIniResponse reply;
    reply.Hotwords = Widen(hotwords);
    reply.AVList = Widen(config_.avList);
    reply.MovieList = Widen(config_.movieList);
    return ToJsonText(reply);
}

RestOutcome Endpoint::Search(const OpenedRequest& envelope) {
    RestOutcome outcome;
    const auto seal = [&](const std::u16string& reply) { return SealReplyEnvelope(envelope, reply, passphrase_); };
    const auto refuse = [&](ServiceResult code, const std::string& text) {
        outcome.body = seal(ErrorReply(kFnSearch, code, text));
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
    // The length is measured in UTF-16 units of the text as sent, spaces included.
    if (request.SearchString.size() > kMaxSearchUnits || terms.size() > kMaxSearchTerms) {
        return refuse(ServiceResult::BadRequest, "search text too long");
    }
    TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = request.SearchString;
    // Nothing to look for: the reply is an empty success, with no connection borrowed and nothing
    // logged.
    if (terms.empty()) {
        outcome.body = seal(ToJsonText(reply));
        return outcome;
    }
    // The log keeps the keywords in one normal form, so "a  b" and "a b" count as the same search.
    std::string logged;
    for (const auto& term : terms) {
        logged += (logged.empty() ? "" : " ") + term;
    }
    // The reply echoes both the sealed name and the search text as they came.
    std::string key = NarrowBytes(envelope.sealedFunctionName);
    key += '\n';
    key += Utf16ToUtf8(request.SearchString);

    std::optional<CatalogPool::Lease> catalog(catalogs_.Acquire());
    // Taken before the search. If an import lands between the two, the reply is stored under the
    // smaller number, and a request that sees the larger one does not get it.
    const std::size_t catalogSize = (*catalog)->Refresh();
    if (auto cached = replies_.Find(key, catalogSize)) {
        // Given back before logging, which may block for a while and whose writer thread borrows a
        // connection of its own.
        catalog.reset();
        queryLog_.Log({logged, cached->hits, UnixNow()});
        outcome.body = std::move(cached->body);
        return outcome;
    }
    const std::vector<CatalogHit> hits = (*catalog)->Search(terms, config_.maxResults);
    catalog.reset();
    reply.SearchResult.reserve(hits.size());
    for (const auto& hit : hits) {
        auto info = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        info->ID = Utf8ToUtf16(std::to_string(hit.id));
        info->Title = Utf8ToUtf16(hit.name);
        info->SubTitle = Utf8ToUtf16(ShortTitle(hit.name));
        info->Size = Utf8ToUtf16(FormatSize(hit.size));
        info->EXT = Utf8ToUtf16(FileExtension(hit.name));
        info->ED2K = Utf8ToUtf16(FormatEd2kLink(Ed2kLink{hit.name, hit.size, hit.hash}));
        reply.SearchResult.push_back(std::move(info));
    }
    outcome.body = seal(ToJsonText(reply));
    // The body is copied, since the outcome still needs it, and the hit count goes along so that a
    // later cache hit can be logged with the same number.
    replies_.Store(key, catalogSize, {outcome.body, static_cast<int>(hits.size())});
    queryLog_.Log({logged, static_cast<int>(hits.size()), UnixNow()});
    return outcome;
}

std::u16string Endpoint::CheckUpdate(std::u16string_view body) {
    const auto request = ReadRequest<TNyxQarnDesktopCheckUpdateRequest>(body);
    TNyxQarnDesktopCheckUpdateResponse reply;
    // A strict comparison: a client at the latest version or beyond is told no update is needed,
    // though the download address is filled in either way.
    reply.NeedUpdate = request.NowVersion < config_.latestVersion;
    reply.DownloadURL = Utf8ToUtf16(config_.downloadUrl);
    return ToJsonText(reply);
}

} // namespace qarn
