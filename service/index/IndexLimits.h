#pragma once

// The index's sizes and limits: how rows keep their files, the blocks of the lists, the intake, the
// merges of segments and the search.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qarn::index_detail {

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
// The same for a range of word keys, once a search looks for the names in which its keywords begin words.
constexpr std::size_t kWordUnionShare = 2;
// A search narrows its candidates through at most kFilters lists besides the one it walks, each holding
// at most one name in kFilterShare of the segment's.
constexpr std::size_t kFilters = 4;
constexpr std::uint32_t kFilterShare = 2;
// The search looks at the clock once every kClockEvery candidates.
constexpr std::size_t kClockEvery = 256;

} // namespace qarn::index_detail
