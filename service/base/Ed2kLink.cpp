/*
 * Pulls ed2k file links out of text that may arrive in pieces, and writes them back as text. Feed
 * appends each piece to buffer_ and runs Scan, which looks for the start of a link, follows it to
 * its closing mark and hands the whole span to ParseEd2kLink; Compact then drops what is settled.
 * Between calls, pos_ marks where scanning goes on and start_ the open candidate, or npos when
 * there is none. Finish must follow the last piece, as it settles whatever was still waiting for
 * more bytes.
 */
#include "Ed2kLink.h"

#include "TextConv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace qarn {

namespace {

constexpr std::string_view kFilePrefix = "ed2k://|file|";
constexpr std::string_view kEncodedFilePrefix = "ed2k://%7cfile%7c";

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII letters in either text match in any case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) {
            return false;
        }
    }
    return true;
}

// "%" followed by two hex digits is an escape; any other "%" stands for itself (file names carry it).
std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters inside the text, so a "%" or "%4" at the very end is
        // copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = HexDigitValue(text[i + 1]);
            const int lo = HexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Together with the loop's own step this passes all three characters, so a decoded
                // "%" is not decoded again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Well-formed UTF-8 without control characters (C0, DEL, C1).
bool IsCleanUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        // Anything else that reads is U+0080 or above.
        if (const char32_t c = NextCodePoint(text, i, Utf8Reading::Strict); c <= 0x9F || c >= kStrayByte) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
    // 19 digits is the length of the largest int64 value, and any 19 digits fit in 64 unsigned
    // bits, so the parse below cannot overflow. Leading zeros count towards the 19: "007" reads as
    // 7.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Zero is refused, and so is a size above the int64 maximum, which 19 digits can still reach:
    // 9999999999999999999 parses but does not pass.
    if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value;
}

