// Writing and sealing a capped search reply (1,000 hits) on the service, each figure the median of several
// runs next to baselines measured in the same run:
//   - the floor: AES-128-CBC (EVP) of the reply's UTF-16LE bytes and both Base64 layers, into buffers made
//     beforehand: what sealing cannot go under;
//   - sealing the reply's JSON text into the envelope (SealReplyEnvelope of the byte text);
//   - writing the JSON text from the catalog's hits and sealing it (SealSearchReply, what the service does);
//   - the same reply the way of the records: hits into reply records, UTF-16 JSON text, sealed.
// Every ratio line ends in "x".
//
//   build/bin/qarn-bench-reply [runs]        (QARN_BENCH_ONLY=seal|write|records|floor: that work alone, for
//                                              valgrind --tool=callgrind)

#include "AES.h"
#include "Base64.h"
#include "Ed2kLink.h"
#include "Envelope.h"
#include "HitFormat.h"
#include "Marshal.h"
#include "SearchReply.h"
#include "TextConv.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds of one run of each piece of work, median over `runs`; the pieces take turns within each round.
std::vector<double> MedianSeconds(int runs, const std::vector<std::function<void()>>& works) {
    std::vector<std::vector<double>> t(works.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t w = 0; w < works.size(); ++w) {
            const auto start = Clock::now();
            works[w]();
            t[w].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::vector<double> medians;
    for (auto& v : t) {
        medians.push_back(Median(v));
    }
    return medians;
}

// Names as catalogs have them: Chinese and Latin words, release tags, an extension.
std::vector<qarn::CatalogHit> MakeHits(std::size_t count) {
    static const char* const kHan[] = {"电影", "高清",   "合集",   "蓝光",   "中字", "国语",
                                       "动画", "纪录片", "第一季", "完整版", "经典", "收藏"};
    static const char* const kLatin[] = {"Big",   "Buck",   "Bunny",      "Sintel", "Tears", "of",
                                         "Steel", "Cosmos", "Laundromat", "Spring", "Agent", "Coffee"};
    static const char* const kTags[] = {"1080p", "720p", "BluRay", "x264", "HDTV", "WEB-DL", "AAC"};
    static const char* const kExt[] = {".mkv", ".mp4", ".avi", ".rmvb", ".mp3", ".iso"};
    std::mt19937_64 rng(20261215);
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<qarn::CatalogHit> hits;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        for (std::size_t k = 0, n = 3 + pick(4); k < n; ++k) {
            name += kHan[pick(std::size(kHan))];
        }
        for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
            name += std::string(k == 0 ? "." : ".") + kLatin[pick(std::size(kLatin))];
        }
        name += std::string(".") + std::to_string(1990 + pick(35)) + "." + kTags[pick(std::size(kTags))] +
                "." + kTags[pick(std::size(kTags))] + kExt[pick(std::size(kExt))];
        char hash[33];
        std::snprintf(hash, sizeof hash, "%016llX%016llX", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        hits.push_back(qarn::CatalogHit{
            static_cast<std::int64_t>(100000 + i * 7), name, 1000000 + rng() % 4000000000ULL, hash, {}});
    }
    return hits;
}

// The reply the way of the records: each hit's texts as UTF-16, the record's JSON text, then sealed.
std::string SealByRecords(const qarn::OpenedRequest& request, std::u16string_view searchText,
                          const std::vector<qarn::CatalogHit>& hits, std::u16string_view pass) {
    qarn::TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = std::u16string(searchText);
    reply.SearchResult.reserve(hits.size());
    for (const auto& hit : hits) {
        auto info = std::make_shared<qarn::TNyxQarnDesktopSearchResultInfo>();
        info->ID = qarn::Utf8ToUtf16(std::to_string(hit.id));
        info->Title = qarn::Utf8ToUtf16(hit.name);
        info->SubTitle = qarn::Utf8ToUtf16(qarn::ShortTitle(hit.name));
        info->Size = qarn::Utf8ToUtf16(qarn::FormatSize(hit.size));
        info->EXT = qarn::Utf8ToUtf16(qarn::FileExtension(hit.name));
        info->ED2K =
            qarn::Utf8ToUtf16(qarn::FormatEd2kLink(qarn::Ed2kLink{hit.name, hit.size, hit.hash, hit.aich}));
        reply.SearchResult.push_back(std::move(info));
    }
    return qarn::SealReplyEnvelope(request, qarn::ToJsonText(reply), pass);
}

