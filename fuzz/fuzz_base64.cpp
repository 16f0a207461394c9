// The Base64 decoder on arbitrary text, by every entry point. It never fails, so the checks are that it
// stays inside its buffers, that the length it announces is the length it writes, that the narrow and
// the UTF-16 paths agree, and that encoding the input bytes and decoding them gives them back; the encoder's
// JSON-escaped form is the plain form with each "/" escaped.

#include "Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    const std::size_t length = Base64DecodedLength(text, size);
    // Exactly sized so that ASan sees any write past the announced length.
    auto buffer = std::make_unique<char[]>(length + 1);
    const std::size_t written = Base64DecodeBuffer(text, size, buffer.get());
    if (written != length) {
        std::abort();
    }

    const std::string bytes = Base64DecodeBytes(text, size);
    if (bytes != std::string(buffer.get(), written)) {
        std::abort();
    }
    const std::u16string wideOut = Base64Decode(text, size);
    if (wideOut.size() != bytes.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (wideOut[i] != static_cast<unsigned char>(bytes[i])) {
            std::abort();
        }
    }

    std::u16string wideIn(size, u'\0');
    for (std::size_t i = 0; i < size; ++i) {
        wideIn[i] = static_cast<unsigned char>(data[i]);
    }
    if (Base64DecodeBytes(wideIn.data(), wideIn.size()) != bytes) {
        std::abort();
    }

    const std::string encoded = Base64Encode(data, size);
    if (encoded.size() != Base64EncodedLength(size) ||
        Base64DecodeBytes(encoded.data(), encoded.size()) != std::string(text, size)) {
        std::abort();
    }

    // The form inside a JSON string: the encoding with every "/" written \/, inside the room it asks for.
    std::string escaped;
    for (const char c : encoded) {
        if (c == '/') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    const std::size_t room = 2 * Base64EncodedLength(size) + 2;
    auto escapedOut = std::make_unique<char[]>(room);
    const std::size_t escapedLength = Base64EncodeJsonEscaped(data, size, escapedOut.get());
    if (std::string(escapedOut.get(), escapedLength) != escaped) {
        std::abort();
    }
    return 0;
}
