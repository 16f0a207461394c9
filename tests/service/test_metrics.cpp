// The metrics unit: its text passes promtool's check, histograms and escaping come out as the exposition
// format has them, updates from many threads add up exactly, and a real Prometheus scrapes what it serves.

#include "MetricsRegistry.h"
#include "PrometheusSupport.h"
#include "ServiceMetrics.h"

#include "../support/Subprocess.h"
#include "../support/TempDir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

using test::ChildOptions;
using test::ChildProcess;
using test::PrometheusRunner;
using test::TempDir;

using Surface = ServiceMetrics::Surface;
using Outcome = ServiceMetrics::Outcome;
using Cause = ServiceMetrics::RefusalCause;

// Each array of values has an array of label texts beside it, matched by position: kSurfaces[1] is
// Web and kSurfaceNames[1] is "web". A new enumerator needs an entry at the same place in both.
// Tests that loop by index also spell out the lengths 2 and 4.
constexpr Surface kSurfaces[] = {Surface::Client, Surface::Web};
constexpr const char* kSurfaceNames[] = {"client", "web"};
constexpr Outcome kOutcomes[] = {Outcome::Answered, Outcome::CutShort, Outcome::Refused, Outcome::Failed};
constexpr const char* kOutcomeNames[] = {"answered", "cut_short", "refused", "failed"};
// The order matters beyond the pairing with kCauseNames: one test adds a different amount per
// cause in this order and reads the amounts back in the order of the names.
constexpr Cause kCauses[] = {Cause::Busy,           Cause::ConnectionsPerAddress,
                             Cause::HeaderTimeout,  Cause::BodyTimeout,
                             Cause::BadRequest,     Cause::TooLarge,
                             Cause::ConnectionLimit};
constexpr const char* kCauseNames[] = {
    "busy",      "connections_per_address", "header_timeout", "body_timeout", "bad_request",
    "too_large", "connection_limit"};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The samples of an exposition: series (name and labels, as written) -> value text.
