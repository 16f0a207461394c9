// What the user can do with a result tab beyond its rows' buttons: the filter line (Ctrl+F, words, -words,
// typing pauses, Esc), the sort orders, the hit counts in the tab's tool tip, and the rows' context menu
// (the three hand-offs, copying the title and every link of the tab as shown).

#include "MainFormTestSupport.h"

#include "Automation.h"
#include "HitView.h"
#include "NyxQarnCustomButton.h"
#include "ResultList.h"
#include "ResultTab.h"
#include "UrlEncode.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QtTest/qtestspontaneevent.h>

using namespace qarn;
using namespace qarn::test;

namespace {

// The hits of most cases here: titles in Latin and Chinese, one with sizes that cannot be read.
std::vector<std::optional<HitText>> SampleHits() {
    // Other cases depend on the order and wording here: "720p" occurs in the second, third and
    // fourth hits, the fourth has no readable size in its text or its link, and the last has its
    // subtitle's words nowhere in its title. Changing a hit means checking the filter, sort and
    // menu expectations.
    return {
        HitText{u"Big Buck Bunny 2008 1080p", u"Big.Buck.Bunny.2008.1080p.mkv", u"700 MB",
                Ed2kLink(u"bunny.mkv")},
        HitText{u"Sintel 2010 720p", u"Sintel.2010.720p.mkv", u"1.2 GB", Ed2kLink(u"sintel.mkv")},
        HitText{u"电影 Tears of Steel", u"电影 Tears of Steel 720P 中字", u"15 KB", Ed2kLink(u"tears.mkv")},
        HitText{u"Elephants Dream", u"Elephants.Dream.720p.枪版.avi", u"?", u"ed2k://|file|dream.avi|x|h|/"},
        HitText{u"ÉCOLE", u"ÉCOLE 😀 Straße", u"700 MB", Ed2kLink(u"ecole.mkv")},
        HitText{u"only-in-short", u"x", u"3 MB", Ed2kLink(u"x.mkv")},
    };
}

// The subtitles are unique among the sample hits, so a list of them identifies both which hits are
// present and their order.
QStringList Subtitles(const std::vector<SearchHit>& hits) {
    QStringList out;
    for (const SearchHit& hit : hits)
        out << QString::fromStdU16String(hit->SubTitle);
    return out;
}

// Builds hits directly, without a reply or a window. Each entry must hold a value, as it is
// dereferenced unchecked; absent hits are tested through Deliver instead.
std::vector<SearchHit> MakeHits(const std::vector<std::optional<HitText>>& texts) {
    std::vector<SearchHit> hits;
    for (const auto& t : texts) {
        auto hit = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        hit->SubTitle = t->subTitle;
        hit->Title = t->title;
        hit->Size = t->size;
        hit->ED2K = t->ed2k;
        hits.push_back(hit);
    }
    return hits;
}

// What the download hand-off got: the first argument of each AddTask.
class LinkRecorder final : public IAutomationObject {
public:
    // The list is shared with the test, because the recorder belongs to whoever asked the factory
    // for it and may be gone when the test reads the links.
    explicit LinkRecorder(std::shared_ptr<QStringList> links) : links_(std::move(links)) {}
    void Invoke(const std::u16string& name, std::span<OleArg> args) override {
        // Calls with other names are accepted and ignored. The argument only points to its text,
        // so the text is copied into the list during the call.
        if (name == u"AddTask")
            *links_ << QString::fromStdU16String(*std::get<OleTextRef>(args[0]).text);
    }

private:
    std::shared_ptr<QStringList> links_;
};

} // namespace

// One window and one fake service serve all cases; init() brings them back to a known state before
// each. The first group of cases calls the query, filter, size and sort code directly on hits from
// MakeHits. The later ones use Deliver to make a result tab and then drive it by keys, a context
// menu event or triggered menu items, and look at the list, the row labels, the clipboard and the
// recorders.
class ResultViewTest final : public QObject {
    Q_OBJECT

private:
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;
    UrlRecorder browser_;

