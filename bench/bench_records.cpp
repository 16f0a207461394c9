// Reading and writing the service records as JSON.
//
//   qarn-bench-records [runs]
//
// Reads a search reply of 50,000 hits (about 10 MB, made in memory) into records and compares the speed with
// nlohmann/json's parse alone of the same text (a document tree, no records) and with the reading by the
// parser's events alone (the reader before it read texts directly); reports the peak heap of the
// read against the text size. Then writes a search request of about 1 MB and compares with nlohmann/json
// dumping the same members. Every figure is the median of several runs; each ratio is on a line of its own.

#include "Marshal.h"
#include "TextConv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

// Heap accounting: every operator new/delete in the program goes through these, so the live and peak bytes
// of a piece of work can be read off around it.
namespace {
std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* CountedAlloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t live =
        gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = gPeak.load(std::memory_order_relaxed);
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void CountedFree(void* p) noexcept {
    if (p != nullptr) {
        gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
        std::free(p);
    }
}
} // namespace

void* operator new(std::size_t n) {
    return CountedAlloc(n);
}
void* operator new[](std::size_t n) {
    return CountedAlloc(n);
}
void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    CountedFree(p);
}

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds of one run of each piece of work, median over `runs`. The pieces take turns within each round, so
// that load from elsewhere on the machine falls on all of them alike.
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

// Extra heap bytes at the peak of `work`, over what was live before it.
std::size_t PeakBytes(const std::function<void()>& work) {
    const std::size_t before = gLive.load();
    gPeak.store(before);
    work();
    return gPeak.load() - before;
}

// A search reply as the service writes it. `chinese` puts Chinese titles (escaped \uxxxx in the text, as the
// writer does) into every hit; otherwise all text is ASCII, which is the harder case for memory because
// every byte of string text becomes a two-byte code unit.
std::string MakeSearchReply(std::size_t hits, bool chinese) {
    qarn::TNyxQarnDesktopSearchResponse r;
    r.Result = 0;
    r.ResultMessage = u"OK";
    r.SearchString = chinese ? u"\u4e2d\u6587" : u"keyword";
    const std::u16string name = chinese ? std::u16string(u"\u7535\u5f71") : std::u16string(u"Movie.Title");
    for (std::size_t i = 0; i < hits; ++i) {
        auto h = std::make_shared<qarn::TNyxQarnDesktopSearchResultInfo>();
        const std::u16string n = qarn::Utf8ToUtf16(std::to_string(i));
        h->ID = n;
        h->Title = name + u" " + n + u" 1080p BluRay x264";
        h->Size = u"1.37 GB";
        h->EXT = u"mkv";
        h->ED2K = u"ed2k://|file|" + name + u"." + n + u".mkv|1471026524|0123456789ABCDEF0123456789ABCDEF|/";
        h->SubTitle = name + u" " + n;
        r.SearchResult.push_back(std::move(h));
    }
    return qarn::NarrowBytes(qarn::ToJsonText(r));
}

