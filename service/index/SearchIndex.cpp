#include "SearchIndex.h"

#include "Collector.h"
#include "IndexLimits.h"
#include "IndexRows.h"
#include "ListKeys.h"
#include "MemoryHints.h"
#include "Segment.h"
#include "SegmentBuild.h"
#include "TextConv.h"
#include "TextFold.h"
#include "WordStart.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qarn {

std::string FoldCase(std::string_view utf8) {
    return FoldForSearch(utf8);
}

std::string VoteKeyOf(const std::string& text) {
    if (CountCodePoints(text) > static_cast<std::size_t>(kMaxHotwordChars)) {
        return {};
    }
    return FoldCase(text);
}

bool EveryTermBeginsWord(std::string_view foldedName, const std::vector<std::string>& foldedTerms) {
    return std::all_of(foldedTerms.begin(), foldedTerms.end(), [foldedName](const std::string& term) {
        return term.empty() || index_detail::HasWordStart(foldedName, term);
    });
}

using index_detail::Change;
using index_detail::PlanTerm;
using index_detail::Prefetch;
using index_detail::Rows;
using index_detail::Segment;
using index_detail::TermPlan;

SearchIndex::SearchIndex(std::size_t tailLimit)
    : tailLimit_(tailLimit), current_(std::make_shared<Snapshot>()), pending_(std::make_unique<Rows>()),
      lastId_(std::numeric_limits<std::int64_t>::min()) {}

SearchIndex::~SearchIndex() {
    {
        std::lock_guard lock(mergeMutex_);
        stopping_ = true;
    }
    mergeWake_.notify_all();
    if (merger_.joinable()) {
        merger_.join();
    }
}

std::shared_ptr<const SearchIndex::Snapshot> SearchIndex::Load() const {
    std::lock_guard lock(snapshotMutex_);
    return current_;
}

bool SearchIndex::Swap(const std::shared_ptr<const Snapshot>& seen, std::shared_ptr<const Snapshot> next) {
    std::lock_guard lock(snapshotMutex_);
    if (current_ != seen) {
        return false;
    }
    current_.swap(next);
    return true;
}

void SearchIndex::Publish(const Change& change) {
    for (;;) {
        const auto seen = Load();
        auto next = std::make_shared<Snapshot>(*seen);
        auto& segments = next->segments;
        auto at = segments.end();
        if (!change.replaced.empty()) {
            at = std::find_if(segments.begin(), segments.end(),
                              [&change](const auto& s) { return s.get() == change.replaced.front(); });
            for (std::size_t k = 0; k < change.replaced.size(); ++k) {
                if (at + static_cast<std::ptrdiff_t>(k) == segments.end() ||
                    at[static_cast<std::ptrdiff_t>(k)].get() != change.replaced[k]) {
                    throw std::logic_error("search index: the segments changed under the intake");
                }
                next->rows -= at[static_cast<std::ptrdiff_t>(k)]->rows.Count();
            }
            at = segments.erase(at, at + static_cast<std::ptrdiff_t>(change.replaced.size()));
        }
        for (const auto& s : change.with) {
            next->rows += s->rows.Count();
        }
        segments.insert(at, change.with.begin(), change.with.end());
        // New rows that were taken down before they came in count as removed ones.
        const auto& removed = *seen->removed;
        std::size_t addedDead = 0;
        if (!change.added.empty()) {
            for (auto it = std::lower_bound(removed.begin(), removed.end(), change.added.front());
                 it != removed.end() && *it <= change.added.back(); ++it) {
                addedDead += std::binary_search(change.added.begin(), change.added.end(), *it) ? 1 : 0;
            }
            ++next->generation;
        }
        next->deadRows = seen->deadRows + addedDead - change.purged.size();
        if (!change.purged.empty()) {
            // Dropped rows never come back (ids only grow), so their ids need no keeping.
            auto kept = std::make_shared<std::vector<std::int64_t>>();
            kept->reserve(removed.size() - change.purged.size());
            std::set_difference(removed.begin(), removed.end(), change.purged.begin(), change.purged.end(),
                                std::back_inserter(*kept));
            next->removed = std::move(kept);
        }
        if (Swap(seen, std::move(next))) {
            return;
        }
    }
}

