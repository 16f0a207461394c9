/*
 * Turns take-down arguments into file hashes. An argument is tried as a hash, then as a link, then
 * as @FILE, whose lines go one at a time through the line reader. A line may hold several links
 * and hashes, and adds them only when all of it can be read. Hashes of earlier lines stay in the
 * caller's list when a later line fails, so after an error the list may hold part of a file.
 */
#include "TakeDownList.h"

#include "Ed2kLink.h"
#include "ServiceLog.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace qarn {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Where the link that starts at `text` ends: past the first "|/" (or "%7C/" in a link whose separators are
// percent-encoded), or the end of the text when there is none (the link is then malformed).
std::size_t LinkEnd(std::string_view text) {
    const bool encoded = !StartsWithNoCase(text, "ed2k://|");
    const std::string_view end = encoded ? "%7C/" : "|/";
    // Written as a sum because sizes are unsigned: a difference would wrap when the text is
    // shorter than the end.
    for (std::size_t i = 0; i + end.size() <= text.size(); ++i) {
        if (StartsWithNoCase(text.substr(i), end)) {
            return i + end.size();
        }
    }
    return text.size();
}

// A short, printable form of a piece of the line for an error message.
std::string Quoted(std::string_view piece) {
    // Below LoggablePath's 200 bytes, so it does not add dots of its own.
    constexpr std::size_t kShown = 60;
    std::string shown(piece.substr(0, kShown));
    if (piece.size() > kShown) {
        shown += "...";
    }
    return "\"" + LoggablePath(shown) + "\"";
}

} // namespace

// Digits of either case pass. A hash is handed on as it was typed, while a link's comes out in
// upper case.
bool IsFileHash(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

bool ReadTakeDownLine(std::string_view line, std::vector<std::string>& hashes, std::string& error) {
    const auto first = std::find_if_not(line.begin(), line.end(), IsBlank);
    // Only a "#" that comes first makes the line a comment; a later word that starts with one is
    // refused.
    if (first == line.end() || *first == '#') {
        return true;
    }
    std::vector<std::string> found;
    std::size_t i = static_cast<std::size_t>(first - line.begin());
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        const std::string_view rest = line.substr(i);
        // A link is cut at its own end, not at a blank, so spaces in its name do not split it.
        if (StartsWithNoCase(rest, "ed2k:")) {
            const std::size_t end = LinkEnd(rest);
            const std::string_view text = rest.substr(0, end);
            const auto link = ParseEd2kLink(text);
            if (!link) {
                error = "not an ed2k file link: " + Quoted(text);
                return false;
            }
            found.push_back(link->hash);
            i += end;
            continue;
        }
        // The piece starts with a non-blank character, so end is at least 1 and the loop moves on.
        const std::size_t end =
            static_cast<std::size_t>(std::find_if(rest.begin(), rest.end(), IsBlank) - rest.begin());
        const std::string_view word = rest.substr(0, end);
        if (!IsFileHash(word)) {
            error = "neither an ed2k file link nor a hash: " + Quoted(word);
            return false;
        }
        found.emplace_back(word);
        i += end;
    }
    hashes.insert(hashes.end(), found.begin(), found.end());
    return true;
}

bool ReadTakeDownArgument(const std::string& arg, std::vector<std::string>& hashes, std::string& error) {
    if (IsFileHash(arg)) {
        hashes.push_back(arg);
        return true;
    }
    if (const auto link = ParseEd2kLink(arg)) {
        hashes.push_back(link->hash);
        return true;
    }
    // A lone "@" names no file and falls through to the error below.
    if (arg.size() > 1 && arg.front() == '@') {
        const std::string path = arg.substr(1);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot read " + path;
            return false;
        }
        std::string text;
        std::size_t lineNo = 0;
        while (std::getline(in, text)) {
            ++lineNo;
            // getline leaves the "\r" of a CRLF line end, which would otherwise count as part of
            // the last word.
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            std::string lineError;
            if (!ReadTakeDownLine(text, hashes, lineError)) {
                error = path + ":" + std::to_string(lineNo) + ": " + lineError;
                return false;
            }
        }
        // getline stops at the end of the file and on a read error alike; bad() tells them apart.
        if (in.bad()) {
            error = "error reading " + path;
            return false;
        }
        return true;
    }
    error = "neither an ed2k file link, a hash nor @FILE: " + LoggablePath(arg);
    return false;
}

} // namespace qarn
