// How fast a search reply becomes a result tab, and what it costs, for replies of 1,000, 10,000 and
// 100,000 hits (offscreen). For each size, against a baseline measured in the same run:
//   - time from the reply reaching the busy window until the tab is built (HandleSearchResult on the real
//     window returned; the window went busy when the search started), and until it is also
//     laid out and painted (one more pass of the event loop), versus nlohmann::json::parse of the same body
//     alone (medians of 5 runs); the record reader alone is shown for the breakdown;
//   - heap growth while the tab exists versus the size of the reply text (UTF-8 bytes);
//   - the longest stretch in which a 10 ms timer could not fire while the tab was built.
// Run by hand: build/bin/qarn-bench-result-tab [runs]   (QARN_BENCH_HITS=N: that size only)

#include "MainFormUnit.h"
#include "QarnApplication.h"
#include "ResultList.h"
#include "TextConv.h"

#include "../tests/support/BoxWatcher.h"
#include "../tests/support/FakeService.h"
#include "../tests/support/UserDirs.h"

#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Bytes the program has allocated and not freed (all arenas, mmapped blocks included).
long long HeapInUse() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

// A reply shaped like the service's: mixed Chinese and Latin titles, sizes, real-looking ed2k links.
std::u16string MakeReply(int hits) {
    TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = u"bench 电影";
    reply.SearchResult.reserve(hits);
    for (int i = 0; i < hits; ++i) {
        auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        const std::u16string n = Utf8ToUtf16(std::to_string(i));
        hit->ID = n;
        hit->SubTitle = u"[中字] Some Movie Title " + n + u" 1080p";
        hit->Title = u"Some.Movie.Title." + n + u".2012.1080p.BluRay.x264-GROUP 中英双字";
        hit->Size = Utf8ToUtf16(std::to_string(100 + i % 4000)) + u".5 MB";
        hit->EXT = u"mkv";
        hit->ED2K = u"ed2k://|file|Some.Movie.Title." + n + u".2012.1080p.BluRay.x264-GROUP.mkv|" +
                    Utf8ToUtf16(std::to_string(734003200 + i)) +
                    u"|0123456789ABCDEF0123456789ABCDEF|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|/";
        reply.SearchResult.push_back(std::move(hit));
    }
    return ToJsonText(reply);
}

