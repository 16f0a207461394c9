// Base64 codec and text cipher throughput, each next to OpenSSL measured in the same run.
// Prints MB/s medians and one ratio per line, ending in "x" (ours / baseline; higher is better).
#include "AES.h"
#include "Base64.h"
#include "Crypto.h"
#include "Settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds per call of one round: the call repeated until ~20 ms have passed.
double RoundSeconds(const std::function<void()>& fn) {
    // The call is always made at least once, so a call longer than 20 ms is timed by a single run.
    // Short calls repeat until the window is full, which keeps the clock's resolution small
    // against the total.
    int reps = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        fn();
        ++reps;
        now = Clock::now();
    } while (now - start < std::chrono::milliseconds(20));
    // The time that really passed is divided, not the nominal 20 ms: 21 ms over 42 calls gives
    // 0.0005 s per call.
    return std::chrono::duration<double>(now - start).count() / reps;
}

// Takes its argument by value, so sorting leaves the caller's list alone. With the default 15
// rounds it returns element 7, the true middle; an even count would give the upper of the two
// middle values. The vector must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of ours and of the baseline, measured in alternating rounds so that a change of the machine's
// load during the run affects both alike.
std::pair<double, double> MedianPair(const std::function<void()>& ours, const std::function<void()>& base,
                                     int rounds = 15) {
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(RoundSeconds(ours));
        b.push_back(RoundSeconds(base));
    }
    return {Median(a), Median(b)};
}

// Volatile, so the compiler has to carry out each update. The timed lambdas add their result sizes
// here, which keeps those results in use.
volatile std::size_t g_sink = 0;

// The byte count is the payload of one call and both times are seconds per call. 1,000,000 bytes
// in 0.001 s print as 1000.0 MB/s. The ratio comes down to base / ours, so above 1 means ours took
// less time.
void Report(const char* what, std::size_t bytes, double ours, double base) {
    const double mbOurs = bytes / ours / 1e6;
    const double mbBase = bytes / base / 1e6;
    std::printf("%-34s ours %9.1f MB/s   openssl %9.1f MB/s\n", what, mbOurs, mbBase);
    std::printf("%s ratio: %.2fx\n", what, mbOurs / mbBase);
}

// The seal pipeline written directly on EVP calls: UTF-16LE, AES-128-CBC, Base64 twice.
std::string DirectSeal(const std::u16string& text, const unsigned char* key) {
    std::string plain(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The low byte goes first: U+4E2D is stored as 2D 4E. DirectUnseal joins the pairs in the
        // same order.
        plain[2 * i] = static_cast<char>(text[i] & 0xFF);
        plain[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    // CBC padding adds 1 to 16 bytes, a whole block when the input already fills its blocks: 2048
    // bytes become 2064.
    std::string cipher(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    static const unsigned char iv[16] = {};
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n1,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // The final call writes the padded last block right behind the n1 bytes already produced, so
    // the real length is n1 + n2.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(static_cast<std::size_t>(n1 + n2));
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes at the end. 2064 bytes give 2752 characters; the resize to the
    // returned length drops the NUL.
    std::string inner(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    inner.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(inner.data()), reinterpret_cast<const unsigned char*>(cipher.data()),
        static_cast<int>(cipher.size()))));
    // The second pass encodes the text of the first, so 2752 characters grow to 3672.
    std::string outer(4 * ((inner.size() + 2) / 3) + 1, '\0');
    outer.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(outer.data()), reinterpret_cast<const unsigned char*>(inner.data()),
        static_cast<int>(inner.size()))));
    return outer;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so the length is corrected by the '='
// signs at the end: "QQ==" reports 3 bytes and is cut to 1. The input has to be complete, padded
// Base64.
std::string DecodeBlock(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    std::size_t len = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=') {
        --len;
        if (text.size() > 1 && text[text.size() - 2] == '=') {
            --len;
        }
    }
    out.resize(len);
    return out;
}

// Undoes DirectSeal step by step in reverse: Base64 twice, AES, then byte pairs back to UTF-16.
// The key and IV must be the ones used for sealing.
std::u16string DirectUnseal(const std::string& sealed, const unsigned char* key) {
    const std::string inner = DecodeBlock(sealed);
    const std::string cipher = DecodeBlock(inner);
    // One block more than the input, the room EVP_DecryptUpdate asks for in its output buffer.
    std::string plain(cipher.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    static const unsigned char iv[16] = {};
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                      reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
    // With padding on, the update holds back the last block until this call checks and strips it.
    // For 2064 bytes sealed from 2048, n1 + n2 is 2048 again, or 1024 characters.
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    const std::size_t len = static_cast<std::size_t>(n1 + n2);
    std::u16string text(len / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The casts to unsigned char matter where char is signed: a low byte of 0x80 or above
        // would otherwise be sign-extended and overwrite the high byte.
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(plain[2 * i]) |
                                        (static_cast<unsigned char>(plain[2 * i + 1]) << 8));
    }
    return text;
}

