#include "SearchIndex.h"

#include "TextConv.h"
#include "TextFold.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qarn {

namespace {

// List keys: every three adjacent characters (a trigram), every two adjacent characters of which one is
// not ASCII (Chinese words are often two characters long) and every single non-ASCII character. A name's
// last two positions, when they hold an ASCII character, also give a trigram padded with kEnd, so that
// every position of an ASCII character starts a trigram: the names that contain "ab" are those on the
// lists of the keys (a, b, *), the names that contain "a" those of (a, *, *). A key is the three code
// points in 21 bits each, so that the keys beginning with one or two characters are adjacent in key order.
// (A code point may collide with kEnd or the marks; the lists then hold more names than the key needs,
// which the substring check of every candidate sorts out.)
constexpr std::uint64_t kPairMark = 0x1FFFFEULL << 42;
constexpr std::uint64_t kSingleMark = 0x1FFFFFULL << 42;
constexpr char32_t kEnd = 0x1FFFFF;

std::uint64_t TripleKey(char32_t a, char32_t b, char32_t c) {
    return (static_cast<std::uint64_t>(a) << 42) | (static_cast<std::uint64_t>(b) << 21) | c;
}

// Calls f(key) for every list key of a folded text (a key may come more than once).
template <typename F> void ForEachKey(std::string_view folded, F&& f) {
    std::size_t i = 0;
    char32_t p2 = 0;
    char32_t p1 = 0;
    std::size_t seen = 0;
    while (i < folded.size()) {
        const char32_t c = NextCodePoint(folded, i);
        ++seen;
        if (seen >= 3) {
            f(TripleKey(p2, p1, c));
        }
        if (seen >= 2 && (p1 >= 0x80 || c >= 0x80)) {
            f(kPairMark | (static_cast<std::uint64_t>(p1) << 21) | c);
        }
        if (c >= 0x80) {
            f(kSingleMark | c);
        }
        p2 = p1;
        p1 = c;
    }
    if (seen >= 2 && p2 < 0x80) {
        f(TripleKey(p2, p1, kEnd));
    }
    if (seen >= 1 && p1 < 0x80) {
        f(TripleKey(p1, kEnd, kEnd));
    }
}

// What the lists say about one term: the keys every match must have (its trigrams, or for a shorter term
// its pair or single character when they are not ASCII), or for one or two ASCII characters the range of
// keys [rangeLow, rangeHigh) of which a match has at least one.
struct TermPlan {
    std::string folded;
    std::vector<std::uint64_t> keys;
    std::uint64_t rangeLow = 0;
    std::uint64_t rangeHigh = 0;
    bool HasRange() const { return rangeLow != rangeHigh; }
};

TermPlan PlanTerm(std::string folded) {
    TermPlan plan;
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < folded.size();) {
        chars.push_back(NextCodePoint(folded, i));
    }
    if (chars.size() >= 3) {
        for (std::size_t k = 2; k < chars.size(); ++k) {
            plan.keys.push_back(TripleKey(chars[k - 2], chars[k - 1], chars[k]));
        }
    } else if (chars.size() == 2 && (chars[0] >= 0x80 || chars[1] >= 0x80)) {
        plan.keys.push_back(kPairMark | (static_cast<std::uint64_t>(chars[0]) << 21) | chars[1]);
    } else if (chars.size() == 2) {
        plan.rangeLow = TripleKey(chars[0], chars[1], 0);
        plan.rangeHigh = TripleKey(chars[0], chars[1] + 1, 0);
    } else if (chars.size() == 1 && chars[0] >= 0x80) {
        plan.keys.push_back(kSingleMark | chars[0]);
    } else if (chars.size() == 1) {
        plan.rangeLow = TripleKey(chars[0], 0, 0);
        plan.rangeHigh = TripleKey(chars[0] + 1, 0, 0);
    }
    plan.folded = std::move(folded);
    return plan;
}

// Whether `text` contains `term` (not empty): the names checked are short and the terms few, so instead of
// looking for the term's first byte again and again, sixteen places at a time are checked for its first and
// its last byte together, and only where both are found the bytes between.
bool HasText(std::string_view text, std::string_view term) {
    const std::size_t m = term.size();
    if (text.size() < m) {
        return false;
    }
    if (m < 2) {
        return m == 0 || std::memchr(text.data(), term[0], text.size()) != nullptr;
    }
    const char* p = text.data();
    const char* inner = term.data() + 1;
    const std::size_t innerSize = m - 2;
    const std::size_t starts = text.size() - m + 1; // the places the term can start at
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(term[0]);
    const __m128i last = _mm_set1_epi8(term[m - 1]);
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        for (; hits != 0; hits &= hits - 1) {
            const auto at = i + static_cast<std::size_t>(std::countr_zero(hits));
            if (std::memcmp(p + at + 1, inner, innerSize) == 0) {
                return true;
            }
        }
    }