std::map<std::string, std::string> Samples(const std::string& text) {
    std::map<std::string, std::string> samples;
    for (const auto& line : Lines(text)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The last space is the separator, because label values may hold spaces themselves. Values
        // stay text, so tests can check how a number is spelled, and NaN can be compared.
        const auto space = line.rfind(' ');
        // A series written twice would keep its last value here, so a test for repeated blocks has
        // to look at the text itself.
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

// The labels must stand in the order the service writes them, since Samples uses the series text
// as its key.
std::string SearchSeries(std::size_t surface, std::size_t outcome) {
    return std::string("qarn_searches_total{surface=\"") + kSurfaceNames[surface] + "\",outcome=\"" +
           kOutcomeNames[outcome] + "\"}";
}

// A passing check needs both exit code 0 and empty `complaints`, as a tool may print a warning and
// still succeed.
struct PromtoolResult {
    int exitCode = -1;
    std::string complaints; // stdout and stderr together
};

// `promtool check metrics` with `text` on its stdin.
PromtoolResult Promtool(const std::string& text) {
    TempDir dir("qarn-promtool");
    test::WriteFile(dir / "metrics.txt", text);
    ChildProcess child({"/usr/bin/promtool", "check", "metrics"},
                       ChildOptions{.stdinFile = dir / "metrics.txt"});
    // A promtool that hangs is killed after 30 seconds, so that the Wait below can return.
    if (!child.Drain(std::chrono::seconds(30))) {
        child.Signal(SIGKILL);
    }
    PromtoolResult result;
    result.exitCode = test::ExitCodeAndSignal(child.Wait()).first;
    result.complaints = child.TakeOut() + child.Stderr();
    return result;
}

// ServiceMetrics with every series touched and the catalog watched.
void UseEverything(ServiceMetrics& metrics) {
    for (auto surface : kSurfaces) {
        for (auto outcome : kOutcomes) {
            metrics.Searches(surface, outcome).Add(3);
        }
        // Spread over the buckets: 0.0005 is below the lowest bound, 0.001 is on it, 0.03 and 0.7
        // fall between bounds, and 9.0 is above the top bound of 2.5 and so counts in +Inf alone.
        for (double seconds : {0.0005, 0.001, 0.03, 0.7, 9.0}) {
            metrics.SearchDuration(surface).Observe(seconds);
        }
    }
    metrics.ReplyCacheHits().Add(5);
    metrics.WebPages().Add(11);
    metrics.ConnectionsOpen().Set(4);
    metrics.ConnectionsAccepted().Add(40);
    for (auto cause : kCauses) {
        metrics.Refusals(cause).Add();
    }
    metrics.WatchCatalog([] {
        return CatalogReading{.filesInIndex = 1200,
                              .feedLagSeconds = 0.25,
                              .reachable = true,
                              .ready = true,
                              .filesAdded = 1300,
                              .filesRemoved = 100};
    });
}

TEST(Promtool, AcceptsTheServiceMetricsFullyUsed) {
    ServiceMetrics metrics;
    UseEverything(metrics);
    const std::string text = metrics.Render();
    // Makes sure the catalog series are in the text before promtool judges it; they appear only
    // once a catalog is watched.
    ASSERT_NE(text.find("qarn_index_files 1200\n"), std::string::npos) << text;
    const PromtoolResult result = Promtool(text);
    EXPECT_EQ(result.exitCode, 0) << result.complaints << "\n" << text;
    EXPECT_EQ(result.complaints, "") << text;
}

// The same check finds fault with text that breaks the format or its conventions.
TEST(Promtool, FindsFaultWithBrokenText) {
    // Each text has proper HELP and TYPE lines and a single fault, so the tool's complaint can be
    // put down to that fault. Without these cases, a helper that passed everything would go
    // unnoticed.
    const char* broken[] = {
        "# HELP requests Requests.\n# TYPE requests counter\nrequests 1\n",   // a counter without _total
        "# HELP m_total M.\n# TYPE m_total counter\nm_total{a=\"x\"y\"} 1\n", // an unescaped quote
        "# HELP m_total M.\n# TYPE m_total counter\nm_total{a=\"x\ny\"} 1\n", // a raw newline
        "# HELP g G.\n# TYPE g gauge\ng Infinity?\n",                         // not a number
    };
    for (const char* text : broken) {
        const PromtoolResult result = Promtool(text);
        EXPECT_NE(result.exitCode, 0) << text;
        EXPECT_NE(result.complaints, "") << text;
    }
}

// Every case compares the whole rendered block, so the order of the lines and the spelling of
// bounds and sums are checked along with the counts.
TEST(MetricHistogram, BucketsAreCumulativeWithSumAndCount) {
    struct Case {
        const char* what;
        std::vector<double> observations;
        std::vector<std::string> buckets; // le 0.5, 1, 2, +Inf
        std::string sum;
    };
    // A bound includes its own value, and each bucket counts everything at or below it. In the
    // fourth row -1, 0.25 and 0.5 give 3 for le 0.5, 0.75 makes it 4 for le 1, nothing is added
    // for le 2, and 3 and 100 bring +Inf to 6. The last row is the smallest double above 1: it
    // misses le 1, and its sum must keep all its digits.
    const Case cases[] = {
        {"nothing observed", {}, {"0", "0", "0", "0"}, "0"},
        {"one on each bound", {0.5, 1, 2}, {"1", "2", "3", "3"}, "3.5"},
        {"below, on, between, above", {-1, 0.25, 0.5, 0.75, 3, 100}, {"3", "4", "4", "6"}, "103.5"},
        {"all above every bound", {2.5, 1e9}, {"0", "0", "0", "2"}, "1000000002.5"},
        {"just above a bound", {std::nextafter(1.0, 2.0)}, {"0", "0", "1", "1"}, "1.0000000000000002"},
    };
    for (const auto& c : cases) {
        MetricsRegistry registry;
        auto& histogram = registry.Histogram("h_seconds", "H.", {0.5, 1, 2});
        for (double value : c.observations) {
            histogram.Observe(value);
        }
        // The +Inf bucket and the count are the same number by definition, so both expected lines
        // use buckets[3].
        const std::vector<std::string> expected = {
            "# HELP h_seconds H.",
            "# TYPE h_seconds histogram",
            "h_seconds_bucket{le=\"0.5\"} " + c.buckets[0],
            "h_seconds_bucket{le=\"1\"} " + c.buckets[1],
            "h_seconds_bucket{le=\"2\"} " + c.buckets[2],
            "h_seconds_bucket{le=\"+Inf\"} " + c.buckets[3],
            "h_seconds_sum " + c.sum,
            "h_seconds_count " + c.buckets[3],
        };
        EXPECT_EQ(Lines(registry.Render()), expected) << c.what;
    }
}

// NaN compares false with every bound, so no finite bucket can claim it. It is still one
// observation, and it turns the sum into NaN.
TEST(MetricHistogram, NaNCountsOnlyAboveEveryBound) {
    MetricsRegistry registry;
    auto& histogram = registry.Histogram("h", "H.", {1});
    histogram.Observe(std::numeric_limits<double>::quiet_NaN());
    const auto samples = Samples(registry.Render());
    EXPECT_EQ(samples.at("h_bucket{le=\"1\"}"), "0");
    EXPECT_EQ(samples.at("h_bucket{le=\"+Inf\"}"), "1");
    EXPECT_EQ(samples.at("h_sum"), "NaN");
    EXPECT_EQ(samples.at("h_count"), "1");
}

// Label values have three characters escaped: backslash, double quote and newline. Help text has
// two, since quotes do not delimit it.
TEST(MetricsRegistry, EscapesLabelValuesAndHelp) {
    struct Case {
        std::string value;
        std::string written;
    };
    // The backslash must not be escaped after the others, or the backslashes they add would be
    // doubled too. The row with all three shows it: three characters in, six out.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"two\nlines", "two\\nlines"},
        {"\\n", "\\\\n"},                                   // a backslash and an n, not a newline
        {"\\\"\n", "\\\\\\\"\\n"},                          // all three in a row
        {"tab\there, {braces}=,", "tab\there, {braces}=,"}, // nothing else is escaped
        {"电影 Café", "电影 Café"},
    };
    for (const auto& c : cases) {
        MetricsRegistry registry;
        registry.Counter("m_total", "M.", {{"v", c.value}, {"w", "x"}}).Add(2);
        const auto lines = Lines(registry.Render());
        // HELP, TYPE and one sample. A newline written raw would make a fourth line, and the
        // assertion also guards lines[2].
        ASSERT_EQ(lines.size(), 3u) << c.value;
        EXPECT_EQ(lines[2], "m_total{v=\"" + c.written + "\",w=\"x\"} 2") << c.value;
    }
    MetricsRegistry registry;
    registry.Gauge("g", "Line one\nback\\slash, \"quotes\" stay as they are.");
    EXPECT_EQ(Lines(registry.Render())[0], "# HELP g Line one\\nback\\\\slash, \"quotes\" stay as they are.");
}

TEST(MetricsRegistry, SpellsNumbersAsTheFormatDoes) {
    struct Case {
        double value;
        std::string written;
    };
    const Case cases[] = {
        {0, "0"},
        {0.25, "0.25"},
        {-2, "-2"},
        {123456789, "123456789"},
        {1e-5, "1e-05"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    // A fresh registry per case leaves "g" as the only series. Comparing text rather than numbers
    // lets the NaN case work, as NaN is not equal to itself.
    for (const auto& c : cases) {
        MetricsRegistry registry;
        registry.Gauge("g", "G.").Set(c.value);
        EXPECT_EQ(Samples(registry.Render()).at("g"), c.written) << c.written;
    }
    MetricsRegistry registry;
    // Counters are whole numbers up to 2^64 - 1. Passing through a double would round this one up
    // and print ...616 instead of ...615.
    registry.Counter("c_total", "C.").Add(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Samples(registry.Render()).at("c_total"), "18446744073709551615");
}

// A series is identified by its name and its set of labels, whatever their order. Registering is
// therefore also the way to look a series up.
TEST(MetricsRegistry, LabelSetsShareOneBlockAndRegisteringAgainFindsTheSameSeries) {
    MetricsRegistry registry;
    auto& first = registry.Counter("r_total", "R.", {{"a", "1"}, {"b", "2"}});
    // Registered between the two r_total series on purpose: the output must still keep both under
    // one HELP and TYPE, with blocks in the order their names first appeared.
    registry.Gauge("between", "Between.").Set(7);
    auto& second = registry.Counter("r_total", "R.", {{"a", "3"}});
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&registry.Counter("r_total", "R.", {{"b", "2"}, {"a", "1"}}), &first);
    EXPECT_EQ(&registry.Gauge("between", "Between."), &registry.Gauge("between", "Between."));
    // The reference was taken before the later registrations and must still point at the live
    // series.
    first.Add(4);
    second.Add(9);
    const std::vector<std::string> expected = {
        "# HELP r_total R.",  "# TYPE r_total counter",  "r_total{a=\"1\",b=\"2\"} 4",
        "r_total{a=\"3\"} 9", "# HELP between Between.", "# TYPE between gauge",
        "between 7",
    };
    EXPECT_EQ(Lines(registry.Render()), expected);
}

// The functions read locals by reference, so changing `files` between renders shows whether a
// value was fetched anew or remembered.
TEST(MetricsRegistry, FunctionsAreReadAtEachRender) {
    MetricsRegistry registry;
    double files = 10;
    int reads = 0;
    registry.GaugeFunction("files", "Files.",
                           [&] {
                               ++reads;
                               return files;
                           },
                           {{"kind", "index"}});
    registry.CounterFunction("added_total", "Added.", [&] { return files * 2; });
    // Registering must not call the function.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(Samples(registry.Render()).at("files{kind=\"index\"}"), "10");
    files = 12.5;
    const auto samples = Samples(registry.Render());
    EXPECT_EQ(samples.at("files{kind=\"index\"}"), "12.5");
    EXPECT_EQ(samples.at("added_total"), "25");
    // One call per render, two renders so far. The check stands before the next line because that
    // one renders a third time.
    EXPECT_EQ(reads, 2);
    EXPECT_NE(registry.Render().find("# TYPE added_total counter\n"), std::string::npos);
}

TEST(MetricsRegistry, RefusesWhatTheFormatOrTheRegistryCannotHold) {
    MetricsRegistry registry;
    // Three existing families for the attempts below to clash with: a counter, a gauge read by a
    // function, and a histogram with bounds 1 and 2. The function returns a constant, so two
    // renders can be compared as text.
    registry.Counter("taken_total", "Taken.", {{"a", "1"}});
    registry.GaugeFunction("read", "Read.", [] { return 1.0; });
    registry.Histogram("h", "H.", {1, 2});
    // Each attempt is wrapped in a function so that it runs inside EXPECT_THROW and not while the
    // table is built. Several attempts use the names g and h3 again, so one that left something
    // behind could also upset the next.
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"name starting with a digit", [&] { registry.Counter("1st_total", "X."); }},
        {"dash in a name", [&] { registry.Gauge("a-b", "X."); }},
        {"empty name", [&] { registry.Gauge("", "X."); }},
        {"empty help", [&] { registry.Gauge("g", ""); }},
        {"help not UTF-8", [&] { registry.Gauge("g", "\xC3("); }},
        {"reserved label name",
         [&] {
             registry.Gauge("g", "G.", {{"__name", "x"}});
         }},
        {"label name with a colon",
         [&] {
             // Colons are allowed in metric names but not in label names.
             registry.Gauge("g", "G.", {{"a:b", "x"}});
         }},
        {"le on a histogram",
         [&] {
             // The histogram writes `le` itself on each bucket, so a caller's own would appear
             // twice.
             registry.Histogram("h2", "H.", {1}, {{"le", "1"}});
         }},
        {"label twice",
         [&] {
             registry.Gauge("g", "G.", {{"a", "1"}, {"a", "2"}});
         }},
        {"label value not UTF-8",
         [&] {
             registry.Gauge("g", "G.", {{"a", "\xFF"}});
         }},
        {"overlong UTF-8",
         [&] {
             // These two bytes would decode to a plain slash, which UTF-8 allows only in its
             // one-byte form.
             registry.Gauge("g", "G.", {{"a", "\xC0\xAF"}});
         }},
        {"surrogate in UTF-8",
         [&] {
             // Decodes to U+D800, half of a surrogate pair and not a character in its own right.
             registry.Gauge("g", "G.", {{"a", "\xED\xA0\x80"}});
         }},
        {"cut UTF-8",
         [&] {
             // E7 opens a sequence of three bytes and only two are there, so the check must not
             // read past the end.
             registry.Gauge("g", "G.", {{"a", "\xE7\x94"}});
         }},
        {"same name, other type",
         [&] {
             // The labels are new, but type and help belong to the name and are shared by all its
             // label sets.
             registry.Gauge("taken_total", "Taken.", {{"a", "2"}});
         }},
        {"same name, other help",
         [&] {
             registry.Counter("taken_total", "Other.", {{"a", "2"}});
         }},
        {"same histogram, other bounds",
         [&] {
             // Bounds are fixed when the histogram is first registered; a second caller with other
             // bounds would get buckets it did not ask for.
             registry.Histogram("h", "H.", {1, 3});
         }},
        {"bounds out of order",
         [&] {
             registry.Histogram("h3", "H.", {1, 0.5});
         }},
        {"bound twice",
         [&] {
             registry.Histogram("h3", "H.", {1, 1});
         }},
        {"infinite bound",
         [&] {
             // The +Inf bucket is added to every histogram, so an explicit one would repeat it.
             registry.Histogram("h3", "H.", {1, std::numeric_limits<double>::infinity()});
         }},
        {"NaN bound", [&] { registry.Histogram("h3", "H.", {std::numeric_limits<double>::quiet_NaN()}); }},
        {"function for a series that exists",
         [&] { registry.GaugeFunction("read", "Read.", [] { return 2.0; }); }},
        {"gauge where a function reads", [&] { registry.Gauge("read", "Read."); }},
        {"no function", [&] { registry.CounterFunction("f_total", "F.", nullptr); }},
    };
    const std::string before = registry.Render();
    for (const auto& [what, attempt] : refused) {
        EXPECT_THROW(attempt(), std::invalid_argument) << what;
    }
    // A refused registration leaves nothing behind.
    EXPECT_EQ(registry.Render(), before);
}