void ReadBench(const char* label, std::size_t hits, bool chinese, int runs) {
    const std::string text = MakeSearchReply(hits, chinese);
    const double mb = static_cast<double>(text.size()) / 1e6;
    const std::u16string wide = qarn::WidenBytes(text);

    std::size_t gotHits = 0;
    std::size_t wideHits = 0;
    std::size_t domSize = 0;
    std::size_t parserHits = 0;
    const auto t = MedianSeconds(
        runs, {[&] {
                   const auto r =
                       qarn::FromJsonText<qarn::TNyxQarnDesktopSearchResponse>(std::string_view(text));
                   gotHits = r ? r->SearchResult.size() : 0;
               },
               [&] {
                   const auto r =
                       qarn::FromJsonText<qarn::TNyxQarnDesktopSearchResponse>(std::u16string_view(wide));
                   wideHits = r ? r->SearchResult.size() : 0;
               },
               [&] {
                   const auto j = nlohmann::json::parse(text);
                   domSize = j.at("SearchResult").size();
               },
               [&] {
                   const auto r = qarn::FromJsonTextByParser<qarn::TNyxQarnDesktopSearchResponse>(text);
                   parserHits = r ? r->SearchResult.size() : 0;
               }});
    const double tRecords = t[0];
    const double tWide = t[1];
    const double tParse = t[2];
    const double tByParser = t[3];
    if (gotHits != hits || wideHits != hits || domSize != hits || parserHits != hits) {
        std::printf("read gave %zu / %zu / %zu hits, expected %zu\n", gotHits, wideHits, domSize, hits);
        std::exit(1);
    }

    const std::size_t peakRecords = PeakBytes([&] {
        const auto r = qarn::FromJsonText<qarn::TNyxQarnDesktopSearchResponse>(std::string_view(text));
        gotHits = r ? r->SearchResult.size() : 0;
    });
    const std::size_t peakWide = PeakBytes([&] {
        const auto r = qarn::FromJsonText<qarn::TNyxQarnDesktopSearchResponse>(std::u16string_view(wide));
        gotHits = r ? r->SearchResult.size() : 0;
    });
    const std::size_t peakParse = PeakBytes([&] {
        const auto j = nlohmann::json::parse(text);
        domSize = j.size();
    });

    std::printf("\n== read search reply, %s: %zu hits, %.2f MB of text, median of %d runs\n", label, hits, mb,
                runs);
    std::printf("records (UTF-8 text)        %8.1f MB/s  %7.1f ms\n", mb / tRecords, tRecords * 1e3);
    std::printf("records (wire UTF-16 text)  %8.1f MB/s  %7.1f ms\n", mb / tWide, tWide * 1e3);
    std::printf("nlohmann parse alone        %8.1f MB/s  %7.1f ms\n", mb / tParse, tParse * 1e3);
    std::printf("records by the parser's events alone (the former reader) %8.1f MB/s  %7.1f ms\n",
                mb / tByParser, tByParser * 1e3);
    std::printf("read speed vs parse alone (target >= 3): %.2fx\n", tParse / tRecords);
    std::printf("wire-text read speed vs parse alone (target >= 3): %.2fx\n", tParse / tWide);
    std::printf("former reader's speed vs parse alone: %.2fx\n", tParse / tByParser);
    std::printf("read speed vs the former reader: %.2fx\n", tByParser / tRecords);
    std::printf("peak heap of the read (records included)   %7.1f MB\n", peakRecords / 1e6);
    std::printf("peak heap of the wire-text read            %7.1f MB\n", peakWide / 1e6);
    std::printf("peak heap of nlohmann parse alone          %7.1f MB\n", peakParse / 1e6);
    std::printf("read peak heap vs text size (target < 4): %.2fx\n",
                peakRecords / static_cast<double>(text.size()));
    std::printf("wire-text read peak heap vs its UTF-8 text size: %.2fx\n",
                peakWide / static_cast<double>(text.size()));
}

void WriteBench(int runs) {
    // About 1 MB of request text: ASCII words, Chinese, and characters that take short escapes.
    const std::u16string piece = u"movie 2019 \u4e2d\u6587 a/b \"q\" \\ tab\t end ";
    qarn::TNyxQarnDesktopSearchRequest request;
    while (qarn::ToJsonText(request).size() < 1000000) {
        request.SearchString += piece;
    }
    // Baseline: nlohmann/json dumping the same three members with non-ASCII escaped.
    const std::string keywordUtf8 = qarn::Utf16ToUtf8(request.SearchString);
    std::size_t outSize = 0;
    std::size_t dumpSize = 0;
    const auto t = MedianSeconds(runs, {[&] {
                                            const std::u16string text = qarn::ToJsonText(request);
                                            outSize = text.size();
                                        },
                                        [&] {
                                            nlohmann::ordered_json j;
                                            j["SearchString"] = keywordUtf8;
                                            j["NeedAccessToken"] = false;
                                            j["AccessToken"] = "";
                                            const std::string text = j.dump(-1, ' ', true);
                                            dumpSize = text.size();
                                        }});
    const double tWrite = t[0];
    const double tDump = t[1];

    const double mb = static_cast<double>(outSize) / 1e6;
    std::printf("\n== write search request: %.2f MB of text, median of %d runs\n", mb, runs);
    std::printf("ToJsonText                  %8.1f MB/s  %7.2f ms\n", mb / tWrite, tWrite * 1e3);
    std::printf("nlohmann dump (ASCII)       %8.1f MB/s  %7.2f ms  (%zu bytes; it writes / unescaped)\n",
                static_cast<double>(dumpSize) / 1e6 / tDump, tDump * 1e3, dumpSize);
    std::printf("write speed vs nlohmann dump: %.2fx\n", tDump / tWrite);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    ReadBench("Chinese titles (escaped)", 50000, true, runs);
    ReadBench("ASCII only", 50000, false, runs);
    WriteBench(runs);
    return 0;
}
