#pragma once

#include "HasText.h"
#include "IndexLimits.h"
#include "ListCursor.h"
#include "ListKeys.h"
#include "MemoryHints.h"
#include "Segment.h"
#include "WordStart.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qarn::index_detail {

// Gathers the matches of a search, segment by segment from the newest, each newest first, in two groups:
// those in which every term begins a word, and the others, each up to `window` matches. Once the window
// of the others is full, or the first group alone has enough, the walk goes on for the first group alone,
// through the terms' word plans, so that those names are found wherever they stand without visiting
// every other match of a common term.
class Collector {
public:
    // `enough`: the number of hits wanted; once the first group has that many, the others are not needed.
    Collector(const std::vector<TermPlan>& plans, const std::vector<TermPlan>& wordPlans,
              const std::vector<std::int64_t>& removed, std::size_t window, std::size_t enough,
              Clock::time_point deadline)
        : plans_(plans), wordPlans_(wordPlans), removed_(removed), window_(window), enough_(enough),
          deadline_(deadline), timed_(deadline != Clock::time_point::max()) {
        for (const TermPlan& plan : plans_) {
            anywhere_ = anywhere_ && plan.anywhere;
        }
    }

    // false once the search is over: the first group's window is full or the time is up.
    bool Walk(const Segment& segment) {
        if (!wordsOnly_) {
            if (WalkWith(segment, plans_)) {
                return true;
            }
            if (!wordsOnly_ || cutShort || words_ >= window_) {
                return false;
            }
            // The others' window filled at ordinal below_: the rest of the segment for the first group.
        }
        const bool more = WalkWith(segment, wordPlans_);
        below_ = kNone;
        return more;
    }

    std::vector<Match> matches;
    bool cutShort = false;

private:
    bool WalkWith(const Segment& segment, const std::vector<TermPlan>& plans) {
        const std::uint32_t n = segment.rows.Count();
        if (!segment.indexed) {
            return Scan(segment);
        }
        // The lists every match is on, each with the term it comes from.
        struct Needed {
            const ListEntry* list;
            std::size_t term;
        };
        std::vector<Needed> exact;
        const ListEntry* rangeBegin = nullptr;
        const ListEntry* rangeEnd = nullptr;
        std::size_t rangePostings = std::numeric_limits<std::size_t>::max();
        for (std::size_t t = 0; t < plans.size(); ++t) {
            const TermPlan& plan = plans[t];
            for (const std::uint64_t key : plan.keys) {
                const ListEntry* e = segment.Find(key);
                if (e == nullptr) {
                    return true; // no name here has that key
                }
                exact.push_back({e, t});
            }
            if (plan.HasRange()) {
                const auto [begin, end] = segment.Range(plan.rangeLow, plan.rangeHigh);
                if (begin == end) {
                    return true;
                }
                std::size_t postings = 0;
                for (const ListEntry* e = begin; e != end; ++e) {
                    postings += e->count;
                }
                if (postings < rangePostings) {
                    rangeBegin = begin;
                    rangeEnd = end;
                    rangePostings = postings;
                }
            }
        }
        std::sort(exact.begin(), exact.end(), [](const Needed& a, const Needed& b) {
            return a.list->count != b.list->count ? a.list->count < b.list->count : a.list < b.list;
        });
        exact.erase(std::unique(exact.begin(), exact.end(),
                                [](const Needed& a, const Needed& b) { return a.list == b.list; }),
                    exact.end());
        // Once only the first group is looked for, the names on a range of word keys are the ones wanted,
        // far fewer than those a check of the names one by one would visit.
        const bool rareRange =
            rangeBegin != nullptr && rangePostings * (wordsOnly_ ? kWordUnionShare : kUnionShare) <= n;
        const bool byList = !exact.empty() && (!rareRange || exact.front().list->count <= rangePostings);
        // Besides the list that drives, a few more narrow the candidates before the substring check: first
        // the shortest list of each term the driving list does not come from (the lists of one term mostly
        // hold the same names, those of different terms seldom), then the shortest others. A list that holds
        // most of the segment's names is left out: it would be read nearly whole to drop few candidates.
        // (Reading a filter's list costs in proportion to its length, checking a candidate's name about as
        // much as reading a few dozen postings.)
        std::vector<ListCursor> filters;
        std::vector<bool> chosen(exact.size(), false);
        std::vector<bool> covered(plans.size(), false);
        const auto useful = [n](const ListEntry& e) { return e.count <= n / kFilterShare; };
        if (byList) {
            chosen[0] = true;
            covered[exact[0].term] = true;
        }
        for (std::size_t k = 0; k < exact.size() && filters.size() < kFilters; ++k) {
            if (!chosen[k] && !covered[exact[k].term] && useful(*exact[k].list)) {
                chosen[k] = true;
                covered[exact[k].term] = true;
                filters.emplace_back(segment, *exact[k].list);
            }
        }
        // The others of a term already looked at mostly hold the names its first list holds: only those
        // about as short as the driving list are worth reading.
        const std::size_t closeTo = byList ? 2 * std::size_t{exact[0].list->count} : n;
        for (std::size_t k = 0; k < exact.size() && filters.size() < kFilters; ++k) {
            if (!chosen[k] && useful(*exact[k].list) && exact[k].list->count <= closeTo) {
                chosen[k] = true;
                filters.emplace_back(segment, *exact[k].list);
            }
        }
        if (byList) {
            return WalkList(segment, *exact.front().list, filters);
        }
        if (rareRange) {
            return WalkUnion(segment, rangeBegin, rangeEnd, filters);
        }
        return Scan(segment);
    }

