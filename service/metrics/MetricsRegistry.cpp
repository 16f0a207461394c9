/*
 * Validates, stores and prints metrics grouped into families, one per name, each holding one
 * series per label set. Registration checks the labels before taking mutex_, then runs FamilyFor,
 * FindSeries and, when nothing matched, NewSeries under that lock. Families and series sit behind
 * unique_ptr and are not erased here, so references handed out survive growth of the vectors.
 * Callers update metrics through atomics without the lock, while Render walks the families under
 * it. Label text is escaped once, at registration, so a render only copies it.
 */
#include "MetricsRegistry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace qarn {

namespace {

// The ASCII ranges do not depend on the locale, and a byte of 0x80 or above matches none of them
// whether char is signed or not.
bool IsNameStart(char c, bool colonAllowed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

bool IsNameChar(char c, bool colonAllowed) {
    return IsNameStart(c, colonAllowed) || (c >= '0' && c <= '9');
}

// Metric names allow colons, label names do not.
bool IsValidName(std::string_view name, bool colonAllowed) {
    // The empty test has to come first, as front() on an empty view is undefined. A name like
    // `9lives` fails here, though each of its characters would pass IsNameChar.
    if (name.empty() || !IsNameStart(name.front(), colonAllowed)) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [&](char c) { return IsNameChar(c, colonAllowed); });
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        // The smallest code point that needs this many bytes. The bytes C0 AF decode to 0x2F,
        // below the 0x80 of a two-byte form, so they are refused as overlong.
        char32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up ends
            // here.
            return false;
        }
        // Keeps text[i + k] below in range when the text stops in the middle of a character. The
        // subtraction cannot wrap, since i < text.size() holds inside the loop.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The upper limit needs its own test because four bytes can carry values up to 0x1FFFFF.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// HELP text escapes backslash and newline; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quoteToo) {
    // One pass over the input, so the backslashes added here are not escaped again. Working
    // bytewise cannot split a UTF-8 character, whose bytes are all 0x80 or above when it has more
    // than one.
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quoteToo) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// The shortest text that reads back as the same double; the format's spellings of infinities and NaN.
void AppendNumber(std::string& out, double value) {
    // Handled apart because to_chars would spell these values `nan` and `inf`.
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters,
        // so the conversion always fits and its error code is not looked at. to_chars writes no
        // terminator, hence the append up to `end`.
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        out.append(text, end);
    }
}

void AppendNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit count has 20 digits. Going through the double overload instead would lose
    // exactness above 2^53.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

// `name{labels}` or `name{labels,extra}`, without braces when there are no labels at all.
void AppendSeriesName(std::string& out, std::string_view name, std::string_view suffix,
                      std::string_view labelText, std::string_view extra = {}) {
    out += name;
    out += suffix;
    if (labelText.empty() && extra.empty()) {
        return;
    }
    out += '{';
    out += labelText;
    // The comma goes in only between two non-empty parts: `x_bucket{a="b",le="1"}` but
    // `x_bucket{le="1"}`.
    if (!labelText.empty() && !extra.empty()) {
        out += ',';
    }
    out += extra;
    out += '}';
}

// Takes a copy, so the caller's label order survives for labelText while the sorted copy serves as
// the lookup key.
MetricLabels Sorted(MetricLabels labels) {
    std::sort(labels.begin(), labels.end());
    return labels;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

} // namespace

MetricHistogram::MetricHistogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        // Writing the test as !(a < b) refuses equal neighbours as well as falling ones. Observe's
        // binary search relies on this order. An empty list passes and leaves the +Inf bucket
        // alone.
        if (!std::isfinite(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i]))) {
            throw std::invalid_argument("histogram bounds must be finite and strictly increasing");
        }
    }
    // make_unique value-initializes the array, so the counts start at zero. The extra slot takes
    // what lies above the last bound.
    buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void MetricHistogram::Observe(double value) noexcept {
    // lower_bound finds the first bound not less than the value: with bounds {1, 5}, 1 goes to
    // slot 0, 1.5 to slot 1 and 7 to slot 2. NaN compares false with everything and would land in
    // slot 0, so it is sent to the last slot explicitly.
    const std::size_t bucket =
        std::isnan(value) ? bounds_.size()
                          : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                                     bounds_.begin());
    // The bucket and the sum are two separate atomic steps, so a concurrent Read may see one
    // without the other.
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

MetricHistogram::Reading MetricHistogram::Read() const {
    Reading reading;
    reading.cumulative.resize(bounds_.size() + 1);
    // Turns separate counts into running totals: {2, 1, 3} becomes {2, 3, 6}. Count() returns that
    // last total, so it comes from the same loads as the buckets and cannot disagree with them.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        reading.cumulative[i] = total;
    }
    reading.sum = sum_.load(std::memory_order_relaxed);
    return reading;
}

