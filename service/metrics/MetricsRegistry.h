#pragma once

// Counters, gauges and histograms that any thread updates with atomics alone, and the registry that names
// them and writes them all out in Prometheus's text exposition format (version 0.0.4).
//
// Registering takes a lock; updating a metric never does, nor does it wait for a render in progress. A
// render reads each metric once, so what it shows of metrics updated meanwhile is a moment of each, not of
// all together (a histogram's buckets and count always agree with one another).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

// The labels of one series: (name, value) pairs, written out in this order.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// A count that only goes up.
class MetricCounter final {
public:
    void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class MetricGauge final {
public:
    void Set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
    void Add(double delta) noexcept { value_.fetch_add(delta, std::memory_order_relaxed); }
    double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

// Observations counted in buckets of fixed upper bounds (an observation on a bound counts in that bound's
// bucket), with their sum.
class MetricHistogram final {
public:
    // What a histogram held at one moment: cumulative counts per bound, then the +Inf bucket (the count).
    struct Reading {
        std::vector<std::uint64_t> cumulative; // Bounds().size() + 1 entries
        double sum = 0.0;
        std::uint64_t Count() const noexcept { return cumulative.back(); }
    };

    // The bounds: finite and strictly increasing (std::invalid_argument otherwise); +Inf is always implied.
    explicit MetricHistogram(std::vector<double> bounds);

    // A NaN observation counts in the +Inf bucket only.
    void Observe(double value) noexcept;

    const std::vector<double>& Bounds() const noexcept { return bounds_; }
    Reading Read() const;

private:
    std::vector<double> bounds_;
    // Per bucket, not cumulative; the last is above every bound.
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    std::atomic<double> sum_{0.0};
};

// Named metrics and their text exposition. Each series is a metric name with one set of labels; several
// label sets may share a name, under one HELP and TYPE. Registering the same name and labels again returns
// the metric registered first (so that two parts may count into one series); a name registered with
// another type, help text or histogram bounds, names and labels the format does not allow, a label value
// or help text that is not UTF-8, and a reading function for a series that already exists are refused
// with std::invalid_argument. References stay valid for the registry's life.
class MetricsRegistry final {
public:
    MetricsRegistry();
    ~MetricsRegistry();
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    MetricCounter& Counter(std::string_view name, std::string_view help, MetricLabels labels = {});
    MetricGauge& Gauge(std::string_view name, std::string_view help, MetricLabels labels = {});
    MetricHistogram& Histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                               MetricLabels labels = {});

    // Series whose value `read` gives at each render, for figures kept elsewhere. `read` is called
    // with the registry's lock held: it must not register metrics nor render, and should not throw (an
    // exception leaves Render).
    void GaugeFunction(std::string_view name, std::string_view help, std::function<double()> read,
                       MetricLabels labels = {});
    void CounterFunction(std::string_view name, std::string_view help, std::function<double()> read,
                         MetricLabels labels = {});

    // Every metric in the order first registered, series in the order registered.
    std::string Render() const;

private:
    enum class Type { Counter, Gauge, Histogram };
    struct Series;
    struct Family;

    // With mutex_ held: the family of `name`, made when new, or std::invalid_argument when it differs; the
    // series of `labels` in it, or a new one.
    Family& FamilyFor(Type type, std::string_view name, std::string_view help,
                      const std::vector<double>& bounds);
    static Series* FindSeries(Family& family, const MetricLabels& labels);
    static Series& NewSeries(Family& family, MetricLabels labels);
    // Counter and Gauge: the series' metric held in `held`, made when the series is new.
    template <typename M>
    M& HeldMetric(Type type, std::string_view name, std::string_view help, MetricLabels labels,
                  std::unique_ptr<M> Series::*held);
    void AddFunction(Type type, std::string_view name, std::string_view help, std::function<double()> read,
                     MetricLabels labels);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Family>> families_;
    std::map<std::string, Family*, std::less<>> byName_;
};

} // namespace qarn
