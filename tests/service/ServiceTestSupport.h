#pragma once

// Helpers of the service tests: file names to search for and sealed envelopes; with them the shared
// toolkit's temporary folder and child processes (the qarn-service binary is run as one).

#include "../support/Subprocess.h"
#include "../support/TempDir.h"

#include "Envelope.h"
#include "Marshal.h"
#include "TextConv.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn::test {

// A distinct hash of the MD4 form (32 hexadecimal digits) for each n.
inline std::string HashFor(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032llX", static_cast<unsigned long long>(n));
    return text;
}

// File names the search tests look for: Chinese and Latin text, case, punctuation and the characters of
// full-text query syntax.
inline const std::vector<std::string> kSearchNames = {
    "好看的电影720P.mkv",                      // 1
    "Big.Buck.Bunny.2008.1080p.mkv",           // 2
    "big buck bunny (director's cut).avi",     // 3
    "Sintel 2010 \"quoted\" edition.mp4",      // 4
    "C++ - the *star* release (AND NEAR).iso", // 5
    "电影原声.mp3",                            // 6
    "好看的动画.mkv",                          // 7
    "Elephants Dream: making-of.ogv",          // 8
    "50%_off_sale.txt",                        // 9
    "Café Tacuba.flac",                        // 10
    "ПРИВЕТ мир.avi",                          // 11
};

// The business reply of a sealed reply body, checked to answer `function`.
template <typename R>
R ReadReply(const std::string& body, std::u16string_view passphrase, std::u16string_view function) {
    const OpenedEnvelope opened = OpenReplyEnvelope(body, passphrase);
    if (opened.functionName != function) {
        throw std::runtime_error("reply for another function: " + Utf16ToUtf8(opened.functionName));
    }
    auto record = FromJsonText<R>(opened.body);
    if (!record) {
        throw std::runtime_error("reply body is not a record");
    }
    return *record;
}

} // namespace qarn::test
