#pragma once

#include "Catalog.h"
#include "DefineUnit.h"
#include "Envelope.h"
#include "ServiceConfig.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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
    std::string body;
    std::string contentType = "application/json";
    std::string rejection;  // why the request was turned away (for the log); empty when it was served
};

inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSearchUnits = 1024;  // UTF-16 code units of one search text
inline constexpr std::size_t kMaxSearchTerms = 32;

// The keywords of a search text: split on white space (ASCII, no-break and ideographic spaces), as UTF-8.
std::vector<std::string> SplitKeywords(std::u16string_view text);
// "700.2 MB": binary units, one decimal from KB up.
std::string FormatSize(std::uint64_t bytes);
// Lower-case extension without the dot, or empty.
std::string FileExtension(std::string_view name);
// The display title: the name without its extension, dots and underscores as spaces when the name has no
// spaces, at most 60 characters.
std::string ShortTitle(std::string_view name);

// Writes searches to the query log from one thread of its own, all the searches that arrived meanwhile in
// one transaction, so that concurrent searches do not queue on the database's single writer lock. A search
// waits for its entry's commit (a millisecond or two) before it is answered, so a service killed at any
// moment has logged every search it answered. While another process holds the database's writer lock (an
// import), a search waits at most kMaxWait and is answered anyway; its entry is written once the lock is free,
// or given up (with a line in the log) when the lock stays taken past the catalog's busy timeout (10 s).
class QueryLogWriter final {
public:
    static constexpr std::chrono::milliseconds kMaxWait{1000};

    explicit QueryLogWriter(CatalogPool& catalogs);
    // Writes what is still waiting, then stops.
    ~QueryLogWriter();
    QueryLogWriter(const QueryLogWriter&) = delete;
    QueryLogWriter& operator=(const QueryLogWriter&) = delete;

    // Queues the entry and waits for its commit, at most kMaxWait.
    void Log(Catalog::LoggedQuery query);
    // Waits (at most kMaxWait) until every entry queued so far is committed.
    void Sync();

private:
    void WaitWritten(std::uint64_t upTo);
    void Run();

    CatalogPool& catalogs_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::vector<Catalog::LoggedQuery> pending_;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;  // entries committed, or given up after a failed write (which is logged)
    bool stopping_ = false;
    std::thread thread_;
};

// Sealed search replies by the sealed function name and search text they answer, for as long as the
// catalog has not grown. Searches for hot words repeat often, and a reply of a thousand hits costs far more
// to write and seal than to send. Bounded by bytes; the least recently used go first.
class ReplyCache final {
public:
    struct Entry {
        std::string body;
        int hits = 0;
    };

    explicit ReplyCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    std::optional<Entry> Find(const std::string& key, std::size_t catalogSize);
    void Store(const std::string& key, std::size_t catalogSize, Entry entry);

private:
    struct Slot {
        std::string key;
        Entry entry;
    };

    std::mutex mutex_;
    std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    std::size_t catalogSize_ = 0;
    std::list<Slot> slots_;  // most recently used first
    std::unordered_map<std::string, std::list<Slot>::iterator> byKey_;
};

// Reads an envelope, unseals it, runs the named function against the catalog and seals the reply.
class Endpoint final {
public:
    Endpoint(CatalogPool& catalogs, ServiceConfig config, std::u16string passphrase);
    // Writes the searches not yet logged.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    RestOutcome HandleRestRequest(std::string_view body);


    const ServiceConfig& Config() const { return config_; }

private:
    std::u16string ClientIni(std::u16string_view body);
    // The whole outcome of a search: answered from the cache when it can be.
    RestOutcome Search(const OpenedRequest& envelope);
    std::u16string CheckUpdate(std::u16string_view body);

    CatalogPool& catalogs_;
    ServiceConfig config_;
    std::u16string passphrase_;
    ReplyCache replies_;
    QueryLogWriter queryLog_;
};

} // namespace qarn