#endif
    for (; i < starts; ++i) {
        if (p[i] == term[0] && p[i + m - 1] == term[m - 1] && std::memcmp(p + i + 1, inner, innerSize) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string FoldCase(std::string_view utf8) {
    return FoldForSearch(utf8);
}

namespace index_detail {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(std::endian::native == std::endian::little, "the lists are read as little-endian words");

constexpr std::uint32_t kNone = 0xFFFFFFFFU;
constexpr std::size_t kHashChars = 32;
constexpr std::size_t kHashBytes = 16;

// How a row keeps its name (the low two bits of its kind byte) and its hash.
constexpr std::uint8_t kPlainName = 0; // the name is its own folded form
constexpr std::uint8_t kCasedName = 1; // the folded form, then a bit per byte: the name's ASCII capitals
constexpr std::uint8_t kRawName = 2;   // the folded form's length (varint), the folded form, the name
constexpr std::uint8_t kNameForm = 3;
constexpr std::uint8_t kRawHash = 4; // the hash is kept as text (it is not 32 upper-case hex digits)
// The folded name's characters are not simply its bytes but UTF-8 continuation bytes (it holds bytes that
// are not UTF-8).
constexpr std::uint8_t kIrregularText = 8;
constexpr std::uint8_t kAsciiText = 16; // the folded name is ASCII: its characters are its bytes
// The row has an AICH hash: 32 base32 digits kept as 20 bytes, or, with kRawAich, any 32 characters as
// text. Most rows have none and keep nothing for it.
constexpr std::uint8_t kHasAich = 32;
constexpr std::uint8_t kRawAich = 64;
constexpr std::size_t kAichBytes = 20;

// Postings go in blocks of kBlock; a block keeps its first ordinal in its head and the gaps after it
// bit-packed, all of one width.
constexpr std::uint32_t kBlock = 128;

// Intake: the rows read are published every kPublishRows (or kPublishBytes of text) during a long read;
// while reading, the tail gets its lists at kChunkRows at the latest.
constexpr std::size_t kPublishRows = 8192;
constexpr std::size_t kPublishBytes = std::size_t{8} << 20;
constexpr std::size_t kChunkRows = 16384;
// A tail with this much text gets its lists whatever its length (offsets within a segment are 32 bits).
constexpr std::size_t kMaxTailBytes = std::size_t{256} << 20;
// Segments with lists merge kMergeFanIn at a time, those of a size class (a factor of kMergeFanIn), up to
// these sizes, which bound the memory a merge needs besides its parts.
constexpr std::size_t kMergeFanIn = 4;
constexpr std::size_t kMergeClassBits = 2; // log2(kMergeFanIn)
constexpr std::size_t kMaxSegmentRows = std::size_t{1} << 22;
constexpr std::size_t kMaxSegmentBytes = std::size_t{1} << 30;
// A keyword of one or two ASCII characters is found through the union of its lists when they hold fewer
// than one posting in kUnionShare names of the segment; a denser one is found sooner by checking the
// names from the newest down.
constexpr std::size_t kUnionShare = 8;
// A search narrows its candidates through at most kFilters lists besides the one it walks, each holding
// at most one name in kFilterShare of the segment's.
constexpr std::size_t kFilters = 4;
constexpr std::uint32_t kFilterShare = 2;
// The search looks at the clock once every kClockEvery candidates.
constexpr std::size_t kClockEvery = 256;

bool IsUpperHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

unsigned HexDigit(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
}

constexpr char kBase32Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool IsBase32(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

unsigned Base32Digit(char c) {
    return c >= 'A' ? static_cast<unsigned>(c - 'A') : static_cast<unsigned>(c - '2' + 26);
}

// 32 base32 digits (160 bits) as 20 bytes, the first digit in the top bits of the first byte.
void AppendBase32Bytes(std::string& out, std::string_view digits) {
    for (std::size_t k = 0; k < digits.size(); k += 8) {
        std::uint64_t bits = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            bits = (bits << 5) | Base32Digit(digits[k + j]);
        }
        for (int shift = 32; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((bits >> shift) & 0xFF));
        }
    }
}

std::string Base32Text(std::string_view bytes) {
    std::string digits;
    digits.reserve(bytes.size() / 5 * 8);
    for (std::size_t k = 0; k + 5 <= bytes.size(); k += 5) {
        std::uint64_t bits = 0;
        for (std::size_t j = 0; j < 5; ++j) {
            bits = (bits << 8) | static_cast<unsigned char>(bytes[k + j]);
        }
        for (int shift = 35; shift >= 0; shift -= 5) {
            digits.push_back(kBase32Digits[(bits >> shift) & 0x1F]);
        }
    }
    return digits;
}

void AppendVarint(std::string& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::size_t ReadVarint(std::string_view in, std::size_t& at) {
    std::size_t value = 0;
    for (unsigned shift = 0; at < in.size(); shift += 7) {
        const auto b = static_cast<unsigned char>(in[at++]);
        value |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            break;
        }
    }
    return value;
}

void Prefetch(const void* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// Asks that the whole 2 MiB pages within [data, data + bytes) be backed by huge pages. A search reads rows
// and lists at scattered places of a few hundred megabytes: on 4 KiB pages nearly every row it looks at
// costs a walk of the page tables besides the cache miss. Where the system does not do it, nothing changes.
void AdviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (from + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (from + bytes) & ~(kHugePage - 1);
    if (end <= begin) {
        return;
    }
    void* const at = reinterpret_cast<void*>(begin);
    // The pages are written already: besides marking the range, they are gathered into huge pages now
    // (MADV_COLLAPSE, Linux 6.1; older kernels refuse it and the pages stay as they are).
    constexpr int kCollapse = 25;
    ::madvise(at, end - begin, MADV_HUGEPAGE);
    ::madvise(at, end - begin, kCollapse);
#else
    (void)data;
    (void)bytes;
#endif
}

template <typename C> void AdviseHugePages(const C& c) {
    AdviseHugePages(c.data(), c.size() * sizeof(*c.data()));
}

// The characters of UTF-8 text: its bytes but the continuation bytes (10xxxxxx), counted eight at a time.
std::size_t Utf8Chars(std::string_view text) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t continuations = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, sizeof w);
        // A 1 in the low bit of each continuation byte, summed by the multiplication into the top byte.
        const std::uint64_t marks = (w & ~(w << 1) & kHigh) >> 7;
        continuations += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
    }
    for (; i < text.size(); ++i) {
        continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 ? 1 : 0;
    }
    return text.size() - continuations;
}

// The folded length L of a kCasedName record of `total` bytes, from total = L + ceil(L / 8).
std::size_t CasedFoldedLength(std::size_t total) {
    return total - (total + 8) / 9;
}

} // namespace

// Rows of files in id order, as a segment keeps them.
class Rows {
public:
    std::uint32_t Count() const { return static_cast<std::uint32_t>(kinds_.size()); }
    bool Empty() const { return kinds_.empty(); }
    std::size_t TextBytes() const { return text_.size(); }

