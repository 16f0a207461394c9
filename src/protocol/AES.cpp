/*
 * Encrypts and decrypts text under a password, with OpenSSL doing the cipher work. EncryptString
 * turns text into UTF-16LE bytes, encrypts them and wraps the result in Base64; DecryptString runs
 * the same steps backwards, and both get their key from DeriveAesKey. Failures surface as
 * EOSError: code 0 when OpenSSL cannot be set up or cannot encrypt, the bad-data code when the
 * input does not decrypt. No state is kept between calls.
 */
#include "AES.h"

#include "Base64.h"
#include "Errors.h"

#include <openssl/evp.h>

#include <memory>

namespace qarn {

namespace {

// Lets the context be freed on every way out, including the throws in the functions below.
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Shared by both directions: with a different IV on one side, the first block would decrypt
// wrongly.
constexpr unsigned char kZeroIv[16] = {};

} // namespace

std::string Utf16LeBytes(std::u16string_view text) {
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low byte first whatever the host's byte order: 0x4E2D becomes 2D 4E.
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return bytes;
}

std::u16string FromUtf16Le(std::string_view bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The casts to unsigned char prevent sign extension where char is signed; without them a
        // low byte of E9 would turn into 0xFFE9.
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return text;
}

namespace {

CipherCtx NewContext() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw EOSError(0, {});
    }
    return ctx;
}

} // namespace

AesKey DeriveAesKey(std::u16string_view password) {
    const std::string bytes = Utf16LeBytes(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1 ||
        digestLength < 16) {
        throw EOSError(0, {});
    }
    AesKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = digest[i];
    }
    return key;
}

std::u16string MimeEncodeBytes(std::string_view bytes) {
    return Base64EncodeWide(bytes.data(), bytes.size());
}

std::string MimeDecodeBytes(std::u16string_view text) {
    return Base64DecodeBytes(text.data(), text.size());
}

// A 20-byte input yields 16 bytes from the update and 16 from the final call, 32 in all; a 16-byte
// input also grows to 32, since padding is added even to full blocks.
std::string EncryptBytes(std::string_view plain, const AesKey& key) {
    CipherCtx ctx = NewContext();
    // Room for the whole padding block, as PKCS#7 always adds 1..16 bytes.
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    int finalLength = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), kZeroIv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + written, &finalLength) != 1) {
        throw EOSError(0, {});
    }
    out.resize(static_cast<std::size_t>(written + finalLength));
    return out;
}

std::string DecryptBytes(std::string_view cipher, const AesKey& key) {
    // Nothing to decrypt, or not a whole number of blocks: the data is bad, as after damage.
    if (cipher.empty() || cipher.size() % 16 != 0) {
        throw EOSError(kNteBadData, kNteBadDataText);
    }
    CipherCtx ctx = NewContext();
    std::string out(cipher.size() + 16, '\0');
    int written = 0;
    int finalLength = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), kZeroIv) != 1) {
        throw EOSError(0, {});
    }
    // The final call checks the padding, so a wrong key normally ends here, with the same error as
    // damaged data.
    if (EVP_DecryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + written, &finalLength) != 1) {
        throw EOSError(kNteBadData, kNteBadDataText);
    }
    out.resize(static_cast<std::size_t>(written + finalLength));
    return out;
}

std::u16string EncryptString(std::u16string_view text, std::u16string_view password) {
    // Tested before the empty text, so an empty password raises even when there is nothing to
    // encrypt.
    if (password.empty()) {
        throw EAssertionFailed();
    }
    if (text.empty()) {
        return {};
    }
    const AesKey key = DeriveAesKey(password);
    // "ab" makes 4 bytes, one 16-byte cipher block and 24 Base64 characters.
    return MimeEncodeBytes(EncryptBytes(Utf16LeBytes(text), key));
}

std::u16string DecryptString(std::u16string_view text, std::u16string_view password) {
    if (password.empty()) {
        throw EAssertionFailed();
    }
    if (text.empty()) {
        return {};
    }
    const AesKey key = DeriveAesKey(password);
    // A text of one to three characters holds no complete Base64 group, decodes to nothing and so
    // raises the bad-data error in DecryptBytes.
    const std::string plain = DecryptBytes(MimeDecodeBytes(text), key);
    return FromUtf16Le(plain);
}

} // namespace qarn
