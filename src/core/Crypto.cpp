#include "Crypto.h"

#include "AES.h"
#include "Base64.h"
#include "Errors.h"

namespace qarn {

std::u16string SealText(std::u16string_view text, std::u16string_view passphrase) {
    const std::u16string inner = EncryptString(text, passphrase);
    // The inner text is ASCII: one byte per character.
    const std::string outer = Base64Encode(inner);
    return std::u16string(outer.begin(), outer.end());
}

std::u16string UnsealText(std::u16string_view sealed, std::u16string_view passphrase) {
    if (sealed.empty()) {
        return {};
    }
    std::string narrow(sealed.size(), '\0');
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        narrow[i] = sealed[i] < 128 ? static_cast<char>(sealed[i]) : '\0';
    }
    const std::u16string inner = Base64Decode(narrow);
    if (inner.empty()) {
        // A non-empty sealed text whose inner layer holds nothing cannot be a sealed text.
        throw EOSError(kNteBadData, kNteBadDataText);
    }
    return DecryptString(inner, passphrase);
}

} // namespace qarn
