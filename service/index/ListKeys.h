#pragma once

#include "ShortKeys.h"
#include "TextConv.h"
#include "WordStart.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::index_detail {

// List keys: every three adjacent characters (a trigram), every two adjacent characters of which one is
// not ASCII (Chinese words are often two characters long) and every single non-ASCII character. A name's
// last two positions, when they hold an ASCII character, also give a trigram padded with kEnd, so that
// every position of an ASCII character starts a trigram: the names that contain "ab" are those on the
// lists of the keys (a, b, *), the names that contain "a" those of (a, *, *). A key is the three code
// points in 21 bits each, so that the keys beginning with one or two characters are adjacent in key order.
// (A code point may collide with kEnd or the marks; the lists then hold more names than the key needs,
// which the substring check of every candidate sorts out.)
//
// Where a word begins at an ASCII letter or digit (WordStart.h), the trigram that starts there (padded
// with kEnd as above) is also a word key: the trigram with kWordMark set, the one bit the others leave
// free. The names in which a keyword begins a word are among those on the word key of its first trigram,
// or for a keyword of one or two characters on one of the word keys that begin with them.
constexpr std::uint64_t kPairMark = 0x1FFFFEULL << 42;
constexpr std::uint64_t kSingleMark = 0x1FFFFFULL << 42;
constexpr std::uint64_t kWordMark = std::uint64_t{1} << 63;
constexpr char32_t kEnd = 0x1FFFFF;

inline std::uint64_t TripleKey(char32_t a, char32_t b, char32_t c) {
    return (static_cast<std::uint64_t>(a) << 42) | (static_cast<std::uint64_t>(b) << 21) | c;
}

// Calls f(key) for every list key of a folded text (a key may come more than once).
template <typename F> void ForEachKey(std::string_view folded, F&& f) {
    std::size_t i = 0;
    // The last three characters before c, 0 before the name's start.
    char32_t p3 = 0;
    char32_t p2 = 0;
    char32_t p1 = 0;
    std::size_t seen = 0;
    while (i < folded.size()) {
        const char32_t c = NextCodePoint(folded, i);
        ++seen;
        if (seen >= 3) {
            // Word keys only where a word of letters or digits begins: a keyword that starts otherwise
            // needs none.
            f(TripleKey(p2, p1, c));
            if (WordBeginsAt(p3, p2)) {
                f(kWordMark | TripleKey(p2, p1, c));
            }
        }
        if (seen >= 2 && IsShortKey(p1, c)) {
            f(kPairMark | (static_cast<std::uint64_t>(p1) << 21) | c);
        }
        if (IsShortKey(c)) {
            f(kSingleMark | c);
        }
        p3 = p2;
        p2 = p1;
        p1 = c;
    }
    if (seen >= 2 && p2 < 0x80) {
        f(TripleKey(p2, p1, kEnd));
        if (WordBeginsAt(p3, p2)) {
            f(kWordMark | TripleKey(p2, p1, kEnd));
        }
    }
    if (seen >= 1 && p1 < 0x80) {
        f(TripleKey(p1, kEnd, kEnd));
        if (WordBeginsAt(p2, p1)) {
            f(kWordMark | TripleKey(p1, kEnd, kEnd));
        }
    }
}

// What the lists say about one term: the keys every match must have (its trigrams, or for a shorter term
// its pair or single character when they are not ASCII), or for one or two ASCII characters the range of
// keys [rangeLow, rangeHigh) of which a match has at least one.
//
// A term's word plan asks the same of the names in which it begins a word: for a term that begins with an
// ASCII letter or digit, its first trigram becomes that trigram's word key, and a shorter term's range
// becomes the range of the word keys that begin with it.
struct TermPlan {
    std::string folded;
    std::vector<std::uint64_t> keys;
    std::uint64_t rangeLow = 0;
    std::uint64_t rangeHigh = 0;
    bool anywhere = false; // the term begins a word wherever it stands
    bool HasRange() const { return rangeLow != rangeHigh; }
};

inline TermPlan PlanTerm(std::string folded) {
    TermPlan plan;
    const std::vector<char32_t> chars = CodePoints(folded);
    if (chars.size() >= 3) {
        for (std::size_t k = 2; k < chars.size(); ++k) {
            plan.keys.push_back(TripleKey(chars[k - 2], chars[k - 1], chars[k]));
        }
    } else if (chars.size() == 2 && IsShortKey(chars[0], chars[1])) {
        plan.keys.push_back(kPairMark | (static_cast<std::uint64_t>(chars[0]) << 21) | chars[1]);
    } else if (chars.size() == 2) {
        plan.rangeLow = TripleKey(chars[0], chars[1], 0);
        plan.rangeHigh = TripleKey(chars[0], chars[1] + 1, 0);
    } else if (chars.size() == 1 && IsShortKey(chars[0])) {
        plan.keys.push_back(kSingleMark | chars[0]);
    } else if (chars.size() == 1) {
        plan.rangeLow = TripleKey(chars[0], 0, 0);
        plan.rangeHigh = TripleKey(chars[0] + 1, 0, 0);
    }
    plan.anywhere = BeginsWordAnywhere(folded);
    plan.folded = std::move(folded);
    return plan;
}

inline TermPlan WordPlan(const TermPlan& plan) {
    if (plan.anywhere) {
        return plan;
    }
    TermPlan word = plan;
    const std::vector<char32_t> chars = CodePoints(plan.folded);
    if (chars.size() >= 3) {
        word.keys.front() |= kWordMark;
    } else {
        const char32_t second = chars.size() == 2 ? chars[1] : 0;
        word.rangeLow = kWordMark | TripleKey(chars[0], second, 0);
        word.rangeHigh = chars.size() == 2 ? kWordMark | TripleKey(chars[0], second + 1, 0)
                                           : kWordMark | TripleKey(chars[0] + 1, 0, 0);
    }
    return word;
}

} // namespace qarn::index_detail