// One label set of a family. Registration fills one of the four value sources below, and Render
// tells them apart by which is set.
struct MetricsRegistry::Series {
    MetricLabels key;      // the labels sorted, for finding the series again
    std::string labelText; // `a="x",b="y"`, escaped, in the order given
    std::unique_ptr<MetricCounter> counter;
    std::unique_ptr<MetricGauge> gauge;
    std::unique_ptr<MetricHistogram> histogram;
    std::function<double()> read;
};

// All series sharing a name. byName_ points at these objects directly, which works because
// families_ owns them through unique_ptr and their addresses do not move.
struct MetricsRegistry::Family {
    std::string name;
    std::string help;
    Type type = Type::Counter;
    std::vector<double> bounds; // a histogram's, the same for each of its series
    std::vector<std::unique_ptr<Series>> series;
};

// Defined here, where Series and Family are complete, because destroying families_ needs their
// full types.
MetricsRegistry::MetricsRegistry() = default;
MetricsRegistry::~MetricsRegistry() = default;

MetricsRegistry::Family& MetricsRegistry::FamilyFor(Type type, std::string_view name, std::string_view help,
                                                    const std::vector<double>& bounds) {
    if (const auto found = byName_.find(name); found != byName_.end()) {
        Family& family = *found->second;
        if (family.type != type) {
            throw std::invalid_argument("metric " + Quoted(name) +
                                        " is already registered with another type");
        }
        if (family.help != help) {
            throw std::invalid_argument("metric " + Quoted(name) + " is already registered with other help");
        }
        // Reached only when the types match. Counters and gauges pass empty bounds, so this can
        // fire for histograms alone.
        if (family.bounds != bounds) {
            throw std::invalid_argument("histogram " + Quoted(name) +
                                        " is already registered with other bounds");
        }
        return family;
    }
    // Name and help are checked only for a new family; an existing one passed these checks when it
    // was made, and the caller's values equal its own.
    if (!IsValidName(name, true)) {
        throw std::invalid_argument("not a metric name: " + Quoted(name));
    }
    if (help.empty() || !IsUtf8(help)) {
        throw std::invalid_argument("metric " + Quoted(name) + " needs help text in UTF-8");
    }
    auto family = std::make_unique<Family>();
    family->name = name;
    family->help = help;
    family->type = type;
    family->bounds = bounds;
    // Taken before the move below, which leaves `family` null.
    Family& added = *family;
    families_.push_back(std::move(family));
    byName_.emplace(added.name, &added);
    return added;
}

MetricsRegistry::Series* MetricsRegistry::FindSeries(Family& family, const MetricLabels& labels) {
    // Sorting both sides makes label order irrelevant: {a=1, b=2} finds the series registered as
    // {b=2, a=1}.
    const MetricLabels key = Sorted(labels);
    for (const auto& series : family.series) {
        if (series->key == key) {
            return series.get();
        }
    }
    return nullptr;
}

MetricsRegistry::Series& MetricsRegistry::NewSeries(Family& family, MetricLabels labels) {
    // Does not look for duplicates or bad names itself: callers must have run CheckLabels and had
    // null from FindSeries.
    auto series = std::make_unique<Series>();
    for (const auto& [name, value] : labels) {
        if (!series->labelText.empty()) {
            series->labelText += ',';
        }
        // Label names go in unescaped, since IsValidName admits no quote, backslash or newline.
        series->labelText += name;
        series->labelText += "=\"";
        AppendEscaped(series->labelText, value, true);
        series->labelText += '"';
    }
    // Moves the labels away, so labelText has to be finished first.
    series->key = Sorted(std::move(labels));
    family.series.push_back(std::move(series));
    return *family.series.back();
}

namespace {

// Label names the format allows (none reserved, `le` not on a histogram), each once, values in UTF-8.
void CheckLabels(std::string_view metric, const MetricLabels& labels, bool histogram) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& [name, value] = labels[i];
        // Render adds its own `le` to each bucket line, so a caller's `le` on a histogram would
        // appear there twice.
        if (!IsValidName(name, false) || name.starts_with("__") || (histogram && name == "le")) {
            throw std::invalid_argument("metric " + Quoted(metric) + ": label name " + Quoted(name) +
                                        " not allowed");
        }
        // Compares names only, so a=1 beside a=2 is refused too.
        for (std::size_t k = 0; k < i; ++k) {
            if (labels[k].first == name) {
                throw std::invalid_argument("metric " + Quoted(metric) + ": label " + Quoted(name) +
                                            " twice");
            }
        }
        if (!IsUtf8(value)) {
            throw std::invalid_argument("metric " + Quoted(metric) + ": label " + Quoted(name) +
                                        " has a value that is not UTF-8");
        }
    }
}

} // namespace

// `held` selects the Series slot and fixes M: &Series::counter makes this return a MetricCounter.
template <typename M>
M& MetricsRegistry::HeldMetric(Type type, std::string_view name, std::string_view help, MetricLabels labels,
                               std::unique_ptr<M> Series::*held) {
    CheckLabels(name, labels, false);
    std::lock_guard lock(mutex_);
    Family& family = FamilyFor(type, name, help, {});
    if (Series* series = FindSeries(family, labels)) {
        // FamilyFor has already matched the type, so an empty slot means the series came from
        // AddFunction.
        if (!(series->*held)) {
            throw std::invalid_argument("metric " + Quoted(name) + ": that series is read from a function");
        }
        return *(series->*held);
    }
    Series& series = NewSeries(family, std::move(labels));
    series.*held = std::make_unique<M>();
    return *(series.*held);
}

