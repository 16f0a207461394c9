#pragma once

// Which hits of a result list are shown, and in which order: the filter over their titles and the sort
// orders. No widgets here; the list keeps the hits in the service's order and shows the positions these
// functions give.

#include "DefineUnit.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace qarn {

// Positions in a list's hits (in the service's order).
using HitPositions = std::vector<std::uint32_t>;

enum class TResultSort {
    ServiceOrder,   // as the service sent them
    SizeDescending, // largest first
    SizeAscending,  // smallest first
    Title,          // by title, as the user's language sorts (numbers by value)
};

// A filter text: words separated by white space that must all occur in a hit's title, and words written
// "-word" that must not. Case does not count. A lone "-" is no word.
struct THitQuery {
    std::vector<QString> include; // folded
    std::vector<QString> exclude; // folded

    static THitQuery Parse(const QString& text);
    bool Empty() const { return include.empty() && exclude.empty(); }
};

// The text a filter looks at (each hit's title and short title, case-folded), made once per list of hits.
class THitText final {
public:
    explicit THitText(const std::vector<SearchHit>& hits);

    // The positions of `order` whose hit matches `query`, in the order of `order`.
    HitPositions Filter(const HitPositions& order, const THitQuery& query) const;

private:
    // Marks the hits whose text holds `word`.
    void Mark(const QString& word, std::vector<std::uint16_t>& counts) const;

    QString text_;                      // every hit's folded text, each followed by a line feed
    std::vector<qsizetype> starts_;     // where hit i begins; one more entry: the end
    std::vector<std::uint32_t> counts_; // how often each UTF-16 code unit occurs in text_
};

// Case folding as the filter applies it to titles and words.
QString FoldForFilter(const QString& text);

// The hit's size in bytes: its Size text ("700.2 MB", "15 KB", "1.2 GB", "512 B"; units of 1024), else the
// size field of its ed2k link; nullopt when neither can be read.
std::optional<std::uint64_t> SizeInBytes(const TNyxQarnDesktopSearchResultInfo& hit);

// The positions 0..n-1 of `hits` in the given order. Equal keys keep the service's order; hits whose size
// cannot be read come last in both size orders.
HitPositions SortedPositions(const std::vector<SearchHit>& hits, TResultSort sort);

} // namespace qarn