void SearchIndex::CatchUp(const IndexRowReader& read) {
    std::lock_guard intake(intakeMutex_);
    const auto take = [this](const IndexRow& row) {
        if (tookAny_ && row.id <= lastId_) {
            return;
        }
        Append(row.id, row.name, row.size, row.hash, row.aich);
        if (pending_->Count() >= index_detail::kPublishRows ||
            pending_->TextBytes() >= index_detail::kPublishBytes) {
            PublishTail(false);
        }
    };
    try {
        read(tookAny_ ? lastId_ : std::numeric_limits<std::int64_t>::min(), take);
    } catch (...) {
        PublishTail(true);
        throw;
    }
    PublishTail(true);
}

void SearchIndex::Add(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                      std::string_view aich) {
    std::lock_guard intake(intakeMutex_);
    if (tookAny_ && id <= lastId_) {
        throw ECatalogError("search index: ids must grow");
    }
    Append(id, name, size, hash, aich);
    PublishTail(true);
}

void SearchIndex::Append(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                         std::string_view aich) {
    pending_->Append(id, name, size, hash, aich);
    taken_.fetch_add(1, std::memory_order_relaxed);
    lastId_ = id;
    tookAny_ = true;
}

// Publishes the pending rows: as one more unindexed segment of the tail, or with the whole tail in a new
// segment with lists once the tail is long enough (in the middle of a long read, at kChunkRows).
void SearchIndex::PublishTail(bool final) {
    if (pending_->Empty()) {
        return;
    }
    const auto seen = Load();
    const auto& segments = seen->segments;
    std::size_t first = segments.size(); // the tail: the unindexed segments at the end
    while (first > 0 && !segments[first - 1]->indexed) {
        --first;
    }
    std::size_t waiting = pending_->Count();
    std::size_t textBytes = pending_->TextBytes();
    for (std::size_t k = first; k < segments.size(); ++k) {
        waiting += segments[k]->rows.Count();
        textBytes += segments[k]->rows.TextBytes();
    }
    const std::size_t buildAt = final ? tailLimit_ : std::max(tailLimit_, index_detail::kChunkRows);
    const bool build = waiting >= buildAt || textBytes >= index_detail::kMaxTailBytes;

    Change change;
    Rows rows;
    const auto& removed = *seen->removed;
    if (build) {
        for (std::size_t k = first; k < segments.size(); ++k) {
            change.replaced.push_back(segments[k].get());
            index_detail::CopyLive(segments[k]->rows, removed, rows, change.purged, nullptr);
        }
    }
    index_detail::CopyLive(*pending_, removed, rows, change.purged, nullptr);
    change.added.reserve(pending_->Count());
    for (std::uint32_t o = 0; o < pending_->Count(); ++o) {
        change.added.push_back(pending_->Id(o));
    }
    std::shared_ptr<Segment> segment;
    if (build) {
        segment = index_detail::BuildLists(std::move(rows));
    } else {
        segment = std::make_shared<Segment>();
        segment->rows = std::move(rows);
        segment->rows.ShrinkToFit();
    }
    if (segment->rows.Count() > 0) {
        change.with.push_back(std::move(segment));
    }
    Publish(change);
    pending_ = std::make_unique<Rows>();
    while (MergeOnce(false)) {
    }
    if (build) {
        WantMerges();
    }
}