// Takes exactly 32 hex digits and gives them back in upper case, so that two spellings of one hash
// compare equal.
std::optional<std::string> ParseHash(std::string_view text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    std::string out(text);
    for (char& c : out) {
        if (HexDigitValue(c) < 0) {
            return std::nullopt;
        }
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// The AICH root hash of an "h=" field: 32 base32 characters, upper-cased.
std::optional<std::string> ParseAich(std::string_view text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<Ed2kLink> ParsePlainLink(std::string_view text) {
    if (!StartsWithNoCase(text, kFilePrefix) || text.size() < kFilePrefix.size() + 2 ||
        text.substr(text.size() - 2) != "|/") {
        return std::nullopt;
    }
    // NAME|SIZE|HASH[|extra...] between the prefix and the closing "|/".
    std::string_view rest = text.substr(kFilePrefix.size(), text.size() - kFilePrefix.size() - 2);
    std::vector<std::string_view> fields;
    // Splits at each "|" and keeps empty fields. The last round finds no bar, and substr with npos
    // as its count takes the whole remainder.
    while (true) {
        const std::size_t bar = rest.find('|');
        fields.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(bar + 1);
    }
    if (fields.size() < 3) {
        return std::nullopt;
    }
    Ed2kLink link;
    bool aichSeen = false;
    for (std::size_t i = 3; i < fields.size(); ++i) {
        // One empty extra field, or one with a "/", refuses the whole link.
        if (fields[i].empty() || fields[i].find('/') != std::string_view::npos) {
            return std::nullopt;
        }
        // The first "h=" field decides, even when its value does not parse: the link is then kept
        // with an empty AICH hash and later "h=" fields are ignored.
        if (!aichSeen && StartsWithNoCase(fields[i], "h=")) {
            aichSeen = true;
            link.aich = ParseAich(fields[i].substr(2)).value_or(std::string());
        }
    }
    // The name is decoded after the split, so an escaped "%7C" becomes a "|" inside the name
    // instead of a field border. The check for control characters also has to come after decoding,
    // or "%0A" would slip a line end into a name.
    link.name = PercentDecode(fields[0]);
    if (link.name.empty() || !IsCleanUtf8(link.name)) {
        return std::nullopt;
    }
    const auto size = ParseSize(fields[1]);
    const auto hash = ParseHash(fields[2]);
    if (!size || !hash) {
        return std::nullopt;
    }
    link.size = *size;
    link.hash = *hash;
    return link;
}

// Bytes the scanner stops at inside a candidate: line ends, a possible "|/" end, the ':' of a possible
// next link, and for encoded links the '%' of a possible "%7C/" end.
struct StopBytes {
    std::array<bool, 256> plain{};
    std::array<bool, 256> encoded{};
    constexpr StopBytes() {
        for (const unsigned char c : {'\r', '\n', '|', ':'}) {
            plain[c] = true;
            encoded[c] = true;
        }
        encoded['%'] = true;
    }
};
constexpr StopBytes kStops;

} // namespace

std::optional<Ed2kLink> ParseEd2kLink(std::string_view text) {
    if (StartsWithNoCase(text, kEncodedFilePrefix)) {
        // Encoded as a URL (an href): one decoding gives back the link as written.
        return ParsePlainLink(PercentDecode(text));
    }
    return ParsePlainLink(text);
}

// The floor of 32 lies above the longest file prefix (17 bytes, the encoded one). Scan relies on
// it: after a prefix pos_ is still below the length limit, so its test for reaching the limit
// exactly cannot be jumped over.
Ed2kScanner::Ed2kScanner(std::size_t maxLinkBytes) : maxLinkBytes_(std::max<std::size_t>(maxLinkBytes, 32)) {}

// Links are appended to what the caller's vector already holds. A link cut anywhere between two
// pieces is still found, because the undecided bytes stay in buffer_.
void Ed2kScanner::Feed(std::string_view piece, std::vector<Ed2kLink>& links) {
    buffer_.append(piece);
    Scan(links, false);
    Compact();
}

// A candidate still open at the end counts as malformed. The text state is reset, but the counts
// are kept, so they can be read afterwards.
void Ed2kScanner::Finish(std::vector<Ed2kLink>& links) {
    Scan(links, true);
    if (start_ != std::string::npos) {
        ++malformed_;
    }
    buffer_.clear();
    pos_ = 0;
    start_ = std::string::npos;
}

std::optional<bool> Ed2kScanner::IsAnchor(std::size_t colon, bool atEnd) const {
    if (colon < 4 || !StartsWithNoCase(std::string_view(buffer_).substr(colon - 4), "ed2k")) {
        return false;
    }
    if (colon + 3 > buffer_.size()) {
        if (atEnd) {
            return false;
        }
        // Decided once the "//" has come, unless what came already differs.
        for (std::size_t i = colon + 1; i < buffer_.size(); ++i) {
            if (buffer_[i] != '/') {
                return false;
            }
        }
        return std::nullopt;
    }
    return buffer_[colon + 1] == '/' && buffer_[colon + 2] == '/';
}

// Expects a colon for which IsAnchor said true, so that the two slashes are in the buffer. Sets
// prefixEnd only when a form matches in full.
Ed2kScanner::Start Ed2kScanner::Classify(std::size_t colon, bool atEnd, std::size_t& prefixEnd) const {
    struct Form {
        std::string_view text;
        Start start;
    };
    // What may follow "ed2k://"; none is a prefix of another.
    static constexpr Form kForms[] = {
        {"|file|", Start::File},         {"%7cfile%7c", Start::EncodedFile},
        {"|server|", Start::Server},     {"%7cserver%7c", Start::Server},
        {"|serverlist|", Start::Server}, {"%7cserverlist%7c", Start::Server},
    };
    const std::string_view rest = std::string_view(buffer_).substr(colon + 3);
    bool needMore = false;
    for (const auto& form : kForms) {
        if (rest.size() >= form.text.size()) {
            if (StartsWithNoCase(rest, form.text)) {
                prefixEnd = colon + 3 + form.text.size();
                return form.start;
            }
        } else if (!atEnd && StartsWithNoCase(form.text, rest)) {
            // What is there so far could still grow into this form, as "|se" could into
            // "|server|". With atEnd nothing more can come, so the answer is Other.
            needMore = true;
        }
    }
    return needMore ? Start::NeedMore : Start::Other;
}

void Ed2kScanner::Scan(std::vector<Ed2kLink>& links, bool atEnd) {
    const std::size_t size = buffer_.size();
    while (pos_ < size) {
        // Outside a candidate the search jumps from colon to colon, as a link has one right after
        // its "ed2k".
        if (start_ == std::string::npos) {
            const auto* found =
                static_cast<const char*>(std::memchr(buffer_.data() + pos_, ':', size - pos_));
            const std::size_t colon =
                found != nullptr ? static_cast<std::size_t>(found - buffer_.data()) : size;
            examined_ += colon - pos_;
            if (colon == size) {
                pos_ = size;
                return;
            }
            pos_ = colon;
            examined_ += 6;
            const std::optional<bool> anchor = IsAnchor(colon, atEnd);
            if (!anchor) {
                return; // the rest comes with the next piece
            }
            if (!*anchor) {
                pos_ = colon + 1;
                continue;
            }
            std::size_t prefixEnd = 0;
            const Start start = Classify(colon, atEnd, prefixEnd);
            examined_ += 16;
            switch (start) {
            case Start::NeedMore:
                // pos_ stays on the colon, so the next piece decides the same place again; Compact
                // keeps the four bytes before it.
                return;
            case Start::Other:
                pos_ = colon + 1;
                break;
            case Start::Server:
                ++servers_;
                pos_ = prefixEnd;
                break;
            case Start::File:
            case Start::EncodedFile:
                // The candidate begins at the "e" of "ed2k", four bytes before the colon, since
                // ParseEd2kLink needs the prefix as well.
                start_ = colon - 4;
                kind_ = start == Start::File ? Kind::Plain : Kind::Encoded;
                pos_ = prefixEnd;
                break;
            }
            continue;
        }

        // Inside a candidate: up to its end, a line end, the next link or the length limit.
        const auto& stops = kind_ == Kind::Plain ? kStops.plain : kStops.encoded;
        const std::size_t limit = std::min(size, start_ + maxLinkBytes_);
        const std::size_t from = pos_;
        while (pos_ < limit && !stops[static_cast<unsigned char>(buffer_[pos_])]) {
            ++pos_;
        }
        examined_ += pos_ - from;
        // Either the buffer is used up, and the candidate stays open for the next piece, or it has
        // reached maxLinkBytes_ without an end and is dropped. Scanning then goes on from here,
        // not from its start: colons passed on the way were already checked for another link.
        if (pos_ == limit) {
            if (limit == start_ + maxLinkBytes_) {
                ++malformed_; // longer than any link this scanner takes
                start_ = std::string::npos;
            }
            continue;
        }
        const char c = buffer_[pos_];
        // A link has to end on its own line, so one that lacks its closing mark cannot swallow the
        // lines after it.
        if (c == '\r' || c == '\n') {
            ++malformed_;
            start_ = std::string::npos;
            ++pos_;
            continue;
        }
        if (c == ':') {
            examined_ += 6;
            const std::optional<bool> anchor = IsAnchor(pos_, atEnd);
            if (!anchor) {
                return;
            }
            if (*anchor) {
                // Another link starts before this one ended.
                ++malformed_;
                start_ = std::string::npos;
                pos_ -= 4;
            } else {
                ++pos_;
            }
            continue;
        }
        // '|' of "|/", or '%' of "%7C/".
        const std::string_view end = c == '|' ? std::string_view("|/") : std::string_view("%7c/");
        const std::string_view here = std::string_view(buffer_).substr(pos_, end.size());
        // The end mark may be split between two pieces, such as "%7" now and "C/" next. pos_ stays
        // on its first byte until the rest has come.
        if (here.size() < end.size() && !atEnd && StartsWithNoCase(end, here)) {
            return;
        }
        if (StartsWithNoCase(here, end)) {
            Emit(pos_ + end.size(), links);
        } else {
            ++pos_;
        }
    }
}

// Closes the candidate whether or not it parses, and goes on right after its end, so one span is
// counted once, as a link or as malformed.
void Ed2kScanner::Emit(std::size_t end, std::vector<Ed2kLink>& links) {
    examined_ += end - start_;
    if (auto link = ParseEd2kLink(std::string_view(buffer_).substr(start_, end - start_))) {
        links.push_back(std::move(*link));
    } else {
        ++malformed_;
    }
    start_ = std::string::npos;
    pos_ = end;
}

void Ed2kScanner::Compact() {
    // Keeps the open candidate, or the last bytes that may be the "ed2k" before a "://" still to come.
    const std::size_t keep = start_ != std::string::npos ? start_ : (pos_ > 4 ? pos_ - 4 : 0);
    // A candidate that fills most of the buffer is moved only once it is at most half of it, so that
    // each byte is moved a bounded number of times.
    if (keep == 0 || (start_ != std::string::npos && keep * 2 < buffer_.size())) {
        return;
    }
    // Both positions are offsets into buffer_ and must move by the same amount. With an open
    // candidate at 100, a buffer of 150 bytes is shifted, while one of 300 waits.
    buffer_.erase(0, keep);
    pos_ -= keep;
    if (start_ != std::string::npos) {
        start_ -= keep;
    }
}

Ed2kScan FindEd2kLinks(std::string_view text) {
    Ed2kScanner scanner;
    Ed2kScan scan;
    scanner.Feed(text, scan.links);
    scanner.Finish(scan.links);
    // Read after Finish, which may still add an unfinished candidate to the count.
    scan.malformed = scanner.Malformed();
    scan.servers = scanner.Servers();
    return scan;
}

std::string FormatEd2kLink(const Ed2kLink& link) {
    std::string out;
    // The 32 covers the separators and up to 20 digits of size; escapes in the name may need more,
    // and the string then grows.
    out.reserve(kFilePrefix.size() + link.name.size() + link.hash.size() + link.aich.size() + 32);
    AppendEd2kLink(out, link.name, link.size, link.hash, link.aich);
    return out;
}

void AppendEd2kLink(std::string& out, std::string_view name, std::uint64_t size, std::string_view hash,
                    std::string_view aich) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += kFilePrefix;
    std::size_t from = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // A "|" would split the name into fields, and a bare "%" before two hex digits would be
        // decoded on reading, so both are escaped. "a b%" is written as "a%20b%25"; bytes from
        // 0x80 up stay as they are.
        if (c <= 0x20 || c == 0x7F || c == '%' || c == '|') {
            out.append(name.data() + from, i - from);
            const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escaped, 3);
            // Unescaped bytes are copied in runs: from marks where the next run starts, and the
            // append after the loop writes the last one.
            from = i + 1;
        }
    }
    out.append(name.data() + from, name.size() - from);
    out += '|';
    char digits[24];
    // The largest 64-bit size has 20 digits, so 24 characters are enough and the result needs no
    // error check.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
    out += '|';
    out += hash;
    if (!aich.empty()) {
        out += "|h=";
        out += aich;
    }
    out += "|/";
}

} // namespace qarn
