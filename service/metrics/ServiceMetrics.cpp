/*
 * Registers the service's metrics in one registry and renders them, along with figures read from
 * the catalog. The constructor creates the fixed series and keeps their addresses; WatchCatalog
 * adds series that return fields of reading_. Render refreshes reading_ with one call before the
 * registry reads it, so the catalog figures in one text come from one reading. Locks nest in the
 * order recentMutex_, renderMutex_, then the registry's own, and new code has to keep that order.
 */
#include "ServiceMetrics.h"

#include <stdexcept>
#include <utility>

namespace qarn {

namespace {

// Indexed by the same s, o and c as searches_, searchDuration_ and refusals_, so reordering names
// relabels the counts. Each table needs at least as many entries as its loop's limit.
constexpr const char* kSurfaceNames[] = {"client", "web"};
constexpr const char* kOutcomeNames[] = {"answered", "cut_short", "refused", "failed"};
constexpr const char* kCauseNames[] = {
    "busy",      "connections_per_address", "header_timeout", "body_timeout", "bad_request",
    "too_large", "connection_limit"};

} // namespace

const std::vector<double>& ServiceMetrics::SearchDurationBounds() {
    // Initialized once, even when threads race to the first call, and valid from then on. The
    // values must keep rising, or MetricHistogram throws. A search of 0.03 s falls in the 0.05
    // bucket, one of 3 s only in +Inf.
    static const std::vector<double> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,   0.25,   0.5,   1,    2.5};
    return bounds;
}

ServiceMetrics::ServiceMetrics() {
    // Registering each combination up front makes it show as 0 before its first event. The help
    // text has to be identical on each pass, since the registry refuses a name with other help.
    for (std::size_t s = 0; s < kSurfaces; ++s) {
        for (std::size_t o = 0; o < kOutcomes; ++o) {
            searches_[s][o] = &registry_.Counter(
                "qarn_searches_total",
                "Searches by where they came from (client, web) and how they ended (answered; cut_short: "
                "answered with what was found when the search's time ran out; refused: the catalog was "
                "loading or unreachable, or the search too long; failed: the catalog could not be read). "
                "Requests turned away before they were read are in qarn_refusals_total.",
                {{"surface", kSurfaceNames[s]}, {"outcome", kOutcomeNames[o]}});
        }
    }
    for (std::size_t s = 0; s < kSurfaces; ++s) {
        searchDuration_[s] = &registry_.Histogram("qarn_search_duration_seconds",
                                                  "Time from a search's arrival to its answer, in seconds.",
                                                  SearchDurationBounds(), {{"surface", kSurfaceNames[s]}});
    }
    replyCacheHits_ = &registry_.Counter("qarn_reply_cache_hits_total",
                                         "Searches answered with a sealed reply from the reply cache.");
    webPages_ = &registry_.Counter("qarn_web_pages_total", "Pages of the web version served.");
    connectionsOpen_ = &registry_.Gauge("qarn_connections_open", "Connections open now.");
    connectionsAccepted_ =
        &registry_.Counter("qarn_connections_accepted_total", "Connections accepted since the start.");
    for (std::size_t c = 0; c < kCauses; ++c) {
        refusals_[c] =
            &registry_.Counter("qarn_refusals_total", "Requests and connections turned away, by cause.",
                               {{"cause", kCauseNames[c]}});
    }
}

void ServiceMetrics::WatchCatalog(std::function<CatalogReading()> read) {
    if (!read) {
        throw std::invalid_argument("WatchCatalog: no function to read");
    }
    std::lock_guard lock(renderMutex_);
    // Must be noted before the assignment below, which makes readCatalog_ non-empty.
    const bool first = !readCatalog_;
    readCatalog_ = std::move(read);
    // Later calls only swap the function. Registering the series again would throw, because the
    // registry refuses a second function for the same series.
    if (!first) {
        return;
    }
    // Read with renderMutex_ held, after Render has taken this render's reading.
    registry_.GaugeFunction("qarn_index_files", "Files in the search index.",
                            [this] { return reading_.filesInIndex; });
    // These lambdas capture `this`, so the object must stay at its address as long as the registry
    // may render. They read reading_ without locking, relying on Render to hold renderMutex_.
    registry_.GaugeFunction("qarn_feed_lag_seconds",
                            "How far the search index's feed trails the catalog, in seconds.",
                            [this] { return reading_.feedLagSeconds; });
    registry_.GaugeFunction("qarn_catalog_reachable", "1 when the catalog answers, else 0.",
                            [this] { return reading_.reachable ? 1.0 : 0.0; });
    registry_.GaugeFunction("qarn_catalog_ready",
                            "1 when the search index has taken in the catalog and answers searches, else 0.",
                            [this] { return reading_.ready ? 1.0 : 0.0; });
    registry_.CounterFunction("qarn_feed_files_added_total",
                              "Files the feed has taken into the search index from imports.",
                              [this] { return reading_.filesAdded; });
    registry_.CounterFunction("qarn_feed_files_removed_total",
                              "Files the feed has taken out of the search index for take-downs.",
                              [this] { return reading_.filesRemoved; });
}

std::string ServiceMetrics::Render() const {
    std::lock_guard lock(renderMutex_);
    // Before WatchCatalog is called the catalog series do not exist, so the text leaves them out.
    // The read happens before the registry's lock is taken, and an exception from it ends the
    // render with no text.
    if (readCatalog_) {
        reading_ = readCatalog_();
    }
    return registry_.Render();
}

std::shared_ptr<const std::string>
ServiceMetrics::RecentRender(std::chrono::milliseconds maxAge,
                             std::chrono::steady_clock::time_point now) const {
    // Held through the render as well, so callers arriving meanwhile wait here instead of
    // rendering at the same time.
    std::lock_guard lock(recentMutex_);
    // With maxAge 1000 ms, a text from t=5000 is reused at 5999 and replaced at 6000; a maxAge of
    // zero renders on each call. A `now` before recentAt_ gives a negative age that the first
    // comparison would take for fresh, hence the last test.
    if (recent_ == nullptr || now - recentAt_ >= maxAge || now < recentAt_) {
        // Makes a new string rather than changing the old one, so callers still holding the
        // earlier pointer keep their text intact. If Render throws, recent_ and recentAt_ stay as
        // they were.
        recent_ = std::make_shared<const std::string>(Render());
        recentAt_ = now;
    }
    return recent_;
}

} // namespace qarn