// Keeps the segments few. Segments with lists fall in size classes by powers of kMergeFanIn; once
// kMergeFanIn of one class follow each other they merge into one of the next class (dropping the rows of
// removed files), up to kMaxSegmentRows, so that sizes fall from the oldest to the newest and every row is
// rewritten a logarithmic number of times. Tail segments (no lists) merge two of a power of two at a time,
// up to kPublishRows. Merges once among segments of the kind asked for; false when nothing is due (or the
// index is being destroyed).
bool SearchIndex::MergeOnce(bool indexed) {
    const auto seen = Load();
    const auto& segments = seen->segments;
    const auto sizeClass = [indexed](const Segment& s) {
        const auto bits = static_cast<std::size_t>(std::bit_width(s.rows.Count()));
        return indexed ? bits / index_detail::kMergeClassBits : bits;
    };
    const std::size_t fanIn = indexed ? index_detail::kMergeFanIn : 2;
    std::size_t from = segments.size();
    std::size_t to = segments.size(); // merge segments [from, to)
    for (std::size_t end = segments.size(); end > 0;) {
        // The run of segments of the kind and of one class that ends at end.
        if (segments[end - 1]->indexed != indexed) {
            --end;
            continue;
        }
        std::size_t begin = end - 1;
        while (begin > 0 && segments[begin - 1]->indexed == indexed &&
               sizeClass(*segments[begin - 1]) == sizeClass(*segments[end - 1])) {
            --begin;
        }
        // Of the run, the newest segments that fit in one.
        std::size_t start = end;
        std::size_t rows = 0;
        std::size_t textBytes = 0;
        std::size_t postings = 0;
        while (start > begin) {
            const Segment& s = *segments[start - 1];
            const bool fits = indexed
                                  ? rows + s.rows.Count() <= index_detail::kMaxSegmentRows &&
                                        textBytes + s.rows.TextBytes() <= index_detail::kMaxSegmentBytes &&
                                        postings + s.postings.size() <= index_detail::kMaxSegmentBytes
                                  : rows + s.rows.Count() <= index_detail::kPublishRows;
            if (!fits) {
                break;
            }
            rows += s.rows.Count();
            textBytes += s.rows.TextBytes();
            postings += s.postings.size();
            --start;
        }
        if (end - start >= fanIn) {
            from = start;
            to = end;
            break;
        }
        end = begin;
    }
    if (from == to) {
        return false;
    }
    Change change;
    for (std::size_t k = from; k < to; ++k) {
        change.replaced.push_back(segments[k].get());
    }
    std::shared_ptr<Segment> merged;
    if (indexed) {
        merged = index_detail::MergeLists(change.replaced, *seen->removed, change.purged, stopping_);
        if (merged == nullptr) {
            return false;
        }
    } else {
        merged = std::make_shared<Segment>();
        for (const Segment* part : change.replaced) {
            index_detail::CopyLive(part->rows, *seen->removed, merged->rows, change.purged, nullptr);
        }
        merged->rows.ShrinkToFit();
    }
    if (merged->rows.Count() > 0) {
        change.with.push_back(std::move(merged));
    }
    Publish(change);
    return true;
}

void SearchIndex::WantMerges() {
    std::lock_guard lock(mergeMutex_);
    mergeWanted_ = true;
    if (!merger_.joinable()) {
        merger_ = std::thread([this] { MergeLoop(); });
    }
    mergeWake_.notify_one();
}

// The merges of segments with lists, on a thread of their own: they take time in proportion to the
// segments' size, which neither searches nor the intake of new rows wait for.
void SearchIndex::MergeLoop() {
    std::unique_lock lock(mergeMutex_);
    for (;;) {
        mergeWake_.wait(lock, [this] { return mergeWanted_ || stopping_.load(); });
        if (stopping_.load()) {
            return;
        }
        mergeWanted_ = false;
        mergeBusy_ = true;
        lock.unlock();
        try {
            while (MergeOnce(true)) {
            }
        } catch (const std::exception&) {
            // The segments stay as they are (searches do not depend on merges); the next build tries again.
        }
        lock.lock();
        mergeBusy_ = false;
        mergeIdle_.notify_all();
    }
}

void SearchIndex::Settle() {
    std::unique_lock lock(mergeMutex_);
    mergeIdle_.wait(lock, [this] { return !mergeWanted_ && !mergeBusy_; });
}

void SearchIndex::Remove(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> wanted(ids);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (;;) {
        const auto seen = Load();
        const auto& removed = *seen->removed;
        std::vector<std::int64_t> unseen;
        std::set_difference(wanted.begin(), wanted.end(), removed.begin(), removed.end(),
                            std::back_inserter(unseen));
        // Kept: the ids of rows the index holds and those above every id it holds (rows still to come).
        // An id below that is not held never comes (ids only grow), or its row was dropped already.
        const bool any = !seen->segments.empty();
        const std::int64_t highest = any ? seen->segments.back()->rows.LastId() : 0;
        std::vector<std::int64_t> fresh;
        std::size_t present = 0;
        for (const std::int64_t id : unseen) {
            if (!any || id > highest) {
                fresh.push_back(id);
            } else if (seen->Holds(id)) {
                fresh.push_back(id);
                ++present;
            }
        }
        if (fresh.empty()) {
            return;
        }
        auto all = std::make_shared<std::vector<std::int64_t>>();
        all->reserve(removed.size() + fresh.size());
        std::merge(removed.begin(), removed.end(), fresh.begin(), fresh.end(), std::back_inserter(*all));
        auto next = std::make_shared<Snapshot>(*seen);
        next->removed = std::move(all);
        next->deadRows += present;
        ++next->generation;
        if (Swap(seen, std::move(next))) {
            removedCount_.fetch_add(fresh.size(), std::memory_order_relaxed);
            return;
        }
    }
}

std::size_t SearchIndex::Size() const {
    const auto snapshot = Load();
    return snapshot->rows - snapshot->deadRows;
}

