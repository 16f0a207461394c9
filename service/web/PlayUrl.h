#pragma once

// The address of the cloud-play page, /home.html?playurl=..., read back into an ed2k link.
//
// The desktop client writes the link one UTF-16 code unit at a time: letters, digits, "-", "." and "_" as
// they are, a space as "+", every other unit as "%" and its value in two to four upper-case hex digits
// ("%7C", "%E9", "%100", "%4E2D"; a character beyond the BMP as two escapes). Nothing marks how many digits
// an escape has, so one address may have several readings: "%7C1" is "|1" or U+07C1, "%7EA2" is "~A2" or
// U+7EA2. The pages of the service itself write links in the standard form (UTF-8 bytes, %XX). ReadPlayUrl
// takes whichever reading is a well-formed file link written in the characters that names are written in:
//
//   1. Every reading of the client's form that keeps its rules (an escape never stands for a character the
//      client writes as it is, three- and four-digit escapes never start with 0, surrogates come in pairs),
//      and the standard UTF-8 reading when the address has that form, are candidates. The escapes of a
//      high and a low surrogate next to each other are always read as one character.
//   2. Only candidates that read as a well-formed ed2k file link count.
//   3. Of those, the one whose characters are the most usual in file names wins: each character costs a
//      little (so that one Chinese character beats the same escape read as three signs), rarer characters
//      cost more (ASCII, common Han characters of the Chinese, Japanese and Korean national sets, kana,
//      common Hangul, Latin-1 letters and CJK punctuation least; rare Han characters, other scripts,
//      symbols more; control characters and private use most), and a "[" or "{" left open or a "]" or "}"
//      with nothing to close costs as much as a rare character.
//
// The pages write their own links to this page in a form the client never writes (PagePlayUrl), so that
// only the standard reading is left for them. The service also knows the links it handed out: WebPages takes
// the catalog's own link when the address is exactly the client's form of it (IsClientAddressOf), whatever
// the rule above would have chosen.

#include "Ed2kLink.h"

#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// Longest playurl value read (the HTTP server refuses longer request lines anyway).
inline constexpr std::size_t kMaxPlayUrlBytes = 8192;

// The desktop client's form of a text (space as "+"); UTF-8 in, ASCII out. Bytes that are not UTF-8 are
// written as U+FFFD.
std::string ClientUrlEncode(std::string_view utf8);

// The standard form for a query value: the UTF-8 bytes, with every byte other than ASCII letters, digits,
// "-", "." , "_" and "~" as %XX (upper-case).
std::string PercentEncodeUtf8(std::string_view bytes);

// The form of a link in the playurl of the pages' own links: the standard form with lower-case hex digits,
// and an upper-case hex digit right after an escape escaped too ("%60%36%38" for "`68"). The client never
// writes such an address (its hex digits are upper case, and it escapes no digit), so only the standard
// reading remains and the link always reads back exactly.
std::string PagePlayUrl(std::string_view link);

struct PlayUrlReading {
    enum class Form { Client, Utf8 };
    Ed2kLink link;
    std::string text; // the link as read, UTF-8
    Form form = Form::Client;
};

// Reads a playurl value as it stands in the query string (still percent-encoded). nullopt when no reading
// is a well-formed ed2k file link, or the value is longer than kMaxPlayUrlBytes.
std::optional<PlayUrlReading> ReadPlayUrl(std::string_view raw);

// True when `raw` is exactly what the client makes of the canonical text of `link`.
bool IsClientAddressOf(std::string_view raw, const Ed2kLink& link);

// How unusual a character is in a file name (see rule 3 above): 0 for the most usual ones.
int CharacterCost(char32_t cp);

} // namespace qarn
