#include "Crypto.h"

#include "AES.h"
#include "Base64.h"
#include "Errors.h"

namespace qarn {

// Both directions work on bytes internally: the inner text is ASCII, so its single-byte form is exactly
// what the outer layer encodes, and no UTF-16 copy of it is needed.

std::u16string SealText(std::u16string_view text, std::u16string_view passphrase) {
    if (passphrase.empty()) {
        throw EAssertionFailed();
    }
    if (text.empty()) {
        return {};
    }
    const std::string cipher = EncryptBytes(Utf16LeBytes(text), DeriveAesKey(passphrase));
    const std::string inner = Base64Encode(cipher.data(), cipher.size());
    return Base64EncodeWide(inner.data(), inner.size());
}

std::u16string UnsealText(std::u16string_view sealed, std::u16string_view passphrase) {
    if (passphrase.empty()) {
        throw EAssertionFailed();
    }
    if (sealed.empty()) {
        return {};
    }
    const std::string inner = Base64DecodeBytes(sealed.data(), sealed.size());
    // An inner layer that decodes to nothing (or to a partial block) is not a sealed text.
    const std::string cipher = Base64DecodeBytes(inner.data(), inner.size());
    return FromUtf16Le(DecryptBytes(cipher, DeriveAesKey(passphrase)));
}

} // namespace qarn