std::uint64_t SearchIndex::Generation() const {
    return Load()->generation;
}

std::size_t SearchIndex::MemoryBytes() const {
    const auto snapshot = Load();
    std::size_t bytes = sizeof(Snapshot) + snapshot->segments.capacity() * sizeof(snapshot->segments[0]) +
                        snapshot->removed->capacity() * sizeof(std::int64_t);
    for (const auto& segment : snapshot->segments) {
        bytes += segment->MemoryBytes();
    }
    return bytes;
}

// The best matches, best first, and the snapshot they point into.
std::vector<SearchIndex::Match> SearchIndex::Matches(const std::vector<std::string>& terms, int limit,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     bool& cutShort,
                                                     std::shared_ptr<const Snapshot>& snapshot) const {
    cutShort = false;
    snapshot = Load();
    if (limit <= 0) {
        return {};
    }
    std::vector<TermPlan> plans;
    plans.reserve(terms.size());
    for (const auto& term : terms) {
        // A keyword of nothing but characters the folding drops (such as zero-width spaces) asks for
        // nothing; a search of only such keywords finds nothing.
        if (std::string folded = FoldCase(term); !folded.empty()) {
            plans.push_back(PlanTerm(std::move(folded)));
        }
    }
    if (plans.empty() && !terms.empty()) {
        return {};
    }
    std::vector<TermPlan> wordPlans;
    wordPlans.reserve(plans.size());
    for (const TermPlan& plan : plans) {
        wordPlans.push_back(index_detail::WordPlan(plan));
    }
    const std::size_t window = std::max(static_cast<std::size_t>(limit), kRankWindow);
    index_detail::Collector collector(plans, wordPlans, *snapshot->removed, window,
                                      static_cast<std::size_t>(limit), deadline);
    for (auto it = snapshot->segments.rbegin(); it != snapshot->segments.rend(); ++it) {
        if (!collector.Walk(**it)) {
            break;
        }
    }
    cutShort = collector.cutShort;
    std::vector<Match> matches = std::move(collector.matches);
    const std::size_t keep = std::min(matches.size(), static_cast<std::size_t>(limit));
    const auto better = [](const Match& a, const Match& b) {
        if (a.words != b.words) {
            return a.words;
        }
        return a.chars != b.chars ? a.chars < b.chars : a.id > b.id;
    };
    if (keep < matches.size()) {
        std::nth_element(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(keep), matches.end(),
                         better);
        matches.resize(keep);
    }
    std::sort(matches.begin(), matches.end(), better);
    return matches;
}

SearchOutcome SearchIndex::Search(const std::vector<std::string>& terms, int limit,
                                  std::chrono::steady_clock::time_point deadline) const {
    SearchOutcome outcome;
    std::shared_ptr<const Snapshot> snapshot;
    const auto matches = Matches(terms, limit, deadline, outcome.cutShort, snapshot);
    outcome.hits.reserve(matches.size());
    // The hits' rows lie anywhere in the segments: each is asked of memory a few hits ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        if (k + 2 * kAhead < matches.size()) {
            matches[k + 2 * kAhead].segment->rows.PrefetchFile(matches[k + 2 * kAhead].ordinal);
        }
        if (k + kAhead < matches.size()) {
            matches[k + kAhead].segment->rows.PrefetchText(matches[k + kAhead].ordinal);
        }
        const Match& m = matches[k];
        const Rows& rows = m.segment->rows;
        CatalogHit hit;
        hit.id = m.id;
        hit.name = rows.Name(m.ordinal);
        hit.size = rows.FileSize(m.ordinal);
        hit.hash = rows.Hash(m.ordinal);
        hit.aich = rows.Aich(m.ordinal);
        outcome.hits.push_back(std::move(hit));
    }
    return outcome;
}

std::vector<CatalogHit> SearchIndex::Find(const std::vector<std::string>& terms, int limit) const {
    return Search(terms, limit, std::chrono::steady_clock::time_point::max()).hits;
}

std::vector<std::int64_t> SearchIndex::FindIds(const std::vector<std::string>& terms, int limit) const {
    bool cutShort = false;
    std::shared_ptr<const Snapshot> snapshot;
    std::vector<std::int64_t> ids;
    for (const Match& m :
         Matches(terms, limit, std::chrono::steady_clock::time_point::max(), cutShort, snapshot)) {
        ids.push_back(m.id);
    }
    return ids;
}

} // namespace qarn
