#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

// One file link: ed2k://|file|NAME|SIZE|HASH|/ (optional extra fields such as h=... or p=... may stand
// between the hash and the closing "|/").
struct Ed2kLink {
    Ed2kLink() = default;
    // The AICH hash is optional, so that {name, size, hash} makes a link without one.
    Ed2kLink(std::string name, std::uint64_t size, std::string hash, std::string aich = {})
        : name(std::move(name)), size(size), hash(std::move(hash)), aich(std::move(aich)) {}

    std::string name; // percent-decoded, valid UTF-8, no control characters
    std::uint64_t size = 0;
    std::string hash; // 32 hex digits, upper case
    std::string aich; // the "h=" AICH root hash: 32 base32 characters (A-Z, 2-7), upper case; or empty

    bool operator==(const Ed2kLink&) const = default;
};

// Parses one complete link (the text must be exactly the link). nullopt when it is malformed: another
// scheme or kind, an empty or undecodable name, a size that is not a positive decimal integer within
// 63 bits, a hash that is not 32 hex digits, or a missing "|/" end. A link whose separators are
// percent-encoded as in some pages' hrefs (ed2k://%7Cfile%7CNAME%7C...%7C/, hex in any case) is decoded
// once and then read as above. Of the extra fields only the first "h=" is kept, and only when it holds 32
// base32 characters; any other "h=" is dropped and the link stays good.
std::optional<Ed2kLink> ParseEd2kLink(std::string_view text);

// Finds the links of a text of any kind (link lists, HTML pages, collection exports) that arrives piece
// by piece, in time linear in the text and memory bounded by the longest link (at most maxLinkBytes),
// whatever the length of the lines.
//
// A link never spans a line. A candidate starts with "ed2k://|file|" (or its percent-encoded form) and
// ends at the first "|/" (or "%7C/" in an encoded one) after the name's first character; it counts as
// malformed when it does not parse, or when a line end, the start of another ed2k link or the end of the
// text comes first, or when it grows past maxLinkBytes. Server and server-list links
// (ed2k://|server|...|/, ed2k://|serverlist|...|/) are skipped and counted.
class Ed2kScanner final {
public:
    static constexpr std::size_t kMaxLinkBytes = std::size_t{1} << 20;

    explicit Ed2kScanner(std::size_t maxLinkBytes = kMaxLinkBytes);

    // Takes the next piece of the text and appends to `links` every link complete so far.
    void Feed(std::string_view piece, std::vector<Ed2kLink>& links);
    // The end of the text: a candidate still open is malformed. The scanner is then ready for another text
    // (its counts go on).
    void Finish(std::vector<Ed2kLink>& links);

    std::size_t Malformed() const { return malformed_; }
    std::size_t Servers() const { return servers_; }
    // Bytes looked at so far, counting a byte once for every time it is looked at: stays within a small
    // multiple of the bytes fed.
    std::uint64_t BytesExamined() const { return examined_; }
    // Bytes held between calls (the open candidate, or a few bytes that may begin one).
    std::size_t BytesHeld() const { return buffer_.size(); }

private:
    enum class Kind { Plain, Encoded };

    void Scan(std::vector<Ed2kLink>& links, bool atEnd);
    // At a ':' at `colon`: whether it is the "://" of an ed2k link (nullopt: not decidable before more text
    // arrives).
    std::optional<bool> IsAnchor(std::size_t colon, bool atEnd) const;
    // After an anchor: the link's kind and the length of its prefix, or nothing to do.
    enum class Start { File, EncodedFile, Server, Other, NeedMore };
    Start Classify(std::size_t colon, bool atEnd, std::size_t& prefixEnd) const;
    void Emit(std::size_t end, std::vector<Ed2kLink>& links);
    void Compact();

    std::size_t maxLinkBytes_;
    std::string buffer_;
    std::size_t pos_ = 0;                   // the next byte to look at
    std::size_t start_ = std::string::npos; // the open candidate's first byte
    Kind kind_ = Kind::Plain;
    std::size_t malformed_ = 0;
    std::size_t servers_ = 0;
    std::uint64_t examined_ = 0;
};

// Every file link of one whole text (see Ed2kScanner).
struct Ed2kScan {
    std::vector<Ed2kLink> links;
    std::size_t malformed = 0;
    std::size_t servers = 0;
};
Ed2kScan FindEd2kLinks(std::string_view text);

// The canonical link text for a parsed link: the name with "%", "|", control characters and spaces
// percent-encoded, other UTF-8 left as it is; the hash in upper case; the AICH root hash, when there is
// one, as an "h=" field after the hash.
std::string FormatEd2kLink(const Ed2kLink& link);
// The same text appended to `out`, from the link's parts.
void AppendEd2kLink(std::string& out, std::string_view name, std::uint64_t size, std::string_view hash,
                    std::string_view aich);

} // namespace qarn
