/*
 * Works out which search hits are shown and in what order, using positions so that the hits
 * themselves never move. The titles are folded once into one long text; a filter text is folded by
 * the same rule and split into words, and each word is searched through the whole text and tallied
 * per hit. Sorting is independent of this: it builds one key per hit, then orders the positions
 * stably. Filter takes such an order and keeps it.
 */
#include "HitView.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qarn {

namespace {

// Folds `n` code units in place and, when `counts` is given, counts each folded unit. Simple case folding
// keeps a character in its plane, so the length stays.
void FoldInPlace(QChar* p, qsizetype n, std::uint32_t* counts = nullptr) {
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = p[i].unicode();
        if (c < 0x80) {
            // The 16-bit cast wraps units below 'A' to large values, so one comparison tests both
            // ends: 'Z' gives 25 and is folded, while '[' gives 26 and '1' gives 0xFFF0, and both
            // stay.
            if (static_cast<char16_t>(c - u'A') < 26) {
                c = static_cast<char16_t>(c + 32);
                p[i] = QChar(c);
            }
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && p[i + 1].isLowSurrogate()) {
            const char32_t folded = QChar::toCaseFolded(QChar::surrogateToUcs4(c, p[i + 1].unicode()));
            // Written back only if the folded character still needs two units; otherwise the pair
            // stays as it was.
            if (QChar::requiresSurrogates(folded)) {
                p[i] = QChar(QChar::highSurrogate(folded));
                p[i + 1] = QChar(QChar::lowSurrogate(folded));
            }
            if (counts) {
                ++counts[p[i].unicode()];
                ++counts[p[i + 1].unicode()];
            }
            // Steps over the low surrogate, which was folded and counted with its pair.
            ++i;
            continue;
        } else {
            const char32_t folded = QChar::toCaseFolded(static_cast<char32_t>(c));
            if (!QChar::requiresSurrogates(folded)) {
                c = static_cast<char16_t>(folded);
                p[i] = QChar(c);
            }
        }
        if (counts)
            ++counts[c];
    }
}

QStringView View(const std::u16string& s) {
    return QStringView(s.data(), static_cast<qsizetype>(s.size()));
}

// Reads leading digits and dots as the number and the rest as the unit: "1.5 KB" gives 1.5 * 1024
// = 1536, and a bare "700" counts as bytes. An unknown unit gives nullopt, as does "1,024 KB",
// where the number stops at the comma and ",024 KB" is left as the unit.
std::optional<std::uint64_t> ParseSizeText(QStringView text) {
    text = text.trimmed();
    qsizetype i = 0;
    while (i < text.size() && (text[i].isDigit() || text[i] == u'.'))
        ++i;
    bool ok = false;
    const double number = text.left(i).toDouble(&ok);
    if (!ok || i == 0 || !(number >= 0))
        return std::nullopt;
    const QString unit = text.mid(i).trimmed().toString().toUpper();
    static const struct {
        const char16_t* name;
        int power;
    } kUnits[] = {{u"", 0},  {u"B", 0},  {u"BYTES", 0}, {u"K", 1}, {u"KB", 1}, {u"KIB", 1},
                  {u"M", 2}, {u"MB", 2}, {u"MIB", 2},   {u"G", 3}, {u"GB", 3}, {u"GIB", 3},
                  {u"T", 4}, {u"TB", 4}, {u"TIB", 4},   {u"P", 5}, {u"PB", 5}, {u"PIB", 5}};
    for (const auto& u : kUnits) {
        if (unit == QStringView(u.name)) {
            const double bytes = number * std::pow(1024.0, u.power);
            // Stays below 2^63 (about 9.22e18), the limit of the signed result of llround.
            if (bytes >= 9.2e18)
                return std::nullopt;
            return static_cast<std::uint64_t>(std::llround(bytes));
        }
    }
    return std::nullopt;
}

// ed2k://|file|NAME|SIZE|HASH|/ (the name is percent-encoded, so it holds no "|").
std::optional<std::uint64_t> Ed2kSize(QStringView link) {
    // The scheme is part 0, which makes the size part 3; asking for five parts ensures that a
    // field follows the size.
    const auto parts = link.split(u'|');
    if (parts.size() < 5 || parts[1] != u"file")
        return std::nullopt;
    bool ok = false;
    const qulonglong size = parts[3].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return size;
}

} // namespace

QString FoldForFilter(const QString& text) {
    QString out = text;
    FoldInPlace(out.data(), out.size());
    return out;
}

// "Foo -bar foo" gives include {foo} and exclude {bar}. Folding comes before the duplicate check,
// so words that differ only in case are kept once and searched once.
THitQuery THitQuery::Parse(const QString& text) {
    THitQuery query;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i].isSpace())
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !text[i].isSpace())
            ++i;
        if (i == start)
            break;
        QString word = FoldForFilter(text.mid(start, i - start));
        std::vector<QString>* into = &query.include;
        if (word.startsWith(u'-')) {
            // Only the first hyphen is the mark: "--x" excludes "-x", and a lone "-" becomes empty
            // and is dropped below.
            word.remove(0, 1);
            into = &query.exclude;
        }
        if (!word.isEmpty() && std::find(into->begin(), into->end(), word) == into->end())
            into->push_back(std::move(word));
    }
    return query;
}

