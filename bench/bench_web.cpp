// The web version: rendering a page of 50 hits against the search that finds them, on a generated catalog.
// Each search runs through the endpoint as a web search does (keywords, index, time budget, query log); the
// same search on the index alone is the stricter baseline. Medians over many runs; every ratio line is
// "search time / render time" (higher: rendering costs less next to the search).
//
//   build/bin/qarn-bench-web [LINKS] [RUNS]     (default 200000 links, 200 runs per query)

#include "Catalog.h"
#include "EmbeddedCatalogStore.h"
#include "Endpoint.h"
#include "Keywords.h"
#include "PlayUrl.h"
#include "TextConv.h"
#include "WebPages.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The double-based duration keeps fractions of a microsecond, so 1500 ns comes back as 1.5 and not
// 1.
double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its samples by value because sorting reorders them, so the caller's vector keeps its run
// order. With an even count it returns the upper of the two middle values: 200 samples give the
// 101st smallest. An empty vector gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Pads the number to 32 uppercase hex digits, so 255 becomes thirty zeros followed by FF; the
// buffer's 33rd byte holds the terminator. Different numbers give different texts.
std::string Hash(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032llX", static_cast<unsigned long long>(n));
    return text;
}

// Names like those of a real catalog: a few common words (so that searches find hundreds), many rare ones,
// Latin and Chinese, with the usual tags and extensions.
std::vector<std::string> MakeNames(std::size_t count, std::mt19937_64& rng) {
    const std::vector<std::string> common = {"电影", "Sintel", "1080p",  "动画", "Spring",
                                             "蓝光", "Ocean",  "纪录片", "Live", "中文字幕"};
    const std::vector<std::string> tags = {"[BD]",     "(2010)", "x264", "DTS",
                                           "国语中字", "720P",   "HDTV", "【高清】"};
    const std::vector<std::string> exts = {".mkv", ".avi", ".mp4", ".rmvb", ".iso"};
    // Must hold only characters that take three bytes in UTF-8, because the loop below cuts it by
    // byte offset. An ASCII letter added here would shift the offsets and split characters.
    const std::string hanzi = "天地人山水火风云日月星海江河湖春夏秋冬东南西北花草树木鸟鱼龙虎马牛羊";
    // Returns a copy of a random element; the list must not be empty, as the size is the divisor.
    auto pick = [&rng](const auto& list) { return list[rng() % list.size()]; };
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        const int words = 2 + static_cast<int>(rng() % 4);
        for (int w = 0; w < words; ++w) {
            if (w > 0) {
                name += rng() % 2 == 0 ? "." : " ";
            }
            // One draw decides the kind of word: 0-1 common (20%), 2-3 tag (20%), 4-6 Chinese
            // (30%), 7-9 Latin (30%).
            const auto kind = rng() % 10;
            if (kind < 2) {
                name += pick(common);
            } else if (kind < 4) {
                name += pick(tags);
            } else if (kind < 7) {
                // The bound is drawn anew at each test, so the length runs from 2 to 4 characters
                // but not evenly: a third character follows in two cases of three, a fourth after
                // that in one of three.
                for (int k = 0; k < 2 + static_cast<int>(rng() % 3); ++k) {
                    const std::size_t at = (rng() % (hanzi.size() / 3)) * 3;
                    name += hanzi.substr(at, 3);
                }
            } else {
                for (int k = 0; k < 4 + static_cast<int>(rng() % 5); ++k) {
                    name += static_cast<char>('a' + rng() % 26);
                }
            }
        }
        names.push_back(name + pick(exts));
    }
    return names;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t links = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    // A fixed seed makes the catalog repeatable, so figures from separate runs compare. Adding,
    // removing or reordering draws in MakeNames changes every name after that point.
    std::mt19937_64 rng(20240601);
    const std::vector<std::string> names = MakeNames(links, rng);

    // The process id keeps benchmarks running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("qarn-bench-web-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The enclosing block destroys this catalog before the pool opens the same file.
        qarn::Catalog catalog(dir / "c.db");
        catalog.BeginImport();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Names can repeat, so the hash built from i + 1 is what keeps links distinct. The
            // second field grows in steps of 7919: 1000, 8919, 16838.
            catalog.AddLink({names[i], 1000 + i * 7919, Hash(i + 1)});
        }
        catalog.CommitImport();
    }
    std::printf("catalog: %zu links; %d runs per query\n", links, runs);
    {
        qarn::CatalogPool pool(dir / "c.db");
        qarn::ServiceConfig config;
        config.searchBudgetMs = 10000; // measure whole searches
        qarn::Endpoint endpoint(std::make_unique<qarn::EmbeddedCatalogStore>(pool, config), config,
                                u"bench-phrase");
        // The wait has to come before pool.Index() is dereferenced below.
        if (!endpoint.WaitReady(std::chrono::minutes(5))) {
            std::fprintf(stderr, "the index did not load\n");
            return 1;
        }
        const qarn::SearchIndex& index = *pool.Index();
        std::printf("%-16s %6s %12s %12s %12s %12s %10s %10s\n", "query", "hits", "index us", "web srch us",
                    "render us", "page us", "idx/rndr", "web/rndr");
        std::vector<double> indexRatios;
        std::vector<double> webRatios;
        for (const std::string query :
             {"电影", "Sintel", "1080p 蓝光", "spring live", "中文字幕 x264", "天地"}) {
            // Conversion and keyword splitting happen once, outside the clock, so the index timing
            // covers the search alone, while SearchForWeb starts from the raw text.
            const std::u16string text = qarn::Utf8ToUtf16(query);
            const auto terms = qarn::SplitKeywords(text);
            std::vector<double> indexUs, webUs, renderUs, pageUs;
            std::size_t hits = 0;
            for (int r = 0; r < runs; ++r) {
                // The start time also sets the deadline, an hour ahead, so the baseline is in
                // practice never cut short.
                auto t0 = Clock::now();
                const qarn::SearchOutcome found =
                    index.Search(terms, config.maxResults, t0 + std::chrono::hours(1));
                indexUs.push_back(Micros(Clock::now() - t0));

                t0 = Clock::now();
                qarn::WebSearchOutcome web = endpoint.SearchForWeb(text, "10.0.0.1");
                webUs.push_back(Micros(Clock::now() - t0));
                hits = web.hits.size();

                qarn::ResultsPage page;
                page.query = query;
                // The hits are moved before the clock restarts, so rendering isn't charged for it;
                // from here on the count must come from page.hits or the saved number.
                page.hits = std::move(web.hits);
                page.page = 1;
                const std::vector<std::string> hotwords = endpoint.Hotwords();
                t0 = Clock::now();
                const std::string html = qarn::RenderResultsPage(page, hotwords);
                renderUs.push_back(Micros(Clock::now() - t0));
                // Timings are comparable only if both searches found the same number of hits, so a
                // mismatch ends the benchmark.
                if (html.empty() || found.hits.size() != page.hits.size()) {
                    std::fprintf(stderr, "unexpected page\n");
                    return 1;
                }

                // Building the site and encoding the query stay outside the clock; the encoding is
                // needed because queries contain spaces and Chinese text.
                qarn::WebSite site(endpoint);
                const std::string q = "q=" + qarn::PercentEncodeUtf8(query);
                t0 = Clock::now();
                const qarn::WebResponse response = site.Get("/", q, "10.0.0.2");
                pageUs.push_back(Micros(Clock::now() - t0));
                if (response.status != 200) {
                    return 1;
                }
            }
            const double idx = Median(indexUs), web = Median(webUs), rnd = Median(renderUs),
                         pg = Median(pageUs);
            // Each query adds one ratio, so all weigh the same in the summary: 500 us of search
            // against 100 us of rendering counts as 5.0.
            indexRatios.push_back(idx / rnd);
            webRatios.push_back(web / rnd);
            std::printf("%-16s %6zu %12.1f %12.1f %12.1f %12.1f %9.1fx %9.1fx\n", query.c_str(), hits, idx,
                        web, rnd, pg, idx / rnd, web / rnd);
        }
        std::printf("median ratio: index search / render %.1fx, web search / render %.1fx\n",
                    Median(indexRatios), Median(webRatios));
    }
    // Comes after the block above, so the endpoint and the pool are already destroyed when their
    // files go.
    fs::remove_all(dir);
    return 0;
}