    std::int64_t Id(std::uint32_t o) const {
        switch (idForm_) {
        case IdForm::Consecutive:
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(firstId_) + o);
        case IdForm::Offsets:
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(firstId_) + idOffsets_[o]);
        case IdForm::Full:
            break;
        }
        return ids_[o];
    }
    std::int64_t LastId() const { return Id(Count() - 1); }
    // The ordinal of `id`, kNone when it is not here.
    std::uint32_t Ordinal(std::int64_t id) const {
        std::uint32_t low = 0;
        std::uint32_t high = Count();
        while (low < high) {
            const std::uint32_t mid = low + (high - low) / 2;
            if (Id(mid) < id) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low < Count() && Id(low) == id ? low : kNone;
    }

    // Asks the memory for what Folded(o) reads first (the kind and where the record starts), then, once
    // that is near, for the record itself: calls for many rows in a row overlap their waits.
    void PrefetchRecord(std::uint32_t o) const {
        Prefetch(kinds_.data() + o);
        Prefetch(textStart_.data() + o);
    }
    void PrefetchText(std::uint32_t o) const { Prefetch(text_.data() + textStart_[o]); }
    // The same for what a hit is made of besides the name.
    void PrefetchFile(std::uint32_t o) const {
        PrefetchRecord(o);
        Prefetch(sizes_.data() + o);
        Prefetch(hashBytes_.data() + static_cast<std::size_t>(o) * kHashBytes);
    }

    std::string_view Folded(std::uint32_t o) const {
        const std::string_view record = Record(o);
        switch (kinds_[o] & kNameForm) {
        case kCasedName:
            return record.substr(0, CasedFoldedLength(record.size()));
        case kRawName: {
            std::size_t at = 0;
            const std::size_t length = ReadVarint(record, at);
            return record.substr(at, length);
        }
        default:
            return record;
        }
    }
    // The characters of the folded name `folded` of row o (what ranking counts).
    std::size_t Chars(std::uint32_t o, std::string_view folded) const {
        if ((kinds_[o] & kAsciiText) != 0) {
            return folded.size();
        }
        return (kinds_[o] & kIrregularText) != 0 ? CountCodePoints(folded) : Utf8Chars(folded);
    }
    std::string Name(std::uint32_t o) const {
        const std::string_view record = Record(o);
        switch (kinds_[o] & kNameForm) {
        case kCasedName: {
            const std::size_t length = CasedFoldedLength(record.size());
            std::string name(record.substr(0, length));
            for (std::size_t k = length; k < record.size(); ++k) {
                for (auto bits = static_cast<unsigned>(static_cast<unsigned char>(record[k])); bits != 0;
                     bits &= bits - 1) {
                    const std::size_t i = (k - length) * 8 + static_cast<std::size_t>(std::countr_zero(bits));
                    name[i] = static_cast<char>(name[i] - 0x20);
                }
            }
            return name;
        }
        case kRawName: {
            std::size_t at = 0;
            const std::size_t length = ReadVarint(record, at);
            return std::string(record.substr(at + length));
        }
        default:
            return std::string(record);
        }
    }
    std::uint64_t FileSize(std::uint32_t o) const { return sizes_[o]; }
    std::string Hash(std::uint32_t o) const {
        if ((kinds_[o] & kRawHash) != 0) {
            const auto at = static_cast<std::size_t>(
                std::lower_bound(rawHashRows_.begin(), rawHashRows_.end(), o) - rawHashRows_.begin());
            return rawHashText_.substr(at * kHashChars, kHashChars);
        }
        static constexpr char kDigits[] = "0123456789ABCDEF";
        char hash[kHashChars];
        const char* bytes = hashBytes_.data() + o * kHashBytes;
        for (std::size_t k = 0; k < kHashBytes; ++k) {
            const auto b = static_cast<unsigned char>(bytes[k]);
            hash[2 * k] = kDigits[b >> 4];
            hash[2 * k + 1] = kDigits[b & 0xF];
        }
        return std::string(hash, kHashChars);
    }
    // The AICH hash of row o, empty when it has none.
    std::string Aich(std::uint32_t o) const {
        if ((kinds_[o] & kHasAich) == 0) {
            return {};
        }
        const auto at = static_cast<std::size_t>(std::lower_bound(aichRows_.begin(), aichRows_.end(), o) -
                                                 aichRows_.begin());
        if ((kinds_[o] & kRawAich) != 0) {
            return aichData_.substr(aichStart_[at], kHashChars);
        }
        return Base32Text(std::string_view(aichData_).substr(aichStart_[at], kAichBytes));
    }

    void Append(std::int64_t id, std::string_view name, std::uint64_t size, std::string_view hash,
                std::string_view aich) {
        // Folded first: should the folding fail, the rows stay as they were.
        const std::string folded = FoldCase(name);
        const std::uint32_t o = Count();
        PushId(id);
        // Names that fold by ASCII case alone (most Latin names) keep the folded form and one bit per byte
        // for the capitals instead of a second copy. One pass finds the form and whether the text is ASCII.
        std::uint8_t kind = kPlainName;
        bool ascii = true;
        if (folded.size() == name.size()) {
            for (std::size_t i = 0; i < name.size(); ++i) {
                ascii = ascii && static_cast<unsigned char>(folded[i]) < 0x80;
                if (folded[i] != name[i]) {
                    if (name[i] < 'A' || name[i] > 'Z' || folded[i] != name[i] + 0x20) {
                        kind = kRawName;
                        break;
                    }
                    kind = kCasedName;
                }
            }
        } else {
            kind = kRawName;
        }
        if (kind == kRawName) {
            ascii = std::all_of(folded.begin(), folded.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            AppendVarint(text_, folded.size());
            text_ += folded;
            text_ += name;
        } else {
            text_ += folded;
        }
        if (kind == kCasedName) {
            const std::size_t mask = text_.size();
            text_.append((folded.size() + 7) / 8, '\0');
            for (std::size_t i = 0; i < name.size(); ++i) {
                if (name[i] != folded[i]) {
                    text_[mask + i / 8] = static_cast<char>(text_[mask + i / 8] | (1 << (i % 8)));
                }
            }
        }
        if (ascii) {
            kind |= kAsciiText;
        } else if (Utf8Chars(folded) != CountCodePoints(folded)) {
            kind |= kIrregularText;
        }
        EndRecord();
        sizes_.push_back(size);
        // The catalog holds 32 upper-case hex digits, kept as 16 bytes; anything else (only possible through
        // Add) is kept as text, cut or padded to 32 characters.
        if (hash.size() == kHashChars && IsUpperHex(hash)) {
            for (std::size_t k = 0; k < kHashBytes; ++k) {
                hashBytes_.push_back(
                    static_cast<char>((HexDigit(hash[2 * k]) << 4) | HexDigit(hash[2 * k + 1])));
            }
        } else {
            kind |= kRawHash;
            hashBytes_.append(kHashBytes, '\0');
            rawHashRows_.push_back(o);
            rawHashText_ += hash.substr(0, kHashChars);
            rawHashText_.append(kHashChars - std::min(hash.size(), kHashChars), ' ');
        }
        // The catalog holds 32 base32 digits or nothing; other text of 32 characters (only possible through
        // Add) is kept as it is, any other length is none.
        if (aich.size() == kHashChars) {
            kind |= kHasAich;
            aichRows_.push_back(o);
            aichStart_.push_back(static_cast<std::uint32_t>(aichData_.size()));
            if (IsBase32(aich)) {
                AppendBase32Bytes(aichData_, aich);
            } else {
                kind |= kRawAich;
                aichData_ += aich;
            }
        }
        kinds_.push_back(kind);
    }

    // Copies rows [begin, end) of `from` as they are kept there.
    void AppendRows(const Rows& from, std::uint32_t begin, std::uint32_t end) {
        if (begin >= end) {
            return;
        }
        const std::uint32_t at = Count();
        const bool followOn =
            from.idForm_ == IdForm::Consecutive &&
            (at == 0 || (idForm_ == IdForm::Consecutive && from.Id(begin) == Id(at - 1) + 1));
        if (followOn) {
            // The ids follow on from those here: nothing to keep of them.
            if (at == 0) {
                firstId_ = from.Id(begin);
                idForm_ = IdForm::Consecutive;
            }
            kinds_.insert(kinds_.end(), from.kinds_.begin() + begin, from.kinds_.begin() + end);
        } else {
            for (std::uint32_t o = begin; o < end; ++o) {
                PushId(from.Id(o));
                kinds_.push_back(from.kinds_[o]);
            }
        }
        const std::size_t shift = text_.size() - from.textStart_[begin];
        text_.append(from.text_, from.textStart_[begin], from.textStart_[end] - from.textStart_[begin]);
        if (text_.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw ECatalogError("search index: segment text too long");
        }
        for (std::uint32_t o = begin; o < end; ++o) {
            textStart_.push_back(static_cast<std::uint32_t>(from.textStart_[o + 1] + shift));
        }
        sizes_.insert(sizes_.end(), from.sizes_.begin() + begin, from.sizes_.begin() + end);
        hashBytes_.append(from.hashBytes_, begin * kHashBytes, (end - begin) * kHashBytes);
        const auto raw = std::lower_bound(from.rawHashRows_.begin(), from.rawHashRows_.end(), begin);
        for (auto it = raw; it != from.rawHashRows_.end() && *it < end; ++it) {
            rawHashRows_.push_back(at + (*it - begin));
            rawHashText_.append(from.rawHashText_,
                                static_cast<std::size_t>(it - from.rawHashRows_.begin()) * kHashChars,
                                kHashChars);
        }
        const auto aichFrom = static_cast<std::size_t>(
            std::lower_bound(from.aichRows_.begin(), from.aichRows_.end(), begin) - from.aichRows_.begin());
        const auto aichTo = static_cast<std::size_t>(
            std::lower_bound(from.aichRows_.begin(), from.aichRows_.end(), end) - from.aichRows_.begin());
        if (aichFrom < aichTo) {
            const std::size_t dataFrom = from.aichStart_[aichFrom];
            const std::size_t dataTo =
                aichTo < from.aichStart_.size() ? from.aichStart_[aichTo] : from.aichData_.size();
            const std::size_t aichShift = aichData_.size() - dataFrom;
            for (std::size_t k = aichFrom; k < aichTo; ++k) {
                aichRows_.push_back(at + (from.aichRows_[k] - begin));
                aichStart_.push_back(static_cast<std::uint32_t>(from.aichStart_[k] + aichShift));
            }
            aichData_.append(from.aichData_, dataFrom, dataTo - dataFrom);
        }
    }

    void ShrinkToFit() {
        idOffsets_.shrink_to_fit();
        ids_.shrink_to_fit();
        text_.shrink_to_fit();
        textStart_.shrink_to_fit();
        kinds_.shrink_to_fit();
        sizes_.shrink_to_fit();
        hashBytes_.shrink_to_fit();
        rawHashRows_.shrink_to_fit();
        rawHashText_.shrink_to_fit();
        aichRows_.shrink_to_fit();
        aichStart_.shrink_to_fit();
        aichData_.shrink_to_fit();
        AdviseHugePages(idOffsets_);
        AdviseHugePages(ids_);
        AdviseHugePages(text_);
        AdviseHugePages(textStart_);
        AdviseHugePages(kinds_);
        AdviseHugePages(sizes_);
        AdviseHugePages(hashBytes_);
    }

    std::size_t MemoryBytes() const {
        return idOffsets_.capacity() * sizeof(std::uint32_t) + ids_.capacity() * sizeof(std::int64_t) +
               text_.capacity() + textStart_.capacity() * sizeof(std::uint32_t) + kinds_.capacity() +
               sizes_.capacity() * sizeof(std::uint64_t) + hashBytes_.capacity() +
               rawHashRows_.capacity() * sizeof(std::uint32_t) + rawHashText_.capacity() +
               (aichRows_.capacity() + aichStart_.capacity()) * sizeof(std::uint32_t) + aichData_.capacity();
    }

private:
    // Ids are kept as nothing while they follow on from the first, else as 32-bit offsets from it while
    // those suffice, else in full.
    enum class IdForm : std::uint8_t { Consecutive, Offsets, Full };

    std::string_view Record(std::uint32_t o) const {
        return std::string_view(text_).substr(textStart_[o], textStart_[o + 1] - textStart_[o]);
    }

    void EndRecord() {
        if (text_.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw ECatalogError("search index: segment text too long");
        }
        textStart_.push_back(static_cast<std::uint32_t>(text_.size()));
    }

    void PushId(std::int64_t id) {
        const std::uint32_t n = Count();
        if (n == 0) {
            firstId_ = id;
            idForm_ = IdForm::Consecutive;
            idOffsets_.clear();
            ids_.clear();
            return;
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(firstId_);
        const bool fits = offset <= std::numeric_limits<std::uint32_t>::max();
        if (idForm_ == IdForm::Consecutive) {
            if (offset == n) {
                return;
            }
            if (fits) {
                idOffsets_.resize(n);
                for (std::uint32_t k = 0; k < n; ++k) {
                    idOffsets_[k] = k;
                }
                idForm_ = IdForm::Offsets;
            } else {
                ToFull();
            }
        } else if (idForm_ == IdForm::Offsets && !fits) {
            ToFull();
        }
        if (idForm_ == IdForm::Offsets) {
            idOffsets_.push_back(static_cast<std::uint32_t>(offset));
        } else {
            ids_.push_back(id);
        }
    }

    void ToFull() {
        ids_.resize(Count());
        for (std::uint32_t k = 0; k < Count(); ++k) {
            ids_[k] = Id(k);
        }
        idOffsets_.clear();
        idOffsets_.shrink_to_fit();
        idForm_ = IdForm::Full;
    }

    std::int64_t firstId_ = 0;
    IdForm idForm_ = IdForm::Consecutive;
    std::vector<std::uint32_t> idOffsets_;
    std::vector<std::int64_t> ids_;
    std::string text_;                        // the records: folded names (and what gives back the names)
    std::vector<std::uint32_t> textStart_{0}; // text_ offsets, one more than rows
    std::vector<std::uint8_t> kinds_;
    std::vector<std::uint64_t> sizes_;
    std::string hashBytes_;                  // kHashBytes per row
    std::vector<std::uint32_t> rawHashRows_; // the rows whose hash is text, ascending
    std::string rawHashText_;                // kHashChars for each of them
    std::vector<std::uint32_t> aichRows_;    // the rows that have an AICH hash, ascending
    std::vector<std::uint32_t> aichStart_;   // where each of theirs starts in aichData_
    std::string aichData_;                   // kAichBytes each, or kHashChars of text (kRawAich)
};

struct ListEntry {
    std::uint64_t key;
    std::uint32_t count;
    std::uint32_t where; // the ordinal itself when count is 1, else the index of the list's first head
};

struct BlockHead {
    std::uint32_t first;  // the block's first ordinal
    std::uint32_t offset; // where its width byte and packed gaps start in postings
};

struct Segment {
    Rows rows;
    bool indexed = false; // else the tail: no lists, every name is checked
    std::vector<ListEntry> directory;
    std::vector<BlockHead> heads;
    std::vector<std::uint8_t> postings; // followed by 8 zero bytes, so that any read of a word stays inside

    const ListEntry* Find(std::uint64_t key) const {
        const auto it = std::lower_bound(directory.begin(), directory.end(), key,
                                         [](const ListEntry& e, std::uint64_t k) { return e.key < k; });
        return it != directory.end() && it->key == key ? &*it : nullptr;
    }
    // The entries with keys in [low, high).
    std::pair<const ListEntry*, const ListEntry*> Range(std::uint64_t low, std::uint64_t high) const {
        const auto less = [](const ListEntry& e, std::uint64_t k) { return e.key < k; };
        const auto begin = std::lower_bound(directory.begin(), directory.end(), low, less);
        const auto end = std::lower_bound(begin, directory.end(), high, less);
        return {directory.data() + (begin - directory.begin()), directory.data() + (end - directory.begin())};
    }
    static std::uint32_t Blocks(const ListEntry& e) { return (e.count + kBlock - 1) / kBlock; }
    // Writes the ordinals of block `block` of list `e` to out; returns how many.
    std::uint32_t Decode(const ListEntry& e, std::uint32_t block, std::uint32_t* out) const {
        if (e.count == 1) {
            out[0] = e.where;
            return 1;
        }
        const BlockHead& head = heads[e.where + block];
        const std::uint32_t n = std::min(kBlock, e.count - block * kBlock);
        const std::uint8_t* data = postings.data() + head.offset;
        const unsigned width = *data++;
        std::uint32_t value = head.first;
        out[0] = value;
        if (width == 0) {
            for (std::uint32_t i = 1; i < n; ++i) {
                out[i] = ++value;
            }
            return n;
        }
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        for (std::uint32_t i = 1; i < n; ++i) {
            const std::size_t bit = static_cast<std::size_t>(i - 1) * width;
            std::uint64_t word = 0;
            std::memcpy(&word, data + bit / 8, sizeof word);
            value += static_cast<std::uint32_t>((word >> (bit % 8)) & mask) + 1;
            out[i] = value;
        }
        return n;
    }
    std::size_t MemoryBytes() const {
        return sizeof(Segment) + rows.MemoryBytes() + directory.capacity() * sizeof(ListEntry) +
               heads.capacity() * sizeof(BlockHead) + postings.capacity();
    }
};

struct Snapshot {
    std::vector<std::shared_ptr<const Segment>> segments; // in id order; those of the tail last
    std::shared_ptr<const std::vector<std::int64_t>> removed = std::make_shared<std::vector<std::int64_t>>();
    std::size_t rows = 0;     // in the segments
    std::size_t deadRows = 0; // of those, the removed ones
    std::uint64_t generation = 0;

    // Whether a segment holds the file `id`.
    bool Holds(std::int64_t id) const {
        const auto it = std::lower_bound(segments.begin(), segments.end(), id,
                                         [](const auto& s, std::int64_t v) { return s->rows.LastId() < v; });
        return it != segments.end() && (*it)->rows.Ordinal(id) != kNone;
    }
};

// One step of the index's life: segments replaced (a run of them, or none to append), rows new to the
// index and removed files whose rows were dropped.
struct Change {
    std::vector<const Segment*> replaced;
    std::vector<std::shared_ptr<const Segment>> with;
    std::vector<std::int64_t> added;  // ascending
    std::vector<std::int64_t> purged; // ascending
};

struct Match {
    const Segment* segment;
    std::uint32_t ordinal;
    std::int64_t id;
    std::size_t chars;
};

namespace {

// Appends the rows of `from` to `to` but those of `removed`, whose ids go to purged. Once a row is left
// out, `remap` (when given) receives the new ordinal of every row of `from` (kNone: left out); it stays
// empty while the ordinals only shift.
void CopyLive(const Rows& from, const std::vector<std::int64_t>& removed, Rows& to,
              std::vector<std::int64_t>& purged, std::vector<std::uint32_t>* remap) {
    if (from.Empty()) {
        return;
    }
    std::uint32_t run = 0; // the first row not copied yet
    auto it = removed.empty() ? removed.end() : std::lower_bound(removed.begin(), removed.end(), from.Id(0));
    for (; it != removed.end() && *it <= from.LastId(); ++it) {
        const std::uint32_t o = from.Ordinal(*it);
        if (o == kNone) {
            continue;
        }
        if (remap != nullptr) {
            for (std::uint32_t k = run; k < o; ++k) {
                remap->push_back(to.Count() + (k - run));
            }
            remap->push_back(kNone);
        }
        to.AppendRows(from, run, o);
        purged.push_back(*it);
        run = o + 1;
    }
    if (remap != nullptr && !remap->empty()) {
        for (std::uint32_t k = run; k < from.Count(); ++k) {
            remap->push_back(to.Count() + (k - run));
        }
    }
    to.AppendRows(from, run, from.Count());
}

// List keys to slot numbers while lists are built (open addressing).
class KeyTable {
public:
    explicit KeyTable(std::size_t expected) {
        Resize(std::bit_ceil(std::max<std::size_t>(64, expected * 2)));
    }

    // The key's slot; a new key gets the next number.
    std::uint32_t Slot(std::uint64_t key) {
        for (std::size_t at = Spot(key);; at = (at + 1) & mask_) {
            if (slots_[at] == kNone) {
                if ((keys_.size() + 1) * 10 > slots_.size() * 7) {
                    Resize(slots_.size() * 2);
                    return Slot(key);
                }
                slots_[at] = static_cast<std::uint32_t>(keys_.size());
                cells_[at] = key;
                keys_.push_back(key);
                return slots_[at];
            }
            if (cells_[at] == key) {
                return slots_[at];
            }
        }
    }
    // A slot for a key that is never looked up here (the caller keeps its own table of such keys).
    std::uint32_t NewSlot(std::uint64_t key) {
        keys_.push_back(key);
        return static_cast<std::uint32_t>(keys_.size() - 1);
    }
    std::uint64_t KeyOf(std::uint32_t slot) const { return keys_[slot]; }
    std::size_t Size() const { return keys_.size(); }

private:
    std::size_t Spot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void Resize(std::size_t capacity) {
        cells_.assign(capacity, 0);
        slots_.assign(capacity, kNone);
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
            std::size_t at = Spot(keys_[slot]);
            while (slots_[at] != kNone) {
                at = (at + 1) & mask_;
            }
            cells_[at] = keys_[slot];
            slots_[at] = static_cast<std::uint32_t>(slot);
        }
    }

    std::vector<std::uint64_t> cells_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> keys_; // by slot
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

// Appends one list, ascending ordinals, to a segment's heads and postings.
class ListWriter {
public:
    explicit ListWriter(Segment& segment)
        : segment_(segment), firstHead_(static_cast<std::uint32_t>(segment.heads.size())) {}

    void Add(std::uint32_t o) {
        buffer_[n_++] = o;
        ++count_;
        if (n_ == kBlock) {
            Flush();
        }
    }
    std::uint32_t Count() const { return count_; }
    // The list's directory entry; count_ must not be 0.
    ListEntry Finish(std::uint64_t key) {
        if (count_ == 1) {
            return {key, 1, buffer_[0]};
        }
        if (n_ > 0) {
            Flush();
        }
        return {key, count_, firstHead_};
    }

private:
    void Flush() {
        auto& out = segment_.postings;
        if (out.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw ECatalogError("search index: segment lists too long");
        }
        segment_.heads.push_back({buffer_[0], static_cast<std::uint32_t>(out.size())});
        std::uint32_t widest = 0;
        for (std::uint32_t i = 1; i < n_; ++i) {
            widest |= buffer_[i] - buffer_[i - 1] - 1;
        }
        const auto width = static_cast<unsigned>(std::bit_width(widest));
        std::uint8_t packed[1 + kBlock * sizeof(std::uint32_t)];
        packed[0] = static_cast<std::uint8_t>(width);
        std::size_t length = 1;
        if (width > 0) {
            std::uint64_t pending = 0;
            unsigned bits = 0;
            for (std::uint32_t i = 1; i < n_; ++i) {
                pending |= static_cast<std::uint64_t>(buffer_[i] - buffer_[i - 1] - 1) << bits;
                bits += width;
                if (bits >= 32) {
                    const auto low = static_cast<std::uint32_t>(pending);
                    std::memcpy(packed + length, &low, sizeof low);
                    length += sizeof low;
                    pending >>= 32;
                    bits -= 32;
                }
            }
            for (; bits > 0; bits = bits > 8 ? bits - 8 : 0, pending >>= 8) {
                packed[length++] = static_cast<std::uint8_t>(pending);
            }
        }
        out.insert(out.end(), packed, packed + length);
        n_ = 0;
    }

    Segment& segment_;
    std::uint32_t firstHead_;
    std::uint32_t count_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t buffer_[kBlock];
};

void Seal(Segment& segment) {
    segment.postings.resize(segment.postings.size() + sizeof(std::uint64_t), 0);
    segment.rows.ShrinkToFit();
    segment.directory.shrink_to_fit();
    segment.heads.shrink_to_fit();
    segment.postings.shrink_to_fit();
    AdviseHugePages(segment.directory);
    AdviseHugePages(segment.heads);
    AdviseHugePages(segment.postings);
}

// Builds of at least kDirectRows rows look the keys of ASCII characters (the last two may be kEnd) up in
// a table of all of them.
constexpr std::size_t kDirectSide = 129;
constexpr std::size_t kDirectSlots = 128 * kDirectSide * kDirectSide;
constexpr std::uint32_t kDirectRows = 4096;

std::uint32_t DirectIndex(std::uint64_t key) {
    const std::uint64_t a = key >> 42;
    std::uint64_t b = (key >> 21) & 0x1FFFFF;
    std::uint64_t c = key & 0x1FFFFF;
    if (a >= 0x80 || (b >= 0x80 && b != kEnd) || (c >= 0x80 && c != kEnd)) {
        return kNone;
    }
    b = std::min<std::uint64_t>(b, 0x80);
    c = std::min<std::uint64_t>(c, 0x80);
    return static_cast<std::uint32_t>((a * kDirectSide + b) * kDirectSide + c);
}

// A segment with the lists of `rows`.
std::shared_ptr<Segment> BuildLists(Rows rows) {
    auto segment = std::make_shared<Segment>();
    segment->rows = std::move(rows);
    segment->indexed = true;
    const Rows& r = segment->rows;
    const std::uint32_t n = r.Count();
    // The keys of each row (each once) as slot numbers, row after row, then sorted by slot. Keys of ASCII
    // characters (most keys of Latin names) find their slot in a table of every such key, the others (and
    // all of a small build) by hashing.
    KeyTable table(n >= kDirectRows ? r.TextBytes() / 16 + 64 : r.TextBytes() / 4 + 64);
    std::vector<std::uint32_t> direct;
    if (n >= kDirectRows) {
        direct.assign(kDirectSlots, kNone);
    }
    std::vector<std::uint32_t> lastRow;
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> seq;
    seq.reserve(r.TextBytes() + 2 * static_cast<std::size_t>(n));
    std::vector<std::size_t> rowEnd(n);
    for (std::uint32_t o = 0; o < n; ++o) {
        ForEachKey(r.Folded(o), [&](std::uint64_t key) {
            std::uint32_t slot = kNone;
            const std::uint32_t d = direct.empty() ? kNone : DirectIndex(key);
            if (d != kNone) {
                if (direct[d] == kNone) {
                    direct[d] = table.NewSlot(key);
                }
                slot = direct[d];
            } else {
                slot = table.Slot(key);
            }
            if (slot == lastRow.size()) {
                lastRow.push_back(kNone);
                starts.push_back(0);
            }
            if (lastRow[slot] != o) {
                lastRow[slot] = o;
                ++starts[slot];
                seq.push_back(slot);
            }
        });
        rowEnd[o] = seq.size();
    }
    std::size_t total = 0;
    for (auto& s : starts) {
        total += std::exchange(s, total);
    }
    starts.push_back(total);
    std::vector<std::uint32_t> flat(seq.size());
    {
        std::vector<std::size_t> cursor(starts.begin(), starts.end() - 1);
        std::uint32_t o = 0;
        for (std::size_t k = 0; k < seq.size(); ++k) {
            while (k >= rowEnd[o]) {
                ++o;
            }
            flat[cursor[seq[k]]++] = o;
        }
    }
    std::vector<std::uint32_t>().swap(seq);
    std::vector<std::uint32_t> order(table.Size());
    for (std::uint32_t slot = 0; slot < order.size(); ++slot) {
        order[slot] = slot;
    }
    std::sort(order.begin(), order.end(),
              [&table](std::uint32_t a, std::uint32_t b) { return table.KeyOf(a) < table.KeyOf(b); });
    segment->directory.reserve(order.size());
    segment->postings.reserve(flat.size());
    for (const std::uint32_t slot : order) {
        ListWriter writer(*segment);
        for (std::size_t k = starts[slot]; k < starts[slot + 1]; ++k) {
            writer.Add(flat[k]);
        }
        segment->directory.push_back(writer.Finish(table.KeyOf(slot)));
    }
    Seal(*segment);
    return segment;
}

// One segment of `parts` (adjacent, in id order), without the rows of `removed`; their ids go to purged.
// Null when `stop` is set meanwhile.
std::shared_ptr<Segment> MergeLists(const std::vector<const Segment*>& parts,
                                    const std::vector<std::int64_t>& removed,
                                    std::vector<std::int64_t>& purged, const std::atomic<bool>& stop) {
    auto segment = std::make_shared<Segment>();
    segment->indexed = true;
    // A part's ordinal o becomes base + o, or remap[o] (kNone: dropped) once a row of it is dropped.
    std::vector<std::uint32_t> base(parts.size());
    std::vector<std::vector<std::uint32_t>> remap(parts.size());
    std::size_t entries = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        base[p] = segment->rows.Count();
        CopyLive(parts[p]->rows, removed, segment->rows, purged, &remap[p]);
        entries += parts[p]->directory.size();
    }
    segment->directory.reserve(entries);
    std::size_t postings = 0;
    for (const Segment* part : parts) {
        postings += part->postings.size();
    }
    segment->postings.reserve(postings);
    // The directories merged by key; each list is the parts' lists one after the other.
    std::vector<std::size_t> at(parts.size(), 0);
    std::uint32_t buffer[kBlock];
    for (std::size_t lists = 0;; ++lists) {
        if (lists % 4096 == 0 && stop.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        std::uint64_t key = std::numeric_limits<std::uint64_t>::max();
        bool any = false;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (at[p] < parts[p]->directory.size()) {
                key = std::min(key, parts[p]->directory[at[p]].key);
                any = true;
            }
        }
        if (!any) {
            break;
        }
        ListWriter writer(*segment);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const Segment& part = *parts[p];
            if (at[p] >= part.directory.size() || part.directory[at[p]].key != key) {
                continue;
            }
            const ListEntry& e = part.directory[at[p]++];
            for (std::uint32_t b = 0; b < Segment::Blocks(e); ++b) {
                const std::uint32_t n = part.Decode(e, b, buffer);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint32_t o = remap[p].empty() ? base[p] + buffer[i] : remap[p][buffer[i]];
                    if (o != kNone) {
                        writer.Add(o);
                    }
                }
            }
        }
        if (writer.Count() > 0) {
            segment->directory.push_back(writer.Finish(key));
        }
    }
    Seal(*segment);
    return segment;
}