// Eight writers update a counter, a gauge and a histogram while another thread renders. Each
// render must be consistent in itself, and the totals must be exact once the writers are done.
TEST(MetricsRegistry, UpdatesFromManyThreadsAddUpWhileRendering) {
    MetricsRegistry registry;
    auto& counter = registry.Counter("c_total", "C.");
    auto& gauge = registry.Gauge("g", "G.");
    auto& histogram = registry.Histogram("h", "H.", {0.25, 0.5});
    constexpr int kThreads = 8;
    constexpr int kEach = 50000;
    // All three are exact in binary, as are their running sums here, so the total does not depend
    // on the order in which threads add.
    const double values[] = {0.25, 0.5, 1.0};

    std::atomic<bool> done{false};
    // A plain string and a plain int suffice: the renderer alone touches them until it is joined.
    std::string fault;
    int renders = 0;
    std::thread renderer([&] {
        std::uint64_t lastCounter = 0;
        // Stops at the first fault, so the message is not overwritten by a later pass.
        while (!done.load() && fault.empty()) {
            const auto samples = Samples(registry.Render());
            ++renders;
            const std::uint64_t c = std::stoull(samples.at("c_total"));
            const std::uint64_t b1 = std::stoull(samples.at("h_bucket{le=\"0.25\"}"));
            const std::uint64_t b2 = std::stoull(samples.at("h_bucket{le=\"0.5\"}"));
            const std::uint64_t inf = std::stoull(samples.at("h_bucket{le=\"+Inf\"}"));
            // A counter may stand still between two renders but not fall.
            if (c < lastCounter) {
                fault = "counter went down";
            } else if (b1 > b2 || b2 > inf) {
                fault = "buckets not cumulative";
            } else if (samples.at("h_count") != samples.at("h_bucket{le=\"+Inf\"}")) {
                fault = "count and +Inf bucket differ";
            }
            lastCounter = c;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                counter.Add();
                gauge.Add(i % 2 == 0 ? 3.0 : -1.0);
                // Starting at t sets the threads on different values, so they hit different
                // buckets at the same moment.
                histogram.Observe(values[(i + t) % 3]);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Set after the writers are joined, so rendering can overlap with the whole of the writing.
    // The join that follows makes `fault` and `renders` readable here.
    done = true;
    renderer.join();
    EXPECT_EQ(fault, "");
    EXPECT_GT(renders, 0);

    constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kEach;
    EXPECT_EQ(counter.Value(), kTotal);
    EXPECT_EQ(gauge.Value(), static_cast<double>(kTotal)); // half +3, half -1: +1 each on average
    // The expected figures come from replaying the writers' index formula on one thread. 50000 is
    // not a multiple of 3, so the shares differ slightly: 133333, 133334 and 133333 out of 400000,
    // which makes the buckets 133333, 266667 and 400000.
    std::uint64_t perValue[3] = {};
    double sum = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            ++perValue[(i + t) % 3];
            sum += values[(i + t) % 3];
        }
    }
    const auto samples = Samples(registry.Render());
    EXPECT_EQ(samples.at("c_total"), std::to_string(kTotal));
    EXPECT_EQ(samples.at("h_bucket{le=\"0.25\"}"), std::to_string(perValue[0]));
    EXPECT_EQ(samples.at("h_bucket{le=\"0.5\"}"), std::to_string(perValue[0] + perValue[1]));
    EXPECT_EQ(samples.at("h_count"), std::to_string(kTotal));
    // Exact equality of doubles is sound here: the sum is 233333.25 in whatever order it was
    // added.
    EXPECT_EQ(histogram.Read().sum, sum);
}

// Counters, histograms and the open-connections gauge show 0 before anything happens, so a
// dashboard can tell "none yet" from "not measured". The catalog series are different: without a
// reader there is no true value, so they are absent and not 0.
TEST(ServiceMetrics, EverySeriesIsThereFromTheStartAndNoCatalogUntilWatched) {
    ServiceMetrics metrics;
    const std::string text = metrics.Render();
    const auto samples = Samples(text);
    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t o = 0; o < 4; ++o) {
            EXPECT_EQ(samples.at(SearchSeries(s, o)), "0") << SearchSeries(s, o);
        }
        // Left without its closing brace so that it can be completed either with "}" or with the
        // `le` label.
        const std::string surface = std::string("{surface=\"") + kSurfaceNames[s] + "\"";
        EXPECT_EQ(samples.at("qarn_search_duration_seconds_count" + surface + "}"), "0");
        // The bounds, in order, then +Inf.
        std::vector<std::string> bounds;
        // Goes through the lines rather than `samples`, because a map sorts its keys and would put
        // "+Inf" before "0.001".
        for (const auto& line : Lines(text)) {
            const std::string prefix = "qarn_search_duration_seconds_bucket" + surface + ",le=\"";
            if (line.starts_with(prefix)) {
                // Takes what lies between the prefix and the next quote, which is the bound as
                // written.
                bounds.push_back(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
            }
        }
        const std::vector<std::string> expected = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
                                                   "0.1",   "0.25",   "0.5",   "1",    "2.5",   "+Inf"};
        EXPECT_EQ(bounds, expected);
    }
    for (const char* cause : kCauseNames) {
        EXPECT_EQ(samples.at(std::string("qarn_refusals_total{cause=\"") + cause + "\"}"), "0") << cause;
    }
    for (const char* name : {"qarn_reply_cache_hits_total", "qarn_web_pages_total", "qarn_connections_open",
                             "qarn_connections_accepted_total"}) {
        EXPECT_EQ(samples.at(name), "0") << name;
    }
    for (const char* name :
         {"qarn_index_files", "qarn_feed_lag_seconds", "qarn_catalog_reachable", "qarn_catalog_ready",
          "qarn_feed_files_added_total", "qarn_feed_files_removed_total"}) {
        // Searches the whole text, so a HELP or TYPE line without samples would fail as well.
        EXPECT_EQ(text.find(name), std::string::npos) << name;
    }
}

