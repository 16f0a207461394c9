#include "Crypto.h"

#include "AES.h"
#include "Base64.h"
#include "Errors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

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

namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One cipher context per thread, set up afresh for every text.
EVP_CIPHER_CTX* ThreadCipherContext() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw EOSError(0, {});
    }
    return ctx.get();
}

constexpr std::size_t EncodedLength(std::size_t n) {
    return 4 * ((n + 2) / 3);
}

// Characters of text per piece: 2304 plain bytes, a whole number of AES blocks (16) and of the bytes that
// make whole groups in both Base64 layers (9 bytes give 12 characters give 16), so that the pieces' outputs
// simply follow one another. Only the last piece has padding in either layer.
constexpr std::size_t kPieceChars = 1152;
constexpr std::size_t kPiecePlain = 2 * kPieceChars;
static_assert(kPiecePlain % 16 == 0 && kPiecePlain % 9 == 0);
constexpr std::size_t kPieceCipher = kPiecePlain + 16; // the last piece's padding block
constexpr std::size_t kPieceInner = EncodedLength(kPieceCipher);
constexpr std::size_t kPieceOuter = 2 * EncodedLength(kPieceInner) + 2; // every "/" escaped, two scratch

// UTF-16LE bytes of a text of one byte per code unit; eight units a step where the machine is little-endian.
void WidenToUtf16Le(const char* in, std::size_t n, unsigned char* out) {
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Each half of eight bytes spread to four 16-bit lanes: byte k moves to bits 16k..16k+7.
        const auto spread = [](std::uint64_t half) {
            half = (half | (half << 16)) & 0x0000FFFF0000FFFFULL;
            return (half | (half << 8)) & 0x00FF00FF00FF00FFULL;
        };
        for (; k + 8 <= n; k += 8) {
            std::uint64_t w;
            std::memcpy(&w, in + k, sizeof w);
            const std::uint64_t lo = spread(w & 0xFFFFFFFFULL);
            const std::uint64_t hi = spread(w >> 32);
            std::memcpy(out + 2 * k, &lo, sizeof lo);
            std::memcpy(out + 2 * k + 8, &hi, sizeof hi);
        }
    }
    for (; k < n; ++k) {
        out[2 * k] = static_cast<unsigned char>(in[k]);
        out[2 * k + 1] = 0;
    }
}

} // namespace

void AppendSealedJsonString(std::string& out, std::string_view bytes, const AesKey& key) {
    if (bytes.empty()) {
        return;
    }
    const std::size_t cipherTotal = (bytes.size() * 2 / 16 + 1) * 16;
    const std::size_t outerTotal = EncodedLength(EncodedLength(cipherTotal));
    // One "/" in 64 characters on average, each written as two.
    out.reserve(out.size() + outerTotal + outerTotal / 32 + 16);

    EVP_CIPHER_CTX* ctx = ThreadCipherContext();
    static constexpr unsigned char kZeroIv[16] = {};
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), kZeroIv) != 1) {
        throw EOSError(0, {});
    }
    unsigned char plain[kPiecePlain];
    unsigned char cipher[kPieceCipher];
    char inner[kPieceInner];
    char outer[kPieceOuter];
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(kPieceChars, bytes.size() - at);
        WidenToUtf16Le(bytes.data() + at, n, plain);
        at += n;
        int written = 0;
        if (EVP_EncryptUpdate(ctx, cipher, &written, plain, static_cast<int>(2 * n)) != 1) {
            throw EOSError(0, {});
        }
        if (at == bytes.size()) {
            int finalLength = 0;
            if (EVP_EncryptFinal_ex(ctx, cipher + written, &finalLength) != 1) {
                throw EOSError(0, {});
            }
            written += finalLength;
        } else if (static_cast<std::size_t>(written) != kPiecePlain) {
            // A piece held back would break the layers' groups apart.
            throw EOSError(0, {});
        }
        const std::size_t innerLength = Base64EncodeBuffer(cipher, static_cast<std::size_t>(written), inner);
        out.append(outer, Base64EncodeJsonEscaped(inner, innerLength, outer));
    }
}

} // namespace qarn
