/*
 * Builds the message texts of the two exceptions whose wording depends on their arguments.
 */
#include "Errors.h"

namespace qarn {

namespace {

std::string OsErrorMessage(std::int32_t code, const std::string& description) {
    if (code == 0) {
        return "A call to an OS function failed";
    }
    // The code prints as a signed decimal: kNteBadData, 0x80090005, reads -2146893819.
    return "System Error.  Code: " + std::to_string(code) + ".\r\n" + description;
}

std::string AssertionMessage(const std::source_location& where) {
    std::string file = where.file_name();
    if (const auto slash = file.find_last_of("/\\"); slash != std::string::npos) {
        file.erase(0, slash + 1);
    }
    return "Assertion failure (" + file + ", line " + std::to_string(where.line()) + ")";
}

} // namespace

EOSError::EOSError(std::int32_t code, const std::string& description)
    : std::runtime_error(OsErrorMessage(code, description)), code_(code) {}

// The default argument is evaluated at the call site, so the message names the throwing line.
EAssertionFailed::EAssertionFailed(std::source_location where)
    : std::runtime_error(AssertionMessage(where)) {}

} // namespace qarn