// Answers "is ordinal o on the list?" for falling o.
class ListCursor {
public:
    ListCursor(const Segment& segment, const ListEntry& entry)
        : segment_(&segment), entry_(&entry), blocks_(Segment::Blocks(entry)) {}

    bool Contains(std::uint32_t o) {
        if (entry_->count == 1) {
            return entry_->where == o;
        }
        if (n_ == 0 || buffer_[0] > o) {
            // The block holding o is the last one (below the one at hand) that starts at or before o.
            const BlockHead* heads = segment_->heads.data() + entry_->where;
            const std::uint32_t end = n_ == 0 ? blocks_ : block_;
            const BlockHead* after = std::upper_bound(
                heads, heads + end, o, [](std::uint32_t v, const BlockHead& h) { return v < h.first; });
            if (after == heads) {
                return false;
            }
            block_ = static_cast<std::uint32_t>(after - heads - 1);
            n_ = segment_->Decode(*entry_, block_, buffer_);
            at_ = n_ - 1;
        }
        // The candidates fall within the block too: step down from the last one asked about.
        while (buffer_[at_] > o) {
            --at_;
        }
        return buffer_[at_] == o;
    }

private:
    const Segment* segment_;
    const ListEntry* entry_;
    std::uint32_t blocks_;
    std::uint32_t block_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t at_ = 0; // buffer_[at_] <= the last ordinal asked about
    std::uint32_t buffer_[kBlock];
};

