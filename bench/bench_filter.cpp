// How fast the filter line of a result tab follows typing at 100,000 hits (offscreen), and what the sort
// orders cost. For each filter text, against a baseline measured in the same run:
//   - baseline: the obvious filter, every hit's title and short title searched with
//     QStringView::contains(word, Qt::CaseInsensitive) for every word;
//   - THitText::Filter, the filter the list uses (its folded text made once, before; that cost is shown
//     on its own line);
//   - TResultList::SetFilter on a shown list of the same hits: filter, scroll bar and the rows on screen
//     bound again (what a pause in typing costs the user).
// Medians of the runs. The target: filtering 100,000 rows well under 50 ms.
// Run by hand: build/bin/qarn-bench-filter [runs]   (QARN_BENCH_HITS=N: another size)

#include "HitView.h"
#include "QarnApplication.h"
#include "ResultList.h"
#include "TextConv.h"

#include <QCoreApplication>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

using namespace qarn;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F> double MedianMs(int runs, F&& f) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        times.push_back(Ms(Clock::now() - t0));
    }
    return Median(times);
}

// Hits shaped like the service's (as in the result tab benchmark).
std::vector<SearchHit> MakeHits(int count) {
    std::vector<SearchHit> hits;
    hits.reserve(count);
    for (int i = 0; i < count; ++i) {
        auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        const std::u16string n = Utf8ToUtf16(std::to_string(i));
        hit->ID = n;
        hit->SubTitle = u"[中字] Some Movie Title " + n + u" 1080p";
        hit->Title = u"Some.Movie.Title." + n + u".2012.1080p.BluRay.x264-GROUP 中英双字";
        hit->Size = Utf8ToUtf16(std::to_string(100 + i % 4000)) + u".5 MB";
        hit->EXT = u"mkv";
        hit->ED2K = u"ed2k://|file|Some.Movie.Title." + n + u".mkv|" +
                    Utf8ToUtf16(std::to_string(734003200 + i)) + u"|0123456789ABCDEF0123456789ABCDEF|/";
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The obvious filter: each word looked for in each hit, case ignored while comparing.
std::size_t NaiveFilter(const std::vector<SearchHit>& hits, const THitQuery& q) {
    std::size_t shown = 0;
    for (const SearchHit& hit : hits) {
        const QStringView title(hit->Title.data(), static_cast<qsizetype>(hit->Title.size()));
        const QStringView sub(hit->SubTitle.data(), static_cast<qsizetype>(hit->SubTitle.size()));
        const auto has = [&](const QString& w) {
            return title.contains(w, Qt::CaseInsensitive) || sub.contains(w, Qt::CaseInsensitive);
        };
        if (std::all_of(q.include.begin(), q.include.end(), has) &&
            std::none_of(q.exclude.begin(), q.exclude.end(), has))
            ++shown;
    }
    return shown;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QarnApplication app(argc, argv);
    ApplySkin(app);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    int count = 100000;
    if (const QByteArray n = qgetenv("QARN_BENCH_HITS"); !n.isEmpty())
        count = n.toInt();

    const std::vector<SearchHit> hits = MakeHits(count);
    HitPositions order(hits.size());
    std::iota(order.begin(), order.end(), 0U);

    std::printf("filter benchmark, %d hits, %d runs per figure, medians (offscreen)\n", count, runs);
    const double foldMs = MedianMs(runs, [&] { THitText text(hits); });
    std::printf("folded text of all hits (once per tab, when its filter line opens): %.2f ms\n\n", foldMs);

    // A window with one list, as a result tab has it.
    QWidget window;
    window.resize(1018, 634);
    auto* rows = new TResultRowLayer(&window);
    auto* list = new TResultList(&window, rows);
    list->setGeometry(window.rect());
    window.show();
    QCoreApplication::processEvents();
    list->SetHits(hits);
    QCoreApplication::processEvents();

    const THitText text(hits);
    const char* filters[] = {"1080p", "title.4242", "中英 -group", "字", "movie 2012 -title.9", "zzz"};
    std::printf("%-22s %8s %12s %10s %12s %8s %9s\n", "filter", "shown", "baseline ms", "filter ms",
                "list ms", "ratio", "of 50 ms");
    for (const char* f : filters) {
        const QString filterText = QString::fromUtf8(f);
        const THitQuery q = THitQuery::Parse(filterText);
        std::size_t shown = 0;
        const double baseline = MedianMs(runs, [&] { shown = NaiveFilter(hits, q); });
        std::size_t got = 0;
        const double filtered = MedianMs(runs, [&] { got = text.Filter(order, q).size(); });
        std::vector<double> listTimes;
        for (int r = 0; r < runs; ++r) {
            list->SetFilter(QString());
            const auto t0 = Clock::now();
            list->SetFilter(filterText);
            listTimes.push_back(Ms(Clock::now() - t0));
        }
        const double listMs = Median(listTimes);
        if (got != shown || list->ShownCount() != shown) {
            std::fprintf(stderr, "%s: the filters disagree (%zu, %zu, %zu)\n", f, shown, got,
                         list->ShownCount());
            return 1;
        }
        std::printf("%-22s %8zu %12.2f %10.2f %12.2f %7.1fx %8.0f%%\n", f, shown, baseline, filtered, listMs,
                    baseline / filtered, 100.0 * listMs / 50.0);
    }

    std::printf("\n%-22s %10s\n", "sort order", "ms");
    const std::pair<const char*, TResultSort> sorts[] = {{"service order", TResultSort::ServiceOrder},
                                                         {"size, largest first", TResultSort::SizeDescending},
                                                         {"title", TResultSort::Title}};
    for (const auto& [name, sort] : sorts)
        std::printf("%-22s %10.2f\n", name,
                    MedianMs(std::max(1, runs / 3), [&] { SortedPositions(hits, sort); }));
    return 0;
}