void CloseResultTabs(TMainForm& form) {
    // As the user closes them: each closed tab is released.
    QTabWidget* pages = form.MainPageControl;
    while (pages->count() > 2)
        emit pages->tabCloseRequested(pages->count() - 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

struct TabRun {
    double builtMs = 0;            // HandleSearchResult returned: the tab exists, active, rows bound
    double ms = 0;                 // and one pass of the event loop: laid out and painted
    long long heapGrowth = 0;      // after the paint (includes the style's pixmap cache for the new rows)
    long long builtHeapGrowth = 0; // when HandleSearchResult returned
    double longestGapMs = 0;
    std::size_t rows = 0;
};

TabRun BuildTab(TMainForm& form, const std::u16string& body) {
    TabRun run;
    // The probe's own storage is made before the heap is measured, so that it does not count as the tab's.
    std::vector<Clock::time_point> ticks;
    ticks.reserve(100000);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticks.push_back(Clock::now()); });
    ticker.start();
    const long long heapBefore = HeapInUse();

    // The window went busy when the search started, before the request went out, and has shown so while
    // the reply was on its way.
    form.BeginBusy(QStringLiteral("搜索中，请稍后！"));
    QCoreApplication::processEvents();
    const auto t0 = Clock::now();
    form.HandleSearchResult(body);
    const auto built = Clock::now();
    run.builtHeapGrowth = HeapInUse() - heapBefore;
    QCoreApplication::processEvents();
    const auto t1 = Clock::now();
    ticker.stop();

    run.builtMs = Ms(built - t0);
    run.ms = Ms(t1 - t0);
    auto previous = t0;
    for (const auto& t : ticks) {
        run.longestGapMs = std::max(run.longestGapMs, Ms(t - previous));
        previous = t;
    }
    run.longestGapMs = std::max(run.longestGapMs, Ms(t1 - previous));
    run.heapGrowth = HeapInUse() - heapBefore;
    if (auto* list = TMainForm::ResultListOf(form.MainPageControl->currentWidget()))
        run.rows = list->Hits().size();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    // The window reads its search history from the XDG data place: a private one, not the user's.
    const test::PrivateUserDirs userDirs;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (getuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QarnApplication app(argc, argv);
    ApplySkin(app);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // Answers any modal box (none is expected; counted so that the figures can be trusted).
    test::BoxWatcher boxes;

    test::FakeService service;
    service.SetDefaultReplies();
    TMainForm form(test::SettingsFor(service.HostPort()));
    form.resize(1040, 600);
    form.show();
    QElapsedTimer wait;
    wait.start();
    while ((form.Processing() || form.HotwordLabels().empty()) && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (form.Processing()) {
        std::fprintf(stderr, "the window did not finish starting\n");
        return 1;
    }

    std::printf("result tab benchmark, %d runs per figure, medians (offscreen)\n", runs);
    std::vector<int> sizes = {1000, 10000, 100000};
    bool firstTab = true; // the window's first result tab also makes its row widgets
    if (const QByteArray only = qgetenv("QARN_BENCH_HITS"); !only.isEmpty())
        sizes = {only.toInt()};
    for (const int hits : sizes) {
        const std::u16string body = MakeReply(hits);
        const std::string utf8 = Utf16ToUtf8(body);

        std::vector<double> parseMs;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = Clock::now();
            nlohmann::json doc = nlohmann::json::parse(utf8);
            const auto t1 = Clock::now();
            parseMs.push_back(Ms(t1 - t0));
            if (!doc.is_object())
                return 1;
        }

        // The record reader alone (same body, UTF-16 as the window gets it), for the breakdown.
        std::vector<double> readerMs;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = Clock::now();
            auto reply = FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(body));
            const auto t1 = Clock::now();
            readerMs.push_back(Ms(t1 - t0));
            if (!reply || reply->SearchResult.size() != static_cast<std::size_t>(hits))
                return 1;
        }

        std::vector<double> builtMs, tabMs, heap, builtHeap, gaps;
        std::size_t rows = 0;
        for (int r = 0; r < runs; ++r) {
            const TabRun run = BuildTab(form, body);
            builtMs.push_back(run.builtMs);
            tabMs.push_back(run.ms);
            heap.push_back(static_cast<double>(run.heapGrowth));
            builtHeap.push_back(static_cast<double>(run.builtHeapGrowth));
            gaps.push_back(run.longestGapMs);
            rows = run.rows;
            CloseResultTabs(form);
        }

        const double bytes = static_cast<double>(utf8.size());
        std::printf("\n%d hits: reply %.2f MB (UTF-8), rows in the list %zu\n", hits, bytes / 1e6, rows);
        std::printf("  nlohmann::json::parse  median %.1f ms\n", Median(parseMs));
        std::printf("  record reader alone    median %.1f ms\n", Median(readerMs));
        std::printf("  tab built              median %.1f ms (max %.1f)\n", Median(builtMs),
                    *std::max_element(builtMs.begin(), builtMs.end()));
        if (firstTab)
            std::printf("  first tab of the window (makes the row widgets) %.1f ms built, %.1f ms painted\n",
                        builtMs.front(), tabMs.front());
        firstTab = false;
        std::printf("  tab built and painted  median %.1f ms (max %.1f)\n", Median(tabMs),
                    *std::max_element(tabMs.begin(), tabMs.end()));
        std::printf("  heap growth            median %.2f MB when built, %.2f MB after the paint\n",
                    Median(builtHeap) / 1e6, Median(heap) / 1e6);
        std::printf("  longest event-loop gap median %.1f ms (max %.1f ms; limit 100 ms)\n", Median(gaps),
                    *std::max_element(gaps.begin(), gaps.end()));
        std::printf("  tab built / parse: %.2fx\n", Median(builtMs) / Median(parseMs));
        std::printf("  tab built and painted / parse: %.2fx\n", Median(tabMs) / Median(parseMs));
        std::printf("  heap growth when built / reply size: %.2fx\n", Median(builtHeap) / bytes);
        std::printf("  heap growth after the paint / reply size: %.2fx\n", Median(heap) / bytes);
    }
    for (const test::SeenBox& box : boxes.Seen())
        std::fprintf(stderr, "unexpected box: %s\n", qPrintable(box.text));
    std::printf("\nunexpected boxes: %zu\n", boxes.Seen().size());
    return boxes.Seen().empty() ? 0 : 1;
}
