#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>

namespace qarn {

// A failing platform call: "System Error.  Code: %d." CR LF and the description, or
// "A call to an OS function failed" when there is no code.
class EOSError : public std::runtime_error {
public:
    EOSError(std::int32_t code, const std::string& description);
    std::int32_t Code() const noexcept { return code_; }

private:
    std::int32_t code_;
};

// The record reader's single failure.
class EMarshallingError : public std::runtime_error {
public:
    EMarshallingError() : std::runtime_error("Marshalling error") {}
};

// A caller's error that the code checks for ("Assertion failure (file, line N)").
class EAssertionFailed : public std::runtime_error {
public:
    explicit EAssertionFailed(std::source_location where = std::source_location::current());
};

// Code and description of a block that does not decrypt (bad padding, wrong length, other key).
inline constexpr std::int32_t kNteBadData = static_cast<std::int32_t>(0x80090005u);
inline constexpr const char* kNteBadDataText = "Bad Data.";

} // namespace qarn
