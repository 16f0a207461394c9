#pragma once

// Helpers of the service tests: file names to search for and sealed envelopes; with them the shared
// toolkit's temporary folder and child processes (the qarn-service binary is run as one).

#include "../support/Subprocess.h"
#include "../support/TempDir.h"

#include "DefineUnit.h"
#include "Envelope.h"
#include "Marshal.h"
#include "TextConv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::test {

// A distinct hash of the MD4 form (32 hexadecimal digits) for each n.
inline std::string HashFor(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032llX", static_cast<unsigned long long>(n));
    return text;
}

// An AICH hash of its own for every n: 32 base32 digits.
inline std::string AichFor(std::uint64_t n) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string aich;
    for (int k = 0; k < 32; ++k) {
        aich.push_back(kDigits[(n >> ((k % 12) * 5) ^ static_cast<std::uint64_t>(k * 7)) & 31]);
    }
    return aich;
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

// One POST /api/REST from the given loopback source address (127.0.0.x), over a connection of its own;
// `headers`: more header lines, each ending in CRLF.
inline std::string PostFrom(const std::string& source, int port, const std::string& body,
                            const std::string& headers = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect from " + source);
    }
    timeval tv{60, 0}; // a sanitizer build takes its time over a large intake
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request =
        "POST /api/REST HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Connection: close\r\n" +
        headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) {
        throw std::runtime_error("no answer: " + answer.substr(0, 100));
    }
    return answer.substr(end + 4);
}

// A search for `keywords` sent to the service on `port` from the given loopback source address, its reply
// opened with `passphrase`.
inline TNyxQarnDesktopSearchResponse SearchAt(int port, const std::u16string& keywords,
                                              std::u16string_view passphrase,
                                              const std::string& source = "127.0.0.1") {
    TNyxQarnDesktopSearchRequest request;
    request.SearchString = keywords;
    const std::string body =
        PostFrom(source, port, SealRequestEnvelope(kFnSearch, ToJsonText(request), passphrase));
    return ReadReply<TNyxQarnDesktopSearchResponse>(body, passphrase, kFnSearch);
}

// The hot words of the start-up data of the service on `port`.
inline std::vector<std::u16string> HotwordsAt(int port, std::u16string_view passphrase) {
    const std::string body = PostFrom(
        "127.0.0.1", port,
        SealRequestEnvelope(kFnClientIni, u"{\"NeedAccessToken\":false,\"AccessToken\":\"\"}", passphrase));
    return ReadReply<TNyxQarnDesktopClientIniResponse>(body, passphrase, kFnClientIni).Hotwords;
}

} // namespace qarn::test
