#pragma once

#include "Catalog.h"
#include "ServiceConfig.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Searches waiting to be written to the query log. Writing them in batches keeps concurrent searches from
// queueing on the database's single writer lock.
class PendingQueries final {
public:
    static constexpr std::size_t kBatch = 256;
    // True when the batch is full and should be written.
    bool Add(Catalog::LoggedQuery query);
    void Flush(Catalog& catalog);

private:
    std::mutex mutex_;
    std::vector<Catalog::LoggedQuery> pending_;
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
    std::u16string Search(std::u16string_view body);
    std::u16string CheckUpdate(std::u16string_view body);

    CatalogPool& catalogs_;
    ServiceConfig config_;
    std::u16string passphrase_;
    std::unique_ptr<PendingQueries> pending_ = std::make_unique<PendingQueries>();
};

} // namespace qarn