// The floor: the cipher and both encodings of the same bytes, nothing else (buffers made beforehand).
struct Floor {
    std::string plain;  // UTF-16LE of the JSON text
    std::string cipher; // room for the padding block
    std::string inner;
    std::string outer;
    qarn::AesKey key;

    std::size_t Run() {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        static constexpr unsigned char kIv[16] = {};
        int n = 0;
        int f = 0;
        auto* c = reinterpret_cast<unsigned char*>(cipher.data());
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), kIv);
        EVP_EncryptUpdate(ctx, c, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx, c + n, &f);
        EVP_CIPHER_CTX_free(ctx);
        const std::size_t innerLength =
            Base64EncodeBuffer(cipher.data(), static_cast<std::size_t>(n + f), inner.data());
        return Base64EncodeBuffer(inner.data(), innerLength, outer.data());
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    const std::u16string pass = u"bench-pass-phrase";
    const std::u16string searchText = u"\u7535\u5f71 1080p";
    const auto request =
        qarn::OpenRequestEnvelope(qarn::SealRequestEnvelope(qarn::kFnSearch, u"{}", pass), pass);
    if (!request) {
        return 1;
    }
    const std::vector<qarn::CatalogHit> hits = MakeHits(1000);
    std::string json;
    qarn::AppendSearchReplyJson(json, hits, searchText);

    Floor floor;
    floor.plain = qarn::Utf16LeBytes(qarn::WidenBytes(json));
    floor.cipher.resize(floor.plain.size() + 16);
    floor.inner.resize(Base64EncodedLength(floor.cipher.size()));
    floor.outer.resize(Base64EncodedLength(floor.inner.size()));
    floor.key = qarn::DeriveAesKey(pass);

    const std::string sealed = qarn::SealSearchReply(*request, searchText, hits, pass);
    if (sealed != SealByRecords(*request, searchText, hits, pass) ||
        sealed != qarn::SealReplyEnvelope(*request, std::string_view(json), pass)) {
        std::fprintf(stderr, "the ways of writing the reply disagree\n");
        return 1;
    }

    std::size_t sink = 0;
    const std::function<void()> works[] = {
        [&] { sink += floor.Run(); },
        [&] { sink += qarn::SealReplyEnvelope(*request, std::string_view(json), pass).size(); },
        [&] { sink += qarn::SealSearchReply(*request, searchText, hits, pass).size(); },
        [&] { sink += SealByRecords(*request, searchText, hits, pass).size(); },
    };
    if (const char* only = std::getenv("QARN_BENCH_ONLY")) {
        const std::string w = only;
        const int k = w == "floor" ? 0 : w == "seal" ? 1 : w == "write" ? 2 : w == "records" ? 3 : -1;
        if (k < 0) {
            std::fprintf(stderr, "QARN_BENCH_ONLY: floor, seal, write or records\n");
            return 2;
        }
        for (int i = 0; i < runs; ++i) {
            works[k]();
        }
        std::printf("%d runs of %s (%zu)\n", runs, only, sink);
        return 0;
    }
    const auto t = MedianSeconds(runs, {works[0], works[1], works[2], works[3]});
    std::printf(
        "capped search reply: %zu hits, JSON text %.0f KB, sealed envelope %.2f MB; median of %d runs\n",
        hits.size(), json.size() / 1e3, sealed.size() / 1e6, runs);
    std::printf("floor: EVP AES-128-CBC + Base64 twice of the same bytes  %7.3f ms\n", t[0] * 1e3);
    std::printf("seal the JSON text into the envelope                   %7.3f ms\n", t[1] * 1e3);
    std::printf("write from the hits and seal (the service's way)       %7.3f ms\n", t[2] * 1e3);
    std::printf("records, UTF-16 JSON text, sealed (the former way)     %7.3f ms\n", t[3] * 1e3);
    std::printf("sealing vs the floor (target >= 0.8): %.2fx\n", t[0] / t[1]);
    std::printf("writing and sealing vs the floor: %.2fx\n", t[0] / t[2]);
    std::printf("writing and sealing vs the former way: %.2fx\n", t[3] / t[2]);
    return sink == 0 ? 1 : 0;
}