TEST(ServiceMetrics, ARecentRenderIsSharedUntilItIsTooOld) {
    using namespace std::chrono_literals;
    ServiceMetrics metrics;
    // The time is passed in, so the ages below are exact and nothing has to sleep.
    const auto t0 = std::chrono::steady_clock::now();
    const auto first = metrics.RecentRender(1s, t0);
    // Counted after the first render: a shared text still says 0, a new one says 7.
    metrics.WebPages().Add(7);
    const auto soon = metrics.RecentRender(1s, t0 + 999ms);
    EXPECT_EQ(soon, first); // the same text, not made again
    EXPECT_NE(soon->find("qarn_web_pages_total 0\n"), std::string::npos);
    // An age equal to the limit is already too old; 999 ms was not.
    const auto later = metrics.RecentRender(1s, t0 + 1s);
    EXPECT_NE(later->find("qarn_web_pages_total 7\n"), std::string::npos);
    EXPECT_EQ(*later, metrics.Render());
}

// Every accessor gets its own amount, so two that were swapped or shared a series would show.
// Searches take 1 to 8, from client/answered to web/failed, and refusals take 9 to 15, from busy
// to connection_limit.
TEST(ServiceMetrics, EachAccessorCountsIntoItsOwnSeries) {
    ServiceMetrics metrics;
    std::uint64_t n = 1;
    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t o = 0; o < 4; ++o) {
            metrics.Searches(kSurfaces[s], kOutcomes[o]).Add(n++);
        }
    }
    for (auto cause : kCauses) {
        metrics.Refusals(cause).Add(n++);
    }
    // 0.003 lies between the bounds 0.0025 and 0.005, so it is missing from the first bucket and
    // present in the second.
    metrics.SearchDuration(Surface::Web).Observe(0.003);
    metrics.ReplyCacheHits().Add(100);
    metrics.WebPages().Add(101);
    metrics.ConnectionsAccepted().Add(102);
    metrics.ConnectionsOpen().Add(5);
    metrics.ConnectionsOpen().Add(-2);

    const auto samples = Samples(metrics.Render());
    // Starts the count over; the loops below must run in the same order as those above to expect
    // the right amounts.
    n = 1;
    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t o = 0; o < 4; ++o) {
            EXPECT_EQ(samples.at(SearchSeries(s, o)), std::to_string(n++)) << SearchSeries(s, o);
        }
    }
    for (const char* cause : kCauseNames) {
        EXPECT_EQ(samples.at(std::string("qarn_refusals_total{cause=\"") + cause + "\"}"),
                  std::to_string(n++));
    }
    EXPECT_EQ(samples.at("qarn_search_duration_seconds_bucket{surface=\"web\",le=\"0.0025\"}"), "0");
    EXPECT_EQ(samples.at("qarn_search_duration_seconds_bucket{surface=\"web\",le=\"0.005\"}"), "1");
    EXPECT_EQ(samples.at("qarn_search_duration_seconds_count{surface=\"web\"}"), "1");
    EXPECT_EQ(samples.at("qarn_search_duration_seconds_count{surface=\"client\"}"), "0");
    EXPECT_EQ(samples.at("qarn_reply_cache_hits_total"), "100");
    EXPECT_EQ(samples.at("qarn_web_pages_total"), "101");
    EXPECT_EQ(samples.at("qarn_connections_accepted_total"), "102");
    EXPECT_EQ(samples.at("qarn_connections_open"), "3");
}