// Hits with the titles "Ab" and "D" and the short titles "C" and "" give the text "ab\nc\nd\n\n"
// and the starts {0, 5, 8}.
THitText::THitText(const std::vector<SearchHit>& hits) {
    qsizetype total = 0;
    for (const SearchHit& hit : hits)
        total += static_cast<qsizetype>(hit->Title.size() + hit->SubTitle.size() + 2);
    text_.reserve(total);
    starts_.reserve(hits.size() + 1);
    for (const SearchHit& hit : hits) {
        starts_.push_back(text_.size());
        // A word holds no white space, so it never matches across the line feeds.
        text_.append(View(hit->Title));
        text_.append(u'\n');
        text_.append(View(hit->SubTitle));
        text_.append(u'\n');
    }
    // This end entry lets Mark read starts_[k + 1] for the last hit too.
    starts_.push_back(text_.size());
    counts_.assign(0x10000, 0);
    // The starts were taken before folding and stay right because folding keeps the length.
    FoldInPlace(text_.data(), text_.size(), counts_.data());
}

// Needs a non-empty, folded word, as Parse makes it. Adds at most one to a hit's tally per call,
// however often the word occurs there; Filter's comparison with the number of words depends on
// that.
void THitText::Mark(const QString& word, std::vector<std::uint16_t>& counts) const {
    // The word's rarest code unit is looked for (a vectorised search for one unit), and the word checked
    // around each place found. A common first letter would stop the search at every other place.
    qsizetype anchor = 0;
    for (qsizetype i = 1; i < word.size(); ++i) {
        if (counts_[word[i].unicode()] < counts_[word[anchor].unicode()])
            anchor = i;
    }
    if (counts_[word[anchor].unicode()] == 0)
        return;
    const QChar unit = word[anchor];
    const QStringView text(text_);
    const std::size_t hits = starts_.size() - 1;
    std::size_t k = 0;
    qsizetype from = 0; // the first place where the word may still begin
    for (;;) {
        // The search begins where the anchor of a word starting at `from` would be. With "xyz"
        // anchored on "z" (2) and from = 10, it begins at 12; a "z" found at 14 means the word
        // would start at 12.
        const qsizetype at = text.indexOf(unit, from + anchor);
        if (at < 0)
            break;
        const qsizetype start = at - anchor;
        if (text.sliced(start).startsWith(word)) {
            // Places are found in ascending order, so k only moves forward and the starts are
            // walked once per word.
            while (starts_[k + 1] <= start)
                ++k;
            ++counts[k];
            // Once is enough: go on with the next hit.
            if (++k == hits)
                break;
            from = starts_[k];
        } else {
            from = start + 1;
        }
    }
}

HitPositions THitText::Filter(const HitPositions& order, const THitQuery& query) const {
    if (query.Empty())
        return order;
    const std::size_t hits = starts_.size() - 1;
    std::vector<std::uint16_t> included(hits, 0);
    std::vector<std::uint16_t> excluded(hits, 0);
    for (const QString& word : query.include)
        Mark(word, included);
    for (const QString& word : query.exclude)
        Mark(word, excluded);
    const auto wanted = static_cast<std::uint16_t>(query.include.size());
    HitPositions shown;
    for (const std::uint32_t i : order) {
        // With include {a, b}, a hit holding both reaches 2 and passes, while one holding only a
        // stays at 1. With excluded words alone, wanted is 0 and the second test decides.
        if (i < hits && included[i] == wanted && excluded[i] == 0)
            shown.push_back(i);
    }
    return shown;
}

std::optional<std::uint64_t> SizeInBytes(const TNyxQarnDesktopSearchResultInfo& hit) {
    if (auto bytes = ParseSizeText(View(hit.Size)))
        return bytes;
    return Ed2kSize(View(hit.ED2K));
}

HitPositions SortedPositions(const std::vector<SearchHit>& hits, TResultSort sort) {
    HitPositions order(hits.size());
    std::iota(order.begin(), order.end(), 0U);
    switch (sort) {
    case TResultSort::ServiceOrder:
        break;
    case TResultSort::SizeDescending:
    case TResultSort::SizeAscending: {
        // Sizes are parsed once per hit here, not again at each comparison.
        std::vector<std::optional<std::uint64_t>> sizes;
        sizes.reserve(hits.size());
        for (const SearchHit& hit : hits)
            sizes.push_back(SizeInBytes(*hit));
        const bool descending = sort == TResultSort::SizeDescending;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto& x = sizes[a];
            const auto& y = sizes[b];
            // A readable size goes before an unreadable one in either direction. Two unreadable
            // ones compare as equal, which keeps the ordering strict, as the sort requires, and
            // leaves them in service order.
            if (!x || !y)
                return x.has_value() && !y.has_value();
            return descending ? *x > *y : *x < *y;
        });
        break;
    }
    case TResultSort::Title: {
        // The user's language sorts; the C locale would compare code points ("Z" before "a").
        QLocale locale;
        if (locale.language() == QLocale::C)
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator collator{locale};
        // Runs of digits compare by value, so "Part 2" comes before "Part 10".
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::vector<QCollatorSortKey> keys;
        keys.reserve(hits.size());
        for (const SearchHit& hit : hits)
            keys.push_back(collator.sortKey(QString::fromStdU16String(hit->Title)));
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return keys[a].compare(keys[b]) < 0; });
        break;
    }
    }
    return order;
}

} // namespace qarn
