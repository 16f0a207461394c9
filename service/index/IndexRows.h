#pragma once

#include "CatalogTypes.h"
#include "IndexLimits.h"
#include "MemoryHints.h"
#include "RowEncoding.h"
#include "SearchIndex.h"
#include "TextConv.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::index_detail {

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

} // namespace qarn::index_detail