MetricCounter& MetricsRegistry::Counter(std::string_view name, std::string_view help, MetricLabels labels) {
    return HeldMetric(Type::Counter, name, help, std::move(labels), &Series::counter);
}

MetricGauge& MetricsRegistry::Gauge(std::string_view name, std::string_view help, MetricLabels labels) {
    return HeldMetric(Type::Gauge, name, help, std::move(labels), &Series::gauge);
}

MetricHistogram& MetricsRegistry::Histogram(std::string_view name, std::string_view help,
                                            std::vector<double> bounds, MetricLabels labels) {
    CheckLabels(name, labels, true);
    // Built before the lock and the lookup, so bad bounds throw before any family is created. If
    // the series already exists, this new object is simply dropped on return.
    auto histogram = std::make_unique<MetricHistogram>(std::move(bounds)); // checks the bounds
    std::lock_guard lock(mutex_);
    Family& family = FamilyFor(Type::Histogram, name, help, histogram->Bounds());
    if (Series* series = FindSeries(family, labels)) {
        // Needs no null test like HeldMetric's, because AddFunction is called only with Gauge and
        // Counter.
        return *series->histogram;
    }
    Series& series = NewSeries(family, std::move(labels));
    series.histogram = std::move(histogram);
    return *series.histogram;
}

void MetricsRegistry::AddFunction(Type type, std::string_view name, std::string_view help,
                                  std::function<double()> read, MetricLabels labels) {
    // Calling an empty std::function throws, which would otherwise surface only at render time.
    if (!read) {
        throw std::invalid_argument("metric " + Quoted(name) + ": no function to read");
    }
    CheckLabels(name, labels, false);
    std::lock_guard lock(mutex_);
    Family& family = FamilyFor(type, name, help, {});
    // Finding a series is an error here, unlike in HeldMetric: there is no metric object to hand
    // back, and the old function stays in place.
    if (FindSeries(family, labels) != nullptr) {
        throw std::invalid_argument("metric " + Quoted(name) + ": that series is already registered");
    }
    NewSeries(family, std::move(labels)).read = std::move(read);
}

void MetricsRegistry::GaugeFunction(std::string_view name, std::string_view help,
                                    std::function<double()> read, MetricLabels labels) {
    AddFunction(Type::Gauge, name, help, std::move(read), std::move(labels));
}

void MetricsRegistry::CounterFunction(std::string_view name, std::string_view help,
                                      std::function<double()> read, MetricLabels labels) {
    AddFunction(Type::Counter, name, help, std::move(read), std::move(labels));
}

std::string MetricsRegistry::Render() const {
    std::string out;
    std::string le;
    std::lock_guard lock(mutex_);
    for (const auto& family : families_) {
        out += "# HELP ";
        out += family->name;
        out += ' ';
        AppendEscaped(out, family->help, false);
        out += "\n# TYPE ";
        out += family->name;
        out += family->type == Type::Counter ? " counter\n"
               : family->type == Type::Gauge ? " gauge\n"
                                             : " histogram\n";
        for (const auto& series : family->series) {
            if (series->histogram) {
                const MetricHistogram::Reading reading = series->histogram->Read();
                // Runs one past the bounds for the +Inf bucket. The indexes fit reading.cumulative
                // because FamilyFor insists on equal bounds across the family. With bounds {0.5}
                // and separate counts {2, 1}, the lines are `le="0.5"` 2 and `le="+Inf"` 3, then
                // the sum, then a count of 3.
                for (std::size_t i = 0; i <= family->bounds.size(); ++i) {
                    le = "le=\"";
                    if (i < family->bounds.size()) {
                        AppendNumber(le, family->bounds[i]);
                    } else {
                        le += "+Inf";
                    }
                    le += '"';
                    AppendSeriesName(out, family->name, "_bucket", series->labelText, le);
                    out += ' ';
                    AppendNumber(out, reading.cumulative[i]);
                    out += '\n';
                }
                AppendSeriesName(out, family->name, "_sum", series->labelText);
                out += ' ';
                AppendNumber(out, reading.sum);
                out += '\n';
                AppendSeriesName(out, family->name, "_count", series->labelText);
                out += ' ';
                AppendNumber(out, reading.Count());
                out += '\n';
                continue;
            }
            AppendSeriesName(out, family->name, "", series->labelText);
            out += ' ';
            if (series->counter) {
                AppendNumber(out, series->counter->Value());
            } else if (series->gauge) {
                AppendNumber(out, series->gauge->Value());
            } else {
                // Goes through the double overload even in a counter family, so a function
                // returning 1000000 is printed as 1e+06.
                AppendNumber(out, series->read());
            }
            out += '\n';
        }
    }
    return out;
}

} // namespace qarn