// The parameter counts UTF-16 units, so the text takes twice as many bytes in memory. It must be
// at least 2.
std::u16string JsonText(std::size_t bytes) {
    std::u16string s = u"{\"SearchResult\":[";
    while (s.size() < bytes) {
        s += u"{\"ID\":\"1\",\"Title\":\"Big Buck Bunny 1080p.mkv\",\"Size\":\"700.2 "
             u"MB\",\"ED2K\":\"ed2k:\\/\\/|file|x|1|/\"},";
    }
    // The loop runs past the wanted length; cutting to two units less leaves room for the closing
    // "]}" and makes the size exact. The last record may be cut short.
    s.resize(bytes - 2);
    s += u"]}";
    return s;
}

} // namespace

int main() {
    std::mt19937 rng(42);
    std::printf(
        "Base64 codec vs OpenSSL EVP_EncodeBlock / EVP_DecodeBlock (medians of 15 alternating rounds)\n");
    for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
        std::string data(size, '\0');
        for (auto& c : data) {
            c = static_cast<char>(rng());
        }
        const std::string encoded = Base64Encode(data);
        // Allocated once outside the timed call, so the baseline's encode figure contains no
        // allocation; the extra byte takes the NUL.
        std::string evpOut(Base64EncodedLength(size) + 1, '\0');
        const auto [encOurs, encBase] =
            MedianPair([&] { g_sink = g_sink + Base64Encode(data).size(); },
                       [&] {
                           g_sink = g_sink + static_cast<std::size_t>(EVP_EncodeBlock(
                                                 reinterpret_cast<unsigned char*>(evpOut.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(size)));
                       });
        // EVP_DecodeBlock writes whole groups of three, padding included: 65,536 bytes come back
        // as 65,538, which the 3 spare bytes cover.
        std::string decOut(size + 3, '\0');
        const auto [decOurs, decBase] =
            MedianPair([&] { g_sink = g_sink + Base64DecodeBytes(encoded.data(), encoded.size()).size(); },
                       [&] {
                           g_sink = g_sink + static_cast<std::size_t>(EVP_DecodeBlock(
                                                 reinterpret_cast<unsigned char*>(decOut.data()),
                                                 reinterpret_cast<const unsigned char*>(encoded.data()),
                                                 static_cast<int>(encoded.size())));
                       });
        const std::string label = size >= 1024 * 1024 ? "1 MiB" : "64 KiB";
        // Encoding and decoding are both rated by the raw data size, not by the longer Base64
        // text, so their MB/s can be compared.
        Report(("base64 encode " + label).c_str(), size, encOurs, encBase);
        Report(("base64 decode " + label).c_str(), size, decOurs, decBase);
    }

    std::printf("\nSealText / UnsealText vs the same pipeline written directly on EVP calls\n");
    const std::u16string pass = qarn::Settings::FromEnvironment().passphrase;
    // Derived once here and handed to the direct functions ready-made, so the baseline times don't
    // include key derivation.
    const qarn::AesKey key = qarn::DeriveAesKey(pass);
    for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
        const std::u16string text = JsonText(size);
        const std::u16string sealed = qarn::SealText(text, pass);
        const std::string sealedNarrow(sealed.begin(), sealed.end());
        // Checked in both directions before any timing: a ratio means something only if both sides
        // do the same work. A mismatch ends the run with exit code 1.
        if (DirectSeal(text, key.data()) != sealedNarrow || DirectUnseal(sealedNarrow, key.data()) != text) {
            std::printf("baseline pipeline disagrees with SealText\n");
            return 1;
        }
        const auto [sealOurs, sealBase] =
            MedianPair([&] { g_sink = g_sink + qarn::SealText(text, pass).size(); },
                       [&] { g_sink = g_sink + DirectSeal(text, key.data()).size(); });
        const auto [unsealOurs, unsealBase] =
            MedianPair([&] { g_sink = g_sink + qarn::UnsealText(sealed, pass).size(); },
                       [&] { g_sink = g_sink + DirectUnseal(sealedNarrow, key.data()).size(); });
        const std::string label = size >= 1024 * 1024 ? "1 MiB" : "1 KiB";
        // Sizes here are in characters, and UTF-16 has two bytes for each, so the "1 KiB" row is
        // rated on 2048 bytes.
        Report(("SealText " + label).c_str(), size * 2, sealOurs, sealBase);
        Report(("UnsealText " + label).c_str(), size * 2, unsealOurs, unsealBase);
    }
    return 0;
}