// Six series are filled from one reading. Calling the reader once per series would cost more and
// could mix figures from different moments.
TEST(ServiceMetrics, TheCatalogIsReadOncePerRender) {
    ServiceMetrics metrics;
    int reads = 0;
    metrics.WatchCatalog([&] {
        ++reads;
        return CatalogReading{.filesInIndex = 500,
                              .feedLagSeconds = 1.5,
                              .reachable = true,
                              .ready = false,
                              .filesAdded = 520,
                              .filesRemoved = 20};
    });
    // Watching only stores the reader; the first call comes with the first render.
    EXPECT_EQ(reads, 0);
    auto samples = Samples(metrics.Render());
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(samples.at("qarn_index_files"), "500");
    EXPECT_EQ(samples.at("qarn_feed_lag_seconds"), "1.5");
    EXPECT_EQ(samples.at("qarn_catalog_reachable"), "1");
    // Booleans are written as 0 and 1.
    EXPECT_EQ(samples.at("qarn_catalog_ready"), "0");
    EXPECT_EQ(samples.at("qarn_feed_files_added_total"), "520");
    EXPECT_EQ(samples.at("qarn_feed_files_removed_total"), "20");

    // Watching again replaces the reader (no second set of series).
    metrics.WatchCatalog([] { return CatalogReading{.reachable = false, .ready = true}; });
    const std::string text = metrics.Render();
    // Still 1 after another render, so the old reader is no longer called.
    EXPECT_EQ(reads, 1);
    samples = Samples(text);
    EXPECT_EQ(samples.at("qarn_index_files"), "0");
    EXPECT_EQ(samples.at("qarn_catalog_reachable"), "0");
    EXPECT_EQ(samples.at("qarn_catalog_ready"), "1");
    // The first and the last occurrence are the same, so the block is there once.
    EXPECT_EQ(text.find("# TYPE qarn_index_files gauge"), text.rfind("# TYPE qarn_index_files gauge"));
}

