// Unsealing arbitrary text. The only failure allowed is EOSError ("Bad Data."); anything that unseals
// must seal again to a text that unseals to the same thing. The pass phrase is the build's setting
// (QARN_PASSPHRASE may override it), as in the programs.

#include "Crypto.h"
#include "Errors.h"
#include "Settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
const std::u16string& Passphrase() {
    static const std::u16string passphrase = qarn::Settings::FromEnvironment().passphrase;
    return passphrase;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks how the bytes become text: one code unit per byte (as off the wire), or
    // pairs of bytes as code units (text above Latin-1 that a caller might hand in).
    if (size == 0) {
        return 0;
    }
    std::u16string sealed;
    if ((data[0] & 1) == 0) {
        for (std::size_t i = 1; i < size; ++i) {
            sealed.push_back(static_cast<char16_t>(data[i]));
        }
    } else {
        for (std::size_t i = 1; i + 1 < size; i += 2) {
            sealed.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        }
    }
    std::u16string plain;
    try {
        plain = qarn::UnsealText(sealed, Passphrase());
    } catch (const qarn::EOSError&) {
        return 0;
    }
    if (qarn::UnsealText(qarn::SealText(plain, Passphrase()), Passphrase()) != plain) {
        std::abort();
    }
    return 0;
}