// Gathers the matches of a search, segment by segment from the newest, each newest first.
class Collector {
public:
    Collector(const std::vector<TermPlan>& plans, const std::vector<std::int64_t>& removed,
              std::size_t window, Clock::time_point deadline)
        : plans_(plans), removed_(removed), window_(window), deadline_(deadline),
          timed_(deadline != Clock::time_point::max()) {}

    // false once the search is over: the window is full or the time is up.
    bool Walk(const Segment& segment) {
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
        for (std::size_t t = 0; t < plans_.size(); ++t) {
            const TermPlan& plan = plans_[t];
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
        const bool rareRange = rangeBegin != nullptr && rangePostings * kUnionShare <= n;
        const bool byList = !exact.empty() && (!rareRange || exact.front().list->count <= rangePostings);
        // Besides the list that drives, a few more narrow the candidates before the substring check: first
        // the shortest list of each term the driving list does not come from (the lists of one term mostly
        // hold the same names, those of different terms seldom), then the shortest others. A list that holds
        // most of the segment's names is left out: it would be read nearly whole to drop few candidates.
        // (Reading a filter's list costs in proportion to its length, checking a candidate's name about as
        // much as reading a few dozen postings.)
        std::vector<ListCursor> filters;
        std::vector<bool> chosen(exact.size(), false);
        std::vector<bool> covered(plans_.size(), false);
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

    std::vector<Match> matches;
    bool cutShort = false;

private:
    bool Scan(const Segment& segment) {
        std::vector<ListCursor> none;
        for (std::uint32_t o = segment.rows.Count(); o-- > 0;) {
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
                if (Passes(buffer[i], filters)) {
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
        return !Passes(o, filters) || Check(segment, o);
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

    // Takes row o when its name holds every term; false once the window is full.
    bool Check(const Segment& segment, std::uint32_t o) {
        const std::string_view name = segment.rows.Folded(o);
        for (const TermPlan& plan : plans_) {
            if (!HasText(name, plan.folded)) {
                return true;
            }
        }
        const std::int64_t id = segment.rows.Id(o);
        if (!removed_.empty() && std::binary_search(removed_.begin(), removed_.end(), id)) {
            return true;
        }
        // The characters are counted now, while the name is at hand.
        matches.push_back({&segment, o, id, segment.rows.Chars(o, name)});
        return matches.size() < window_;
    }

    const std::vector<TermPlan>& plans_;
    const std::vector<std::int64_t>& removed_;
    std::size_t window_;
    Clock::time_point deadline_;
    bool timed_;
    std::size_t examined_ = 0;
};

} // namespace

} // namespace index_detail

using index_detail::Change;
using index_detail::Rows;
using index_detail::Segment;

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
    const std::size_t window = std::max(static_cast<std::size_t>(limit), kRankWindow);
    index_detail::Collector collector(plans, *snapshot->removed, window, deadline);
    for (auto it = snapshot->segments.rbegin(); it != snapshot->segments.rend(); ++it) {
        if (!collector.Walk(**it)) {
            break;
        }
    }
    cutShort = collector.cutShort;
    std::vector<Match> matches = std::move(collector.matches);
    const std::size_t keep = std::min(matches.size(), static_cast<std::size_t>(limit));
    const auto better = [](const Match& a, const Match& b) {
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