// Renders on several threads at once: each shows the figures of one reading, never a mix of two.
TEST(ServiceMetrics, ConcurrentRendersEachShowOneReading) {
    ServiceMetrics metrics;
    std::atomic<int> reads{0};
    metrics.WatchCatalog([&] {
        // Each call gets a number of its own from the atomic increment and puts it in all four
        // numeric fields, so two series that differ reveal a mix of readings.
        const double k = ++reads;
        return CatalogReading{.filesInIndex = k,
                              .feedLagSeconds = k,
                              .reachable = true,
                              .ready = true,
                              .filesAdded = k,
                              .filesRemoved = k};
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const auto samples = Samples(metrics.Render());
                // Refers into `samples`, which lives until the end of this pass.
                const std::string& k = samples.at("qarn_index_files");
                if (samples.at("qarn_feed_lag_seconds") != k ||
                    samples.at("qarn_feed_files_added_total") != k ||
                    samples.at("qarn_feed_files_removed_total") != k) {
                    ++mixed;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    // 4 x 300 = 1200 renders and as many readings: no render borrowed another's figures or read
    // twice.
    EXPECT_EQ(reads.load(), kThreads * kEach);
}

// One Prometheus for the whole program, scraping the page this program serves: the service's metrics, then
// a registry of the tests' own.
class PrometheusScrape : public ::testing::Test {
protected:
    // The server is bound before its thread starts, so the port is known and connections can queue
    // before Prometheus is told the address. A failed bind returns early and leaves prometheus_
    // null, which SetUp then reports for each test.
    static void SetUpTestSuite() {
        service_ = new ServiceMetrics;
        extra_ = new MetricsRegistry;
        server_ = new httplib::Server;
        server_->Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
            // The two texts form one page, so a name registered in extra_ must not be one that the
            // service already uses.
            response.set_content(service_->Render() + extra_->Render(),
                                 "text/plain; version=0.0.4; charset=utf-8");
        });
        const int port = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        serving_ = new std::thread([] { server_->listen_after_bind(); });
        prometheus_ = new PrometheusRunner("127.0.0.1:" + std::to_string(port));
    }

    // Takes things down in reverse: first Prometheus, which scrapes, then the server and its
    // thread, and last the two registries the handler reads. It also copes with a setup that
    // stopped half way, as deleting null does nothing and the server is stopped only if its thread
    // exists.
    static void TearDownTestSuite() {
        delete prometheus_;
        prometheus_ = nullptr;
        if (serving_ != nullptr) {
            server_->stop();
            serving_->join();
        }
        delete serving_;
        serving_ = nullptr;
        delete server_;
        server_ = nullptr;
        delete extra_;
        extra_ = nullptr;
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override { ASSERT_NE(prometheus_, nullptr) << "Prometheus did not start"; }

    // The value Prometheus has for `promql` once it equals `expected` (within 30 s), or the last one seen.
    static void ExpectScraped(const std::string& promql, double expected) {
        const auto value = prometheus_->WaitForValue(promql, expected);
        // The message adds `up` and the log, to tell a scrape that failed from one that brought
        // another value. -1 means that the query for `up` gave nothing.
        EXPECT_EQ(value, expected) << promql << "\nup: " << prometheus_->QueryScalar("up").value_or(-1)
                                   << "\nprometheus log:\n"
                                   << prometheus_->Log();
    }

    // Shared by all tests of the fixture, so counts from one test are still there in the next. A
    // test should add to series that no other test checks.
    static inline ServiceMetrics* service_ = nullptr;
    static inline MetricsRegistry* extra_ = nullptr;
    static inline httplib::Server* server_ = nullptr;
    static inline std::thread* serving_ = nullptr;
    static inline PrometheusRunner* prometheus_ = nullptr;
};

// Everything is counted first and left alone afterwards, so each query can wait for a final value
// that later scrapes will not change.
TEST_F(PrometheusScrape, SeesTheValuesTheServiceCounted) {
    for (int i = 0; i < 7; ++i) {
        service_->Searches(Surface::Web, Outcome::Answered).Add();
    }
    service_->Refusals(Cause::TooLarge).Add(3);
    // 0.002 and 0.004 are within le 0.005, which gives 2. 3.0 is above the top bound of 2.5, so it
    // shows in the count of 3 but in no finite bucket.
    for (double seconds : {0.002, 0.004, 3.0}) {
        service_->SearchDuration(Surface::Client).Observe(seconds);
    }
    service_->WatchCatalog([] { return CatalogReading{.filesInIndex = 4321, .reachable = true}; });

    ExpectScraped("qarn_searches_total{surface=\"web\",outcome=\"answered\"}", 7);
    ExpectScraped("qarn_refusals_total{cause=\"too_large\"}", 3);
    ExpectScraped("qarn_searches_total{surface=\"client\",outcome=\"failed\"}", 0);
    ExpectScraped("qarn_search_duration_seconds_bucket{surface=\"client\",le=\"0.005\"}", 2);
    ExpectScraped("qarn_search_duration_seconds_count{surface=\"client\"}", 3);
    // Added in the same order as the observations, so the rounding is the same and the doubles can
    // be equal.
    ExpectScraped("qarn_search_duration_seconds_sum{surface=\"client\"}", 0.002 + 0.004 + 3.0);
    ExpectScraped("qarn_index_files", 4321);
    ExpectScraped("qarn_catalog_reachable", 1);
    // Two surfaces times four outcomes: series that were not touched are scraped as well.
    ExpectScraped("count(qarn_searches_total)", 8);
}

TEST_F(PrometheusScrape, ReadsAwkwardLabelValuesBackAsTheyWere) {
    // The value holds quotes, a backslash right before a newline, a backslash before a space, and
    // non-ASCII text. It is escaped when rendered and undone by Prometheus, and the query matches
    // the label exactly, so a single wrong character would select nothing instead of 42.
    extra_
        ->Counter("qarn_test_awkward_total", "Label values with \"quotes\",\nnewlines and \\ back.",
                  {{"value", "say \"hi\"\\\nC:\\dir\\ 电影"}})
        .Add(42);
    // PromQL strings take the same escapes as Go's.
    ExpectScraped("qarn_test_awkward_total{value=\"say \\\"hi\\\"\\\\\\nC:\\\\dir\\\\ 电影\"}", 42);
}

} // namespace
} // namespace qarn