    TMainForm& Form() { return window_->form; }
    QTabWidget* Pages() { return Form().MainPageControl; }
    TResultTab* CurrentTab() { return Form().ResultTabAt(Pages()->currentIndex()); }

    // A result tab for a reply with `hits`, made as a search reply makes it.
    TResultTab* Deliver(const std::vector<std::optional<HitText>>& hits,
                        const std::u16string& caption = u"view") {
        // Puts the window in the busy state a running search would have, then hands it a reply
        // built here, so no request goes to the service.
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Form().HandleSearchResult(SearchReplyBody(caption, hits));
        // Runs the event loop briefly so that work queued by the new tab gets done. The tab made
        // for the reply is then the current one.
        QTest::qWait(30);
        return CurrentTab();
    }

    // Reads the hits the list holds after filtering and sorting, while VisibleSubtitles reads the
    // labels of the row widgets. The rows may follow the list a little later, so cases compare the
    // former at once and mostly wait with QTRY for the latter.
    QStringList ShownSubtitles(TResultTab* tab) { return Subtitles(tab->List()->ShownHits()); }
    QStringList VisibleSubtitles(TResultTab* tab) {
        QStringList out;
        for (TResultRow* row : tab->List()->VisibleRows())
            out << row->SubTitleLabel->text();
        return out;
    }
    // QTabWidget keeps tool tips by index, not by page, so the tab's present index is looked up
    // each time.
    QString TabHint(TResultTab* tab) { return Pages()->tabToolTip(Pages()->indexOf(tab)); }

    // The texts of a menu's items, separators as "-", submenus as "name>".
    static QStringList MenuTexts(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->menu() ? a->text() + ">" : a->text());
        return out;
    }
    // Searches submenus as well, which is how the sort items are found. The text is the bare item
    // text, without the ">" that MenuTexts adds; the result is null when no item has it.
    static QAction* Item(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions()) {
            if (a->text() == text)
                return a;
            if (a->menu())
                if (QAction* inner = Item(a->menu(), text))
                    return inner;
        }
        return nullptr;
    }

