#pragma once

// What `qarn-service remove` is given: ed2k links, hashes and files that list them. Everything given is read
// before anything is taken down, and anything that names no file refuses the whole take-down, so that a
// take-down never does less than it was asked to and still reports success.

#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// Whether `text` is a file hash: exactly 32 hex digits, in either case.
bool IsFileHash(std::string_view text);

// The hashes one line of a take-down file names, appended to `hashes`. A line holds ed2k file links and
// hashes, one or more, separated by white space (a link's name may hold spaces of its own); a blank line or
// one starting with "#" names nothing. False, with `error` saying why, when anything else stands on the line:
// other words, a malformed link, a server link.
bool ReadTakeDownLine(std::string_view line, std::vector<std::string>& hashes, std::string& error);

// The hashes one argument of remove names: an ed2k file link, a hash, or @FILE (a file of lines as above).
// False, with `error` saying why (a file's errors name the file and the line), when it names nothing.
bool ReadTakeDownArgument(const std::string& arg, std::vector<std::string>& hashes, std::string& error);

} // namespace qarn