    bool Scan(const Segment& segment) {
        std::vector<ListCursor> none;
        for (std::uint32_t o = std::min(segment.rows.Count(), below_); o-- > 0;) {
            if (!Visit(segment, o, none)) {
                return false;
            }
        }
        return true;
    }

    // A block of the list at a time: first the clock and the filters for each candidate, asking the memory
    // for the rows of those that pass, then their names checked once the rows are near, in the same order.
    bool WalkList(const Segment& segment, const ListEntry& e, std::vector<ListCursor>& filters) {
        std::uint32_t buffer[kBlock];
        std::uint32_t passed[kBlock];
        for (std::uint32_t b = Segment::Blocks(e); b-- > 0;) {
            std::size_t count = 0;
            bool late = false;
            for (std::uint32_t i = segment.Decode(e, b, buffer); i-- > 0;) {
                if (Late()) {
                    late = true;
                    break;
                }
                if (buffer[i] < below_ && Passes(buffer[i], filters)) {
                    segment.rows.PrefetchRecord(buffer[i]);
                    passed[count++] = buffer[i];
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                segment.rows.PrefetchText(passed[k]);
            }
            for (std::size_t k = 0; k < count; ++k) {
                if (!Check(segment, passed[k])) {
                    return false;
                }
            }
            if (late) {
                cutShort = true;
                return false;
            }
        }
        return true;
    }

    // The names on any list of [begin, end), newest first.
    bool WalkUnion(const Segment& segment, const ListEntry* begin, const ListEntry* end,
                   std::vector<ListCursor>& filters) {
        std::vector<std::uint64_t> bits((segment.rows.Count() + 63) / 64, 0);
        std::uint32_t buffer[kBlock];
        for (const ListEntry* e = begin; e != end; ++e) {
            for (std::uint32_t b = 0; b < Segment::Blocks(*e); ++b) {
                const std::uint32_t n = segment.Decode(*e, b, buffer);
                for (std::uint32_t i = 0; i < n; ++i) {
                    bits[buffer[i] / 64] |= std::uint64_t{1} << (buffer[i] % 64);
                }
            }
        }
        for (std::size_t w = bits.size(); w-- > 0;) {
            for (std::uint64_t word = bits[w]; word != 0;) {
                const auto top = static_cast<unsigned>(63 - std::countl_zero(word));
                word &= ~(std::uint64_t{1} << top);
                if (!Visit(segment, static_cast<std::uint32_t>(w * 64 + top), filters)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Visit(const Segment& segment, std::uint32_t o, std::vector<ListCursor>& filters) {
        if (Late()) {
            cutShort = true;
            return false;
        }
        return o >= below_ || !Passes(o, filters) || Check(segment, o);
    }

    // Whether the time is up, looked at once every kClockEvery candidates.
    bool Late() { return timed_ && ++examined_ % kClockEvery == 0 && Clock::now() >= deadline_; }

    static bool Passes(std::uint32_t o, std::vector<ListCursor>& filters) {
        for (ListCursor& filter : filters) {
            if (!filter.Contains(o)) {
                return false;
            }
        }
        return true;
    }

    // Takes row o when its name holds every term (once the others' window is full, only when every term
    // begins a word of it); false once the first group's window is full, or when the others' has just
    // filled.
    bool Check(const Segment& segment, std::uint32_t o) {
        const std::string_view name = segment.rows.Folded(o);
        bool words = true;
        if (wordsOnly_) {
            for (const TermPlan& plan : plans_) {
                if (!HasWordStart(name, plan.folded)) {
                    return true;
                }
            }
        } else {
            // One look through the name for each term tells both whether it is there and where.
            for (const TermPlan& plan : plans_) {
                if (plan.anywhere || !words) {
                    if (!HasText(name, plan.folded)) {
                        return true;
                    }
                    continue;
                }
                bool held = false;
                words = HasWordStart(name, plan.folded, &held);
                if (!held) {
                    return true;
                }
            }
        }
        const std::int64_t id = segment.rows.Id(o);
        if (!removed_.empty() && std::binary_search(removed_.begin(), removed_.end(), id)) {
            return true;
        }
        // The characters are counted now, while the name is at hand.
        matches.push_back({&segment, o, id, segment.rows.Chars(o, name), words});
        if (words) {
            if (++words_ >= window_) {
                return false;
            }
            // With `enough` of the first group, the others are never shown.
            return words_ != enough_ || anywhere_ || SwitchAt(o);
        }
        return ++others_ < window_ || SwitchAt(o);
    }

    // From ordinal o down, only names of the first group are looked for.
    bool SwitchAt(std::uint32_t o) {
        if (!wordsOnly_) {
            wordsOnly_ = true;
            below_ = o;
            return false;
        }
        return true;
    }

    const std::vector<TermPlan>& plans_;
    const std::vector<TermPlan>& wordPlans_;
    const std::vector<std::int64_t>& removed_;
    std::size_t window_;
    std::size_t enough_;
    Clock::time_point deadline_;
    bool timed_;
    bool anywhere_ = true; // every term begins a word wherever it stands: every match is of the first group
    bool wordsOnly_ = false;
    std::uint32_t below_ = kNone; // in the segment at hand, only ordinals below this one are left
    std::size_t words_ = 0;       // matches of the first group
    std::size_t others_ = 0;
    std::size_t examined_ = 0;
};

} // namespace qarn::index_detail