private slots:
    void initTestCase() {
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
    }

    void init() {
        // Closes result tabs from the end, by the signal a click on the close button sends, until
        // the two fixed tabs are left. The loop ends only because the handler removes the tab
        // before the emit returns.
        while (Pages()->count() > 2)
            emit Pages()->tabCloseRequested(Pages()->count() - 1);
        // Objects given to deleteLater would otherwise stay until control is back in the event
        // loop, and the next case could still find them among the form's children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        boxes_.Clear();
        browser_.Clear();
        // rowMenuItems registers a recorder under this id; it must not stay in place for the cases
        // that follow.
        Form().AutomationHost().Unregister(kThunderProgId);
        // rowMenuItems expects an empty clipboard after items that copy nothing, so nothing may be
        // left from an earlier case.
        QGuiApplication::clipboard()->clear();
        // Shortcuts act in the active window; a closed box may leave none active on the test platform.
        Form().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Form()));
    }

    // --- the pieces without widgets ---

    void parseQuery_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("include");
        QTest::addColumn<QStringList>("exclude");
        QTest::newRow("empty") << QString() << QStringList{} << QStringList{};
        QTest::newRow("two words, folded")
            << QStringLiteral("  Movie\t720P ") << QStringList{"movie", "720p"} << QStringList{};
        QTest::newRow("exclusion") << QStringLiteral("电影 -枪版") << QStringList{"电影"}
                                   << QStringList{"枪版"};
        QTest::newRow("lone minus is no word")
            << QStringLiteral("a - -") << QStringList{"a"} << QStringList{};
        // Both spellings fold to the same word, and the second is dropped. This holds for included
        // and excluded words separately.
        QTest::newRow("same word twice")
            << QStringLiteral("A a -B -b") << QStringList{"a"} << QStringList{"b"};
        QTest::newRow("ideographic space")
            << QStringLiteral("甲\u3000乙") << QStringList{"甲", "乙"} << QStringList{};
        // Only the first minus is the exclusion sign; the second belongs to the word, so "--x"
        // excludes "-x".
        QTest::newRow("double minus") << QStringLiteral("--x") << QStringList{} << QStringList{"-x"};
        // Folding turns every capital sigma into σ, also at the end of the word, where ordinary
        // lower-case spelling would have ς.
        QTest::newRow("non-Latin case")
            << QStringLiteral("ÄBC ΣΊΣΥΦΟΣ") << QStringList{"äbc", "σίσυφοσ"} << QStringList{};
    }
    void parseQuery() {
        QFETCH(QString, text);
        QFETCH(QStringList, include);
        QFETCH(QStringList, exclude);
        const THitQuery q = THitQuery::Parse(text);
        QCOMPARE(QStringList(q.include.begin(), q.include.end()), include);
        QCOMPARE(QStringList(q.exclude.begin(), q.exclude.end()), exclude);
        // A query with exclusions alone is not empty: it still removes hits.
        QCOMPARE(q.Empty(), include.isEmpty() && exclude.isEmpty());
    }

    void filterHits_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("shown");
        const QStringList all = Subtitles(MakeHits(SampleHits()));
        QTest::newRow("no filter") << QString() << all;
        QTest::newRow("one word, any case")
            << QStringLiteral("720p")
            << QStringList{"Sintel 2010 720p", "电影 Tears of Steel", "Elephants Dream"};
        QTest::newRow("word and exclusion")
            << QStringLiteral("720P -枪版") << QStringList{"Sintel 2010 720p", "电影 Tears of Steel"};
        // Words are joined by "and": "bunny" and "1080p" both occur in the first hit, while the
        // next row's two words occur only in different hits.
        QTest::newRow("all words must occur")
            << QStringLiteral("bunny 1080P") << QStringList{"Big Buck Bunny 2008 1080p"};
        QTest::newRow("no hit has both") << QStringLiteral("bunny sintel") << QStringList{};
        // With nothing to include, every hit passes except the three that contain "720p", which
        // leaves the first, fifth and sixth.
        QTest::newRow("exclusion only")
            << QStringLiteral("-720p") << QStringList{"Big Buck Bunny 2008 1080p", "ÉCOLE", "only-in-short"};
        QTest::newRow("folded accent") << QStringLiteral("école") << QStringList{"ÉCOLE"};
        QTest::newRow("outside the basic plane") << QStringLiteral("😀") << QStringList{"ÉCOLE"};
        QTest::newRow("Chinese") << QStringLiteral("中字") << QStringList{"电影 Tears of Steel"};
        QTest::newRow("short title counts too")
            << QStringLiteral("only-in-short") << QStringList{"only-in-short"};
        // The subtitle "Elephants Dream" has no full stop, so this match comes from the title
        // "Elephants.Dream.720p", which shows that the long title is searched too.
        QTest::newRow("punctuation is part of a word")
            << QStringLiteral("dream.") << QStringList{"Elephants Dream"};
        // The first hit's title ends in "mkv" and the second's subtitle begins with "Sintel". If
        // the hits' texts were joined without a boundary, this word would be found.
        QTest::newRow("no word spans two hits") << QStringLiteral("mkvsintel") << QStringList{};
    }
    void filterHits() {
        QFETCH(QString, filter);
        QFETCH(QStringList, shown);
        const std::vector<SearchHit> hits = MakeHits(SampleHits());
        const THitText text(hits);
        HitPositions order(hits.size());
        // Filter works on positions, not on hits. This starts with 0 to 5, the order in which the
        // hits came.
        std::iota(order.begin(), order.end(), 0U);
        QStringList got;
        for (const std::uint32_t i : text.Filter(order, THitQuery::Parse(filter)))
            got << QString::fromStdU16String(hits[i]->SubTitle);
        QCOMPARE(got, shown);
        // The filter keeps the order it is given.
        HitPositions reversed(order.rbegin(), order.rend());
        QStringList back;
        // The positions come back in reverse, and prepending turns them round again, so the same
        // expected list serves both directions.
        for (const std::uint32_t i : text.Filter(reversed, THitQuery::Parse(filter)))
            back.prepend(QString::fromStdU16String(hits[i]->SubTitle));
        QCOMPARE(back, shown);
    }

    void sizeInBytes_data() {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("link");
        QTest::addColumn<qint64>("bytes"); // -1: cannot be read
        // The good link has 12345 in its size field and the bad one has no number there. A row
        // with the bad link can therefore get its size only from the text, and 12345 shows that
        // the link was used.
        const QString good = QStringLiteral("ed2k://|file|a.avi|12345|0123456789ABCDEF0123456789ABCDEF|/");
        const QString bad = QStringLiteral("ed2k://|file|a.avi|many|0123|/");
        QTest::newRow("MB") << "700 MB" << bad << qint64(700) * 1024 * 1024;
        // The units are powers of 1024: 1.5 GB is 1.5 × 1024 = 1536 MB.
        QTest::newRow("GB with fraction") << "1.5 GB" << bad << qint64(1536) * 1024 * 1024;
        QTest::newRow("KB, no space") << "15KB" << bad << qint64(15) * 1024;
        QTest::newRow("bytes") << "512 B" << bad << qint64(512);
        QTest::newRow("bare number") << "512" << bad << qint64(512);
        QTest::newRow("lower-case TB") << "2 tb" << bad << qint64(2) * 1024 * 1024 * 1024 * 1024;
        QTest::newRow("text unreadable, link read") << "abc" << good << qint64(12345);
        // The text is not read as far as it makes sense: "1.2.3" is rejected whole, rather than
        // taken as 1.2, and the link decides.
        QTest::newRow("two dots, link read") << "1.2.3 MB" << good << qint64(12345);
        QTest::newRow("neither") << "" << bad << qint64(-1);
        QTest::newRow("unknown unit, no link") << "3 parsecs" << QString() << qint64(-1);
    }
    void sizeInBytes() {
        QFETCH(QString, size);
        QFETCH(QString, link);
        QFETCH(qint64, bytes);
        TNyxQarnDesktopSearchResultInfo hit;
        hit.Size = size.toStdU16String();
        hit.ED2K = link.toStdU16String();
        const auto got = SizeInBytes(hit);
        // An unreadable size is an empty optional, shown as -1 so that it fits the table's number
        // column. Zero would look like a real size.
        QCOMPARE(got ? qint64(*got) : qint64(-1), bytes);
    }

    void sortOrders_data() {
        QTest::addColumn<int>("sort");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("service") << int(TResultSort::ServiceOrder) << QStringList{"A", "B", "C", "D", "E"};
        // A and E are the same size: they keep the service's order; C's size cannot be read: last.
        QTest::newRow("size, largest first")
            << int(TResultSort::SizeDescending) << QStringList{"B", "A", "E", "D", "C"};
        // The unreadable size is last here too; it does not count as the smallest.
        QTest::newRow("size, smallest first")
            << int(TResultSort::SizeAscending) << QStringList{"D", "A", "E", "B", "C"};
        // By title: case does not count, numbers by their value.
        QTest::newRow("title") << int(TResultSort::Title) << QStringList{"C", "D", "E", "B", "A"};
    }
    void sortOrders() {
        QFETCH(int, sort);
        QFETCH(QStringList, order);
        // The titles tell value order from letter order: by value they run Part 1, part 2, Part
        // 10, while by letters "Part 10" would come before "part 2". Hit C has no readable size in
        // its text and no link to take one from.
        const auto hits = MakeHits({
            HitText{u"A", u"Part 10", u"700 MB", Ed2kLink(u"a")},
            HitText{u"B", u"part 2", u"1.2 GB", Ed2kLink(u"b")},
            HitText{u"C", u"Alpha", u"?", u"not a link"},
            HitText{u"D", u"beta", u"15 KB", Ed2kLink(u"d")},
            HitText{u"E", u"Part 1", u"700 MB", Ed2kLink(u"e")},
        });
        QStringList got;
        for (const std::uint32_t i : SortedPositions(hits, TResultSort(sort)))
            got << QString::fromStdU16String(hits[i]->SubTitle);
        QCOMPARE(got, order);
    }

    // --- the filter line on a tab ---

    // Hidden until Ctrl+F; then it follows typing once the keys pause; Esc closes it and shows every row.
    void filterLine() {
        TResultTab* tab = Deliver(SampleHits());
        QVERIFY(tab);
        // Kept to check that closing the filter line gives the list exactly its former place back.
        const QRect listBefore = tab->List()->geometry();
        QVERIFY(!tab->FilterOpen());
        QVERIFY(tab->FilterEdit()->isHidden() || !tab->FilterEdit()->isVisible());
        QCOMPARE(listBefore, tab->rect()); // the list fills the tab, as without the filter
        QCOMPARE(TabHint(tab), QStringLiteral("共 6 个结果"));

        // The key goes to the window, not to the list or the tab, so this also checks that the
        // shortcut reaches the current tab.
        QTest::keyClick(&Form(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(tab->FilterOpen());
        QTRY_VERIFY(tab->FilterEdit()->isVisible());
        QCOMPARE(Form().focusWidget(), static_cast<QWidget*>(tab->FilterEdit()));
        // The opened line takes room above the list. The move comes with the layout, possibly
        // after the key press returned, so it is waited for.
        QTRY_VERIFY(tab->List()->geometry().top() > 0);

        int applied = 0;
        // Counts how often the list changes what it shows, which tells one application after the
        // pause from one for each key.
        const auto c = connect(tab->List(), &TResultList::shownChanged, this, [&] { ++applied; });
        QTest::keyClicks(tab->FilterEdit(), QStringLiteral("720P -avi"));
        // Typed in one go: nothing applied yet, then once.
        QCOMPARE(applied, 0);
        QCOMPARE(tab->List()->ShownCount(), std::size_t{6});
        QTRY_COMPARE(applied, 1);
        // Twice the typing delay is long enough for a second application to show up, if one were
        // still pending.
        QTest::qWait(2 * TResultTab::kFilterDelayMs);
        QCOMPARE(applied, 1);
        disconnect(c);
        // Three hits contain "720p"; "-avi" then removes Elephants Dream, whose title ends in
        // ".avi".
        QCOMPARE(ShownSubtitles(tab), (QStringList{"Sintel 2010 720p", "电影 Tears of Steel"}));
        QTRY_COMPARE(VisibleSubtitles(tab), (QStringList{"Sintel 2010 720p", "电影 Tears of Steel"}));
        QCOMPARE(TabHint(tab), QStringLiteral("共 6 个结果，筛选后显示 2 个"));
        // The row buttons act on the hits they now show.
        QCOMPARE(tab->List()->VisibleRows()[1]->CopyButton->ED2KInfo->ED2K, Ed2kLink(u"tears.mkv"));

        // Ctrl+F again: the text is selected for a new filter.
        tab->List()->setFocus();
        QTest::keyClick(&Form(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(Form().focusWidget(), static_cast<QWidget*>(tab->FilterEdit()));
        QCOMPARE(tab->FilterEdit()->selectedText(), QStringLiteral("720P -avi"));

        QTest::keyClick(tab->FilterEdit(), Qt::Key_Escape);
        QVERIFY(!tab->FilterOpen());
        QCOMPARE(tab->FilterEdit()->text(), QString());
        QCOMPARE(tab->List()->ShownCount(), std::size_t{6});
        QTRY_COMPARE(tab->List()->geometry(), listBefore);
        // The filter text was cleared by Esc as well, so the rows are compared with the full
        // sample in its original order.
        QTRY_COMPARE(VisibleSubtitles(tab), Subtitles(MakeHits(SampleHits())));
        QCOMPARE(TabHint(tab), QStringLiteral("共 6 个结果"));
        QVERIFY(boxes_.Seen().empty());
    }

    // Enter applies at once; a filter that lets nothing through shows no rows.
    void filterEnterAndNothingLeft() {
        TResultTab* tab = Deliver(SampleHits());
        QTest::keyClick(&Form(), Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(tab->FilterEdit(), QStringLiteral("nothing-like-this"));
        QTest::keyClick(tab->FilterEdit(), Qt::Key_Return);
        // Checked without waiting: Enter must apply the filter before the key press returns, not
        // after the typing delay.
        QCOMPARE(tab->List()->ShownCount(), std::size_t{0});
        QTRY_COMPARE(VisibleSubtitles(tab), QStringList{});
        QVERIFY(tab->CountHint().endsWith(QStringLiteral("筛选后显示 0 个")));
        QVERIFY(boxes_.Seen().empty()); // no search, no notice
    }

    // Each tab has its own filter; Ctrl+F on a fixed tab or while busy does nothing.
    void filterPerTab() {
        TResultTab* first = Deliver(SampleHits(), u"first");
        QTest::keyClick(&Form(), Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(first->FilterEdit(), QStringLiteral("sintel"));
        QTest::keyClick(first->FilterEdit(), Qt::Key_Return);
        TResultTab* second = Deliver(SampleHits(), u"second");
        QVERIFY(second != first);
        // The second tab is made while the first has an open filter, and it starts closed and with
        // all six hits.
        QVERIFY(!second->FilterOpen());
        QCOMPARE(second->List()->ShownCount(), std::size_t{6});
        QTRY_COMPARE(VisibleSubtitles(second).size(), 6);
        Pages()->setCurrentWidget(first);
        // Coming back to the first tab finds its filter still open and in force, so the state
        // belongs to the tab and not to the window.
        QTRY_COMPARE(VisibleSubtitles(first), QStringList{"Sintel 2010 720p"});
        QVERIFY(first->FilterOpen());

        // Tab 0 is one of the fixed tabs. The focus is put in the keyword field first, so that a
        // filter line wrongly taking it would be noticed.
        Pages()->setCurrentIndex(0);
        Form().Search_Keywords_Edit->setFocus();
        QTest::keyClick(&Form(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(Form().focusWidget(), static_cast<QWidget*>(Form().Search_Keywords_Edit));

        Pages()->setCurrentWidget(second);
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        QTest::keyClick(&Form(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(!second->FilterOpen());
        // The window is shared by all cases, so the busy state must not be left on for the next
        // one.
        Form().EndBusy();
    }

    // The tab's tool tip counts its hits (absent hits are none).
    void countHint_data() {
        QTest::addColumn<int>("hits");
        QTest::addColumn<int>("nulls");
        QTest::addColumn<QString>("hint");
        QTest::newRow("one") << 1 << 0 << QStringLiteral("共 1 个结果");
        // The reply has five entries, two of them absent, and the hint counts the three real ones.
        QTest::newRow("several with absent ones") << 3 << 2 << QStringLiteral("共 3 个结果");
        QTest::newRow("many") << 1500 << 0 << QStringLiteral("共 1500 个结果");
    }
    void countHint() {
        QFETCH(int, hits);
        QFETCH(int, nulls);
        QFETCH(QString, hint);
        std::vector<std::optional<HitText>> texts;
        // The absent hits go first, so a count that stopped at the first of them would give 0.
        for (int i = 0; i < nulls; ++i)
            texts.push_back(std::nullopt);
        for (int i = 0; i < hits; ++i)
            texts.push_back(HitText{u"s", u"t", u"1 MB", Ed2kLink(u"f")});
        TResultTab* tab = Deliver(texts);
        QCOMPARE(TabHint(tab), hint);
        QCOMPARE(tab->CountHint(), hint);
    }

    // --- the rows' context menu ---

    // A right click on a row (its label or one of its buttons) opens the menu for that row's hit; below the
    // rows the menu has no row items.
    void rightClickOpensTheRowMenu_data() {
        QTest::addColumn<int>("target"); // 0 subtitle label, 1 copy button, 2 below the rows
        QTest::addColumn<QStringList>("enabled");
        const QStringList all{"迅雷下载", "迅雷云播", "复制链接", "复制标题", "复制本页全部链接", "排序"};
        QTest::newRow("label") << 0 << all;
        QTest::newRow("button") << 1 << all;
        // Copying all links and sorting concern the whole tab, so they stay enabled without a row;
        // the four items for a single hit are disabled but still listed.
        QTest::newRow("below the rows") << 2 << QStringList{"复制本页全部链接", "排序"};
    }
    void rightClickOpensTheRowMenu() {
        QFETCH(int, target);
        QFETCH(QStringList, enabled);
        TResultTab* tab = Deliver(SampleHits());
        // The rows are made after the reply was handled, so the case waits for all six before it
        // takes the second one.
        QTRY_COMPARE(tab->List()->VisibleRows().size(), std::size_t{6});
        TResultRow* row = tab->List()->VisibleRows()[1];
        QWidget* widget = target == 0   ? static_cast<QWidget*>(row->SubTitleLabel)
                          : target == 1 ? static_cast<QWidget*>(row->CopyButton)
                                        : Form().findChild<TResultRowLayer*>();
        // The point is relative to the chosen widget. Five pixels above the layer's lower edge is
        // below the last of the six rows.
        const QPoint at = target == 2 ? QPoint(300, widget->height() - 5) : QPoint(5, 5);

        QStringList texts;
        QStringList on;
        // The open menu holds up sendEvent below, so it is examined and closed from a timer that
        // fires in the menu's own event loop. If no menu came up, both lists stay empty and the
        // comparisons fail.
        QTimer::singleShot(100, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            texts = MenuTexts(menu);
            for (QAction* a : menu->actions())
                if (!a->isSeparator() && a->isEnabled())
                    on << a->text();
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
        QSpontaneKeyEvent::setSpontaneous(&event);
        QCoreApplication::sendEvent(widget, &event);
        QCOMPARE(texts, (QStringList{"迅雷下载", "迅雷云播", "复制链接", "复制标题", "复制本页全部链接", "-",
                                     "排序>"}));
        QCOMPARE(on, enabled);
    }

    // Each item of a row's menu, on the row's own hit.
    void rowMenuItems_data() {
        QTest::addColumn<QString>("item");
        QTest::newRow("download") << QStringLiteral("迅雷下载");
        QTest::newRow("cloud play") << QStringLiteral("迅雷云播");
        QTest::newRow("copy link") << QStringLiteral("复制链接");
        QTest::newRow("copy title") << QStringLiteral("复制标题");
    }
    void rowMenuItems() {
        QFETCH(QString, item);
        auto downloads = std::make_shared<QStringList>();
        // The factory makes a new recorder for each request, and all of them write to the one list
        // that the test keeps.
        Form().AutomationHost().Register(kThunderProgId,
                                         [downloads] { return std::make_unique<LinkRecorder>(downloads); });
        TResultTab* tab = Deliver(SampleHits());
        // Position 2 is the Tears of Steel hit. Taking one from the middle shows that the menu
        // acts on its own hit and not on the first.
        const SearchHit hit = tab->List()->ShownHit(2);
        const QString link = QString::fromStdU16String(hit->ED2K);
        BrowserRecorder::Clear();
        // The menu is never shown; triggering an action works without that. It has no parent, so
        // the pointer here owns it.
        std::unique_ptr<QMenu> menu(tab->CreateRowMenu(hit, nullptr));
        Item(menu.get(), item)->trigger();

        QCOMPARE(*downloads, item == "迅雷下载" ? QStringList{link} : QStringList{});
        // The cloud-play address goes to the browser as UrlEncode wrote it (through xdg-open, not a QUrl).
        QVERIFY(browser_.Urls().isEmpty());
        if (item == "迅雷云播") {
            const QByteArray address =
                (QStringLiteral("http://127.0.0.1:9/home.html?playurl=") + qarn::UrlEncode(link, true))
                    .toUtf8();
            // The address passes through a separate program, so its arrival is waited for, with a
            // generous limit.
            QTRY_COMPARE_WITH_TIMEOUT(BrowserRecorder::Recorded(), address + "\n", 15000);
        } else {
            // Gives a wrongly started hand-off a moment to leave its trace before the record is
            // checked to be empty.
            QTest::qWait(100);
            QCOMPARE(BrowserRecorder::Recorded(), QByteArray());
        }
        // Three outcomes: the link, the long title rather than the subtitle, or the empty
        // clipboard that init() left.
        const QString clipboard = item == "复制链接"   ? link
                                  : item == "复制标题" ? QStringLiteral("电影 Tears of Steel 720P 中字")
                                                       : QString();
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        // Copying the link confirms it as the row's button does; nothing else shows a box.
        QCOMPARE(boxes_.Texts(kNoticeBox), item == "复制链接"
                                               ? std::vector<QString>{link + "\n\r\n\r已经成功复制到剪切板"}
                                               : std::vector<QString>{});
    }

    // 复制本页全部链接: every link of the tab as it is shown (sorted, filtered), one per line; the sort items
    // reorder the rows and show which order is in force.
    void copyAllAndSortFromTheMenu() {
        TResultTab* tab = Deliver(SampleHits());
        std::unique_ptr<QMenu> menu(tab->CreateRowMenu(tab->List()->ShownHit(0), nullptr));
        // A new tab starts in the service's order, and the menu marks that one.
        QVERIFY(Item(menu.get(), "原来的顺序")->isChecked());
        Item(menu.get(), "按大小，从大到小")->trigger();
        // By size this is 1.2 GB, then twice 700 MB in the service's order, 3 MB, 15 KB, and last
        // the hit whose size cannot be read.
        QTRY_COMPARE(VisibleSubtitles(tab),
                     (QStringList{"Sintel 2010 720p", "Big Buck Bunny 2008 1080p", "ÉCOLE", "only-in-short",
                                  "电影 Tears of Steel", "Elephants Dream"}));
        // The menu is built again because the marks are checked on a menu made after the order
        // changed.
        menu.reset(tab->CreateRowMenu(nullptr, nullptr));
        QVERIFY(Item(menu.get(), "按大小，从大到小")->isChecked());
        QVERIFY(!Item(menu.get(), "原来的顺序")->isChecked());

        // Sets the filter on the list itself, past the filter line and its typing delay, so it is
        // in force for the next step.
        tab->List()->SetFilter(QStringLiteral("-sintel"));
        // This menu was built before the filter was set, yet the item copies what is shown when it
        // is triggered: five links in size order, without Sintel's and with no newline after the
        // last.
        Item(menu.get(), "复制本页全部链接")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString::fromStdU16String(Ed2kLink(u"bunny.mkv") + u"\n" + Ed2kLink(u"ecole.mkv") + u"\n" +
                                           Ed2kLink(u"x.mkv") + u"\n" + Ed2kLink(u"tears.mkv") + u"\n" +
                                           u"ed2k://|file|dream.avi|x|h|/"));

        menu.reset(tab->CreateRowMenu(nullptr, nullptr));
        Item(menu.get(), "原来的顺序")->trigger();
        // Changing the order leaves the filter in place: the hits are back in the service's order,
        // and Sintel is still missing.
        QCOMPARE(ShownSubtitles(tab), (QStringList{"Big Buck Bunny 2008 1080p", "电影 Tears of Steel",
                                                   "Elephants Dream", "ÉCOLE", "only-in-short"}));
        tab->List()->SetFilter(QStringLiteral("nothing-like-this"));
        menu.reset(tab->CreateRowMenu(nullptr, nullptr));
        // With no row shown there is no link to copy, so the item is disabled in a menu built now.
        QVERIFY(!Item(menu.get(), "复制本页全部链接")->isEnabled());
        QVERIFY(boxes_.Seen().empty());
    }

    // Destroys the window while the fake service and the recorders still exist. Left to the
    // members' destructors, boxes_ and browser_ would go first, since they are declared after it.
    void cleanupTestCase() { window_.reset(); }
};

int main(int argc, char** argv) {
    return RunGuiTest<ResultViewTest>(argc, argv);
}

#include "test_result_view.moc"
