#pragma once

// The service's own metrics, every series registered up front (at zero) so that a scrape shows each one
// from the service's start: searches by surface and outcome and their durations, reply cache hits, web
// pages, connections, refusals by cause, and the catalog's figures once something reports them.

#include "MetricsRegistry.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

// The catalog's figures at one moment, as the catalog's side of the service reports them.
struct CatalogReading {
    double filesInIndex = 0;
    double feedLagSeconds = 0; // how far the index's feed trails the catalog
    bool reachable = false;    // the catalog answers
    bool ready = false;        // the index has taken in the catalog and answers searches
    double filesAdded = 0;     // imports the feed has taken into the index since the start
    double filesRemoved = 0;   // take-downs the feed has taken into the index since the start
};

class ServiceMetrics final {
public:
    // Where a search came from: the desktop client's REST endpoint or the web version's pages.
    enum class Surface { Client, Web };
    // How a search ended: answered in full, answered with what was found when its time ran out, refused
    // (the catalog loading or unreachable, the search too long), or failed (the catalog could not be read).
    enum class Outcome { Answered, CutShort, Refused, Failed };
    // Why a request or connection was turned away.
    enum class RefusalCause {
        Busy,
        ConnectionsPerAddress,
        HeaderTimeout,
        BodyTimeout,
        BadRequest,
        TooLarge,
        ConnectionLimit
    };

    // The upper bounds of the search duration histogram, in seconds.
    static const std::vector<double>& SearchDurationBounds();

    ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    MetricCounter& Searches(Surface surface, Outcome outcome) {
        return *searches_[Index(surface)][static_cast<std::size_t>(outcome)];
    }
    MetricHistogram& SearchDuration(Surface surface) { return *searchDuration_[Index(surface)]; }
    MetricCounter& ReplyCacheHits() { return *replyCacheHits_; }
    MetricCounter& WebPages() { return *webPages_; }
    MetricGauge& ConnectionsOpen() { return *connectionsOpen_; }
    MetricCounter& ConnectionsAccepted() { return *connectionsAccepted_; }
    MetricCounter& Refusals(RefusalCause cause) { return *refusals_[static_cast<std::size_t>(cause)]; }

    // From now on each Render asks `read` once for the catalog's figures and shows them. A later call
    // replaces the function. `read` should not throw (an exception leaves Render).
    void WatchCatalog(std::function<CatalogReading()> read);

    std::string Render() const;
    // Render's text, made again only when the last is `maxAge` old: scrapes close together (or a client
    // asking over and over) get the same text and cost nothing.
    std::shared_ptr<const std::string>
    RecentRender(std::chrono::milliseconds maxAge,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

private:
    static constexpr std::size_t kSurfaces = 2;
    static constexpr std::size_t kOutcomes = 4;
    static constexpr std::size_t kCauses = 7;
    static std::size_t Index(Surface surface) { return static_cast<std::size_t>(surface); }

    MetricsRegistry registry_;
    std::array<std::array<MetricCounter*, kOutcomes>, kSurfaces> searches_{};
    std::array<MetricHistogram*, kSurfaces> searchDuration_{};
    MetricCounter* replyCacheHits_ = nullptr;
    MetricCounter* webPages_ = nullptr;
    MetricGauge* connectionsOpen_ = nullptr;
    MetricCounter* connectionsAccepted_ = nullptr;
    std::array<MetricCounter*, kCauses> refusals_{};

    // One render at a time: the catalog's reading is taken once and shown by each of its series.
    mutable std::mutex renderMutex_;
    std::function<CatalogReading()> readCatalog_;
    mutable CatalogReading reading_;
    mutable std::mutex recentMutex_;
    mutable std::shared_ptr<const std::string> recent_;
    mutable std::chrono::steady_clock::time_point recentAt_{};
};

} // namespace qarn
