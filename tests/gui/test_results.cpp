// Result tabs: what a reply becomes on screen (order, captions, row layout, absent hits, no-hit notice,
// unreadable bodies), wheel scrolling and the scroll bar, closing tabs, and a very large reply.

#include "MainFormTestSupport.h"

#include "NyxQarnCustomButton.h"
#include "ResultList.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

using namespace qarn;
using namespace qarn::test;

namespace {

// One wheel step of `delta` (120 per notch, positive away from the user) as the platform delivers it: a
// spontaneous event to the widget under the pointer, which goes up the parent chain until someone accepts
// it. (A non-spontaneous wheel event is not propagated by Qt.)
void Wheel(QWidget* target, int delta) {
    const QPointF pos = QRectF(target->rect()).center();
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QCoreApplication::instance()->notify(target, &event);
}

} // namespace

class ResultsTest final : public QObject {
    Q_OBJECT

private:
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;

    TMainForm& Form() { return window_->form; }
    QTabWidget* Pages() { return Form().MainPageControl; }

    // Handles a reply as the dispatcher would after StartSearch: busy first.
    void Deliver(const std::u16string& body) {
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Form().HandleSearchResult(body);
        // Let the shown page control lay out the new tab, as the event loop would before the next paint.
        QTest::qWait(50);
    }

    TResultList* CurrentList() { return TMainForm::ResultListOf(Pages()->currentWidget()); }

    void CloseResultTabs() {
        while (Pages()->count() > 2)
            emit Pages()->tabCloseRequested(Pages()->count() - 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase() {
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
        QCOMPARE(Pages()->count(), 2);
    }

    void init() {
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        CloseResultTabs();
        boxes_.Clear();
        boxes_.SetOnOpen({});
        service_.SetSearchReplier({});
    }

    // A typed search whose reply carries A, B, C: one new tab, last and active, captioned with the reply's
    // SearchString; rows top to bottom in reply order with the fixed layout.
    void replyBecomesTab() {
        service_.SetSearchReplier([](const std::u16string&) {
            return SearchReplyBody(u"reply caption",
                                   {HitText{u"Alpha 字幕", u"Title A", u"700 MB", Ed2kLink(u"a.avi")},
                                    HitText{u"", u"Title B only", u"1.2 GB", Ed2kLink(u"b.avi")},
                                    HitText{u"Gamma", u"Title C", u"15 KB", Ed2kLink(u"c d.avi")}});
        });
        Form().Search_Keywords_Edit->setText(QStringLiteral("typed words"));
        QTest::keyClick(Form().Search_Keywords_Edit, Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        QTest::qWait(50);

        QVERIFY(boxes_.Seen().empty());
        QCOMPARE(Pages()->count(), 3);
        QCOMPARE(Pages()->currentIndex(), 2);
        QCOMPARE(Pages()->tabText(2), QStringLiteral("reply caption"));
        QVERIFY(Pages()->isVisible());
        TResultList* list = CurrentList();
        QVERIFY(list);
        QCOMPARE(list->parentWidget(), Pages()->currentWidget());

        const auto rows = list->VisibleRows();
        QCOMPARE(rows.size(), std::size_t{3});
        const QStringList subtitles{QStringLiteral("Alpha 字幕"), QString(), QStringLiteral("Gamma")};
        const QStringList titles{QStringLiteral("Title A"), QStringLiteral("Title B only"),
                                 QStringLiteral("Title C")};
        const QStringList sizes{QStringLiteral("700 MB"), QStringLiteral("1.2 GB"), QStringLiteral("15 KB")};
        const QStringList links{QString::fromStdU16String(Ed2kLink(u"a.avi")),
                                QString::fromStdU16String(Ed2kLink(u"b.avi")),
                                QString::fromStdU16String(Ed2kLink(u"c d.avi"))};
        for (int i = 0; i < 3; ++i) {
            TResultRow* row = rows[i];
            QCOMPARE(row->geometry(), QRect(0, 36 * i, list->viewport()->width(), 36));
            QCOMPARE(row->SubTitleLabel->text(), subtitles[i]);
            QCOMPARE(row->SubTitleLabel->toolTip(), titles[i]);
            QCOMPARE(row->SubTitleLabel->pos(), QPoint(20, 10));
            QCOMPARE(row->SizeLabel->text(), sizes[i]);
            QCOMPARE(row->SizeLabel->pos(), QPoint(610, 10));
            QCOMPARE(row->SubTitleLabel->font().pointSize(), 10);
            QCOMPARE(row->SizeLabel->font().pointSize(), 11);
            QCOMPARE(row->SubTitleLabel->palette().color(QPalette::WindowText), QColor(Qt::yellow));
            QCOMPARE(row->SizeLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
            // And drawn so: the palette alone can say yellow while the style paints the skin's grey.
            const auto pixels = [](QWidget* label, auto match) {
                const QImage image = label->grab().toImage();
                int n = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        n += match(QColor(image.pixel(x, y))) ? 1 : 0;
                return n;
            };
            if (!subtitles[i].isEmpty())
                QVERIFY(pixels(row->SubTitleLabel, [](QColor c) {
                            return c.red() > 200 && c.green() > 200 && c.blue() < 80;
                        }) > 5);
            QVERIFY(pixels(row->SizeLabel,
                           [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }) > 5);
            if (!subtitles[i].isEmpty())
                QVERIFY(row->SubTitleLabel->width() >=
                        row->SubTitleLabel->fontMetrics().horizontalAdvance(subtitles[i]));

            const std::vector<std::pair<TNyxQarnCustomButton*, QString>> buttons{
                {row->DownloadButton, QStringLiteral("迅雷下载")},
                {row->CloudPlayButton, QStringLiteral("迅雷云播")},
                {row->CopyButton, QStringLiteral("复制链接")}};
            int left = 690;
            for (const auto& [button, caption] : buttons) {
                QCOMPARE(button->text(), caption);
                QCOMPARE(button->geometry(), QRect(left, 7, 100, 25));
                QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
                QVERIFY(button->isVisible());
                QVERIFY(button->ED2KInfo);
                QCOMPARE(QString::fromStdU16String(button->ED2KInfo->ED2K), links[i]);
                QCOMPARE(QString::fromStdU16String(button->ED2KInfo->Title), titles[i]);
                left += 100;
            }
        }
        // Everything fits: no scroll bar.
        QVERIFY(!list->verticalScrollBar()->isVisible());
        // The edit keeps what was typed; the caption comes from the reply.
        QCOMPARE(Form().Search_Keywords_Edit->text(), QStringLiteral("typed words"));
    }

    void sameKeywordMakesNewTab() {
        service_.SetSearchReplier([](const std::u16string& s) { return NumberedReply(s, 2); });
        for (int i = 0; i < 2; ++i) {
            Form().StartSearch(QStringLiteral("again"));
            QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        }
        QCOMPARE(Pages()->count(), 4);
        QCOMPARE(Pages()->tabText(2), QStringLiteral("again"));
        QCOMPARE(Pages()->tabText(3), QStringLiteral("again"));
        QCOMPARE(Pages()->currentIndex(), 3);
        QVERIFY(Pages()->widget(2) != Pages()->widget(3));
    }

    // A null element of SearchResult gets no row; the others keep their order.
    void absentHitsGetNoRow() {
        Deliver(SearchReplyBody(u"gaps",
                                {std::nullopt, HitText{u"first", u"t1", u"1", Ed2kLink(u"1")}, std::nullopt,
                                 HitText{u"second", u"t2", u"2", Ed2kLink(u"2")}, std::nullopt}));
        QVERIFY(!Form().Processing());
        TResultList* list = CurrentList();
        QVERIFY(list);
        QCOMPARE(list->Hits().size(), std::size_t{2});
        const auto rows = list->VisibleRows();
        QCOMPARE(rows.size(), std::size_t{2});
        QCOMPARE(rows[0]->SubTitleLabel->text(), QStringLiteral("first"));
        QCOMPARE(rows[0]->y(), 0);
        QCOMPARE(rows[1]->SubTitleLabel->text(), QStringLiteral("second"));
        QCOMPARE(rows[1]->y(), 36);
    }

    // No hits: the notice, no tab, and the busy state ends only once the notice is closed.
    void noHitsNotice_data() {
        QTest::addColumn<QString>("body");
        QTest::newRow("empty array") << QStringLiteral(
            R"({"Result":0,"ResultMessage":"","SearchResult":[],"SearchString":"x"})");
        QTest::newRow("missing") << QStringLiteral(R"({"Result":0,"ResultMessage":"","SearchString":"x"})");
        QTest::newRow("null") << QStringLiteral(R"({"Result":0,"SearchResult":null,"SearchString":"x"})");
        QTest::newRow("only null hits")
            << QStringLiteral(R"({"Result":0,"SearchResult":[null,null],"SearchString":"x"})");
        QTest::newRow("failure result, no hits")
            << QStringLiteral(R"({"Result":-1,"ResultMessage":"err","SearchString":"x"})");
    }
    void noHitsNotice() {
        QFETCH(QString, body);
        std::vector<bool> busyWhileOpen;
        boxes_.SetOnOpen([&](QMessageBox*) { busyWhileOpen.push_back(Form().Processing()); });
        Deliver(body.toStdU16String());
        QCOMPARE(boxes_.Texts(kNoticeBox), std::vector<QString>{QStringLiteral("没有搜索到数据！")});
        QCOMPARE(busyWhileOpen, std::vector<bool>{true});
        QVERIFY(!Form().Processing());
        QCOMPARE(Pages()->count(), 2);
    }

    // A body that is no record, or that the reader rejects: the error leaves the handler, no tab, still busy.
    void unreadableBody_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        const QString noRecord = QString::fromUtf8(kNoRecordText);
        const QString marshalling = QStringLiteral("Marshalling error");
        QTest::newRow("empty") << QString() << noRecord;
        QTest::newRow("not JSON") << QStringLiteral("<html>") << noRecord;
        QTest::newRow("null") << QStringLiteral("null") << noRecord;
        QTest::newRow("hit is a number")
            << QStringLiteral(R"({"SearchResult":[1],"SearchString":"x"})") << marshalling;
        QTest::newRow("title is an array")
            << QStringLiteral(R"({"SearchResult":[{"Title":[]}],"SearchString":"x"})") << marshalling;
    }
    void unreadableBody() {
        QFETCH(QString, body);
        QFETCH(QString, message);
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        try {
            Form().HandleSearchResult(body.toStdU16String());
            QFAIL("no error");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        QVERIFY(Form().Processing());
        QCOMPARE(Pages()->count(), 2);
        QVERIFY(boxes_.Seen().empty());
        Form().EndBusy();
    }

    // Through a real exchange the error reaches the application's error report; the window stays busy.
    void unreadableBodyReachesErrorReport() {
        service_.SetSearchReplier(
            [](const std::u16string&) { return std::u16string(uR"({"SearchResult":[true]})"); });
        Form().StartSearch(QStringLiteral("broken"));
        QVERIFY(QTest::qWaitFor([&] { return !boxes_.Texts(kErrorReport).empty(); }, 10000));
        QCOMPARE(boxes_.Texts(kErrorReport), std::vector<QString>{QStringLiteral("Marshalling error")});
        QTest::qWait(100);
        QVERIFY(Form().Processing());
        QCOMPARE(Pages()->count(), 2);
        Form().EndBusy();
    }

    // Rows that fit: no bar, and the wheel moves nothing.
    void fewRowsDoNotScroll() {
        Deliver(NumberedReply(u"few", 3));
        TResultList* list = CurrentList();
        QVERIFY(list);
        QVERIFY(!list->verticalScrollBar()->isVisible());
        QCOMPARE(list->verticalScrollBar()->maximum(), 0);
        TResultRow* first = list->VisibleRows().front();
        first->DownloadButton->setFocus();
        Wheel(first->DownloadButton, 120);
        Wheel(first->DownloadButton, -120);
        QCOMPARE(list->verticalScrollBar()->value(), 0);
        QCOMPARE(list->VisibleRows().front()->y(), 0);
    }

    // 100 rows in a smaller list: the bar shows, its range is total - visible in pixels, and each wheel
    // notch moves the rows 120 pixels (away from the user = toward the end), clamped at both ends.
    void wheelScrollsPixelExact() {
        Deliver(NumberedReply(u"many", 100));
        TResultList* list = CurrentList();
        QVERIFY(list);
        QScrollBar* bar = list->verticalScrollBar();
        const int visible = list->viewport()->height();
        QVERIFY(visible > 100 && visible < 3600);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 3600 - visible);
        QCOMPARE(bar->pageStep(), visible);

        auto topRow = [&] { return list->VisibleRows().front(); };
        QPushButton* button = topRow()->CopyButton;
        button->setFocus();
        const int tab = Pages()->currentIndex();

        Wheel(button, 120);
        QCOMPARE(bar->value(), 120);
        // 120 px down: row 3 is the first whose bottom is in view, its top at 3*36 - 120.
        QCOMPARE(topRow()->SubTitleLabel->text(), QStringLiteral("hit 3"));
        QCOMPARE(topRow()->y(), 3 * 36 - 120);
        Wheel(list->viewport(), 240);
        QCOMPARE(bar->value(), 360);
        Wheel(list->viewport(), -120);
        QCOMPARE(bar->value(), 240);
        Wheel(list->viewport(), -120);
        Wheel(list->viewport(), -120);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(topRow()->SubTitleLabel->text(), QStringLiteral("hit 0"));
        QCOMPARE(topRow()->y(), 0);

        bar->setValue(bar->maximum() - 50);
        Wheel(list->viewport(), 120);
        QCOMPARE(bar->value(), bar->maximum());
        Wheel(list->viewport(), 120);
        QCOMPARE(bar->value(), bar->maximum());
        const auto rows = list->VisibleRows();
        QCOMPARE(rows.back()->SubTitleLabel->text(), QStringLiteral("hit 99"));
        QCOMPARE(rows.back()->geometry().bottom() + 1, visible);

        // The wheel left the tabs alone.
        QCOMPARE(Pages()->currentIndex(), tab);
    }

    void wheelHandlerNeedsAList() {
        Deliver(NumberedReply(u"w", 50));
        TResultList* list = CurrentList();
        bool handled = false;
        Form().ResultListMouseWheel(list, Qt::NoModifier, 360, QPoint(), handled);
        QCOMPARE(list->verticalScrollBar()->value(), 360);
        QVERIFY(!handled);
        QPushButton other;
        try {
            Form().ResultListMouseWheel(&other, Qt::NoModifier, 120, QPoint(), handled);
            QFAIL("no error for a sender that is not a result list");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid class typecast"));
        }
    }

    // Closing a result tab activates its right-hand neighbour, or its left-hand one when it was last, and
    // releases the tab with its list and hits.
    void closingTabs() {
        for (const char16_t* name : {u"R1", u"R2", u"R3"})
            Deliver(NumberedReply(name, 3));
        QCOMPARE(Pages()->count(), 5);
        Pages()->setCurrentIndex(3);
        QPointer<QWidget> r2 = Pages()->widget(3);
        std::weak_ptr<TNyxQarnDesktopSearchResultInfo> hit =
            TMainForm::ResultListOf(r2)->VisibleRows().front()->DownloadButton->ED2KInfo;
        QVERIFY(!hit.expired());

        emit Pages()->tabCloseRequested(3);
        QCOMPARE(Pages()->count(), 4);
        QCOMPARE(Pages()->tabText(Pages()->currentIndex()), QStringLiteral("R3"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(r2.isNull());
        QVERIFY(hit.expired());

        emit Pages()->tabCloseRequested(3); // R3, the last one
        QCOMPARE(Pages()->count(), 3);
        QCOMPARE(Pages()->tabText(Pages()->currentIndex()), QStringLiteral("R1"));
    }

    // Closing a tab that is not the active one leaves the active tab active, whichever side it is on.
    void closingAnotherTabKeepsTheActiveOne() {
        for (const char16_t* name : {u"R1", u"R2", u"R3", u"R4"})
            Deliver(NumberedReply(name, 3));
        QCOMPARE(Pages()->tabText(Pages()->currentIndex()), QStringLiteral("R4"));
        emit Pages()->tabCloseRequested(2); // R1, left of the active tab
        QCOMPARE(Pages()->count(), 5);
        QCOMPARE(Pages()->tabText(Pages()->currentIndex()), QStringLiteral("R4"));

        Pages()->setCurrentIndex(2);        // R2
        emit Pages()->tabCloseRequested(3); // R3, right of the active tab
        QCOMPARE(Pages()->tabText(Pages()->currentIndex()), QStringLiteral("R2"));
        emit Pages()->tabCloseRequested(0); // the home tab refuses
        QCOMPARE(Pages()->count(), 4);
        QCOMPARE(Pages()->tabText(Pages()->currentIndex()), QStringLiteral("R2"));

        Pages()->setCurrentIndex(0);        // the home tab
        emit Pages()->tabCloseRequested(3); // R4, the last one
        QCOMPARE(Pages()->count(), 3);
        QCOMPARE(Pages()->currentIndex(), 0);
        QVERIFY(CurrentList() == nullptr);
    }

    // A row button with the keyboard focus acts on the hit it showed when it got the focus: wheel turns keep
    // the focus on that hit while it is in view, and give it to the list once it has left the view.
    void focusStaysWithItsHit() {
        Deliver(NumberedReply(u"focus", 100));
        TResultList* list = CurrentList();
        QVERIFY(list);
        const auto rowOf = [&](int hit) -> TResultRow* {
            for (TResultRow* row : list->VisibleRows()) {
                if (row->SubTitleLabel->text() == QStringLiteral("hit %1").arg(hit))
                    return row;
            }
            return nullptr;
        };
        const auto focusedHit = [&]() -> QString {
            auto* button = qobject_cast<TNyxQarnCustomButton*>(Form().focusWidget());
            return button && button->ED2KInfo ? QString::fromStdU16String(button->ED2KInfo->ED2K) : QString();
        };
        const QString link5 = QString::fromStdU16String(Ed2kLink(u"file5.avi"));
        QVERIFY(rowOf(5));
        rowOf(5)->CopyButton->setFocus();
        QCOMPARE(focusedHit(), link5);

        Wheel(rowOf(5)->CopyButton, 120); // hit 5 is still in view
        QCOMPARE(focusedHit(), link5);
        QCOMPARE(Form().focusWidget(), rowOf(5)->CopyButton);
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(Form().focusWidget(), Qt::Key_Space);
        QCOMPARE(QGuiApplication::clipboard()->text(), link5);
        QTRY_VERIFY(!boxes_.Seen().empty());
        boxes_.Clear();

        Wheel(list->viewport(), 360); // hit 5 has left the view
        QVERIFY(rowOf(5) == nullptr);
        QCOMPARE(Form().focusWidget(), static_cast<QWidget*>(list));
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(Form().focusWidget(), Qt::Key_Space);
        QTest::keyClick(Form().focusWidget(), Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
        QVERIFY(boxes_.Seen().empty());
    }

    // The tabs of a window take turns with one set of row widgets: each tab shows its own hits at its own
    // scroll position when it comes back, its buttons act on its own hits, and closing a tab off screen
    // leaves the one on screen as it is.
    void tabsShareTheRowWidgets() {
        Deliver(NumberedReply(u"first", 60));
        Deliver(NumberedReply(u"second", 60));
        TResultList* first = TMainForm::ResultListOf(Pages()->widget(2));
        TResultList* second = TMainForm::ResultListOf(Pages()->widget(3));
        QCOMPARE(CurrentList(), second);
        QVERIFY(first->VisibleRows().empty());
        QCOMPARE(second->VisibleRows().front()->SubTitleLabel->text(), QStringLiteral("hit 0"));

        Pages()->setCurrentIndex(2);
        QTest::qWait(20);
        QVERIFY(second->VisibleRows().empty());
        first->verticalScrollBar()->setValue(36 * 10);
        QCOMPARE(first->VisibleRows().front()->SubTitleLabel->text(), QStringLiteral("hit 10"));

        Pages()->setCurrentIndex(3);
        QTest::qWait(20);
        QCOMPARE(second->VisibleRows().front()->SubTitleLabel->text(), QStringLiteral("hit 0"));
        Pages()->setCurrentIndex(2);
        QTest::qWait(20);
        TResultRow* top = first->VisibleRows().front();
        QCOMPARE(top->SubTitleLabel->text(), QStringLiteral("hit 10"));
        QCOMPARE(top->y(), 0);
        QVERIFY(top->isVisible());

        // One set of rows for the whole window, however many tabs.
        const int perList = first->viewport()->height() / 36 + 2;
        const auto allRows = Form().findChildren<TResultRow*>();
        QVERIFY2(allRows.size() <= perList, qPrintable(QString::number(allRows.size())));

        boxes_.Clear();
        QTest::mouseClick(top->CopyButton, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdU16String(Ed2kLink(u"file10.avi")));

        QPointer<QWidget> secondSheet = Pages()->widget(3);
        std::weak_ptr<TNyxQarnDesktopSearchResultInfo> secondHit = second->Hits().front();
        emit Pages()->tabCloseRequested(3);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(secondSheet.isNull());
        QVERIFY(secondHit.expired());
        QCOMPARE(CurrentList(), first);
        QCOMPARE(first->VisibleRows().front()->SubTitleLabel->text(), QStringLiteral("hit 10"));
        QVERIFY(first->VisibleRows().front()->isVisible());
    }

    // The rows are laid over the list on screen: each row is where the list's viewport would have it, they
    // follow the list when the window is resized, and nothing of them is left over another page, while busy,
    // or with the keyboard focus.
    void rowsLieOverTheListOnScreen() {
        Deliver(NumberedReply(u"over", 60));
        TResultList* list = CurrentList();
        QVERIFY(list);
        list->verticalScrollBar()->setValue(50);
        const auto rowAt = [&](const QPoint& inViewport) -> TResultRow* {
            QWidget* w = Form().childAt(list->viewport()->mapTo(&Form(), inViewport));
            while (w && !qobject_cast<TResultRow*>(w))
                w = w->parentWidget();
            return qobject_cast<TResultRow*>(w);
        };
        const auto checkPlaced = [&] {
            const auto rows = list->VisibleRows();
            QVERIFY(!rows.empty());
            for (TResultRow* row : rows) {
                const int top = static_cast<int>(row->HitIndex()) * 36 - 50;
                QCOMPARE(row->mapTo(&Form(), QPoint(0, 0)), list->viewport()->mapTo(&Form(), QPoint(0, top)));
                QCOMPARE(row->width(), list->viewport()->width());
                // What the pointer finds there is that row (the part of a row that is in view).
                QCOMPARE(rowAt(QPoint(300, std::max(top, 0) + 1)), row);
            }
            // Past the viewport's right edge (the scroll bar) there is no row.
            QVERIFY(!rowAt(QPoint(list->viewport()->width() + 2, 20)));
        };
        checkPlaced();
        QCOMPARE(rowAt(QPoint(300, 1))->SubTitleLabel->text(), QStringLiteral("hit 1"));

        const QSize before = Form().size();
        Form().resize(before.width() - 100, before.height() - 120);
        QTest::qWait(50);
        checkPlaced();
        Form().resize(before);
        QTest::qWait(50);
        checkPlaced();

        TResultRow* top = list->VisibleRows().front();
        // The window's focus widget: the window need not be the active one for this.
        top->CopyButton->setFocus();
        QCOMPARE(Form().focusWidget(), top->CopyButton);
        const QPoint inPages = list->viewport()->mapTo(&Form(), QPoint(300, 20));
        Pages()->setCurrentIndex(0);
        QTest::qWait(20);
        QVERIFY(Form().focusWidget() != top->CopyButton);
        QVERIFY(list->VisibleRows().empty());
        QVERIFY(!rowAt(list->viewport()->mapFrom(&Form(), inPages)));
        QWidget* home = Form().childAt(inPages);
        QVERIFY(home && (home == Form().MainTabSheet || Form().MainTabSheet->isAncestorOf(home)));

        Pages()->setCurrentIndex(2);
        QTest::qWait(20);
        checkPlaced();
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        QTest::qWait(20);
        QVERIFY(!rowAt(QPoint(300, 20)));
        Form().EndBusy();
        QTest::qWait(20);
        checkPlaced();
    }

    // 100,000 hits: the list holds them all but only the rows on screen are widgets; the ends and the
    // middle show the right hits; the event loop keeps running while the reply is read.
    void largeReplyIsVirtual() {
        constexpr int kHits = 100000;
        const std::u16string body = NumberedReply(u"big", kHits);
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start();
        Deliver(body);
        ticker.stop();
        QVERIFY2(ticks > 0, "the event loop did not run while the large reply was read");

        TResultList* list = CurrentList();
        QVERIFY(list);
        QCOMPARE(list->Hits().size(), std::size_t{kHits});
        const int visible = list->viewport()->height();
        const auto rowWidgets = Form().findChildren<TResultRow*>();
        QVERIFY2(rowWidgets.size() <= visible / 36 + 2, qPrintable(QString::number(rowWidgets.size())));
        QScrollBar* bar = list->verticalScrollBar();
        QCOMPARE(bar->maximum(), kHits * 36 - visible);

        bar->setValue(36 * 50000);
        QCOMPARE(list->VisibleRows().front()->SubTitleLabel->text(), QStringLiteral("hit 50000"));
        QCOMPARE(list->VisibleRows().front()->y(), 0);
        bar->setValue(bar->maximum());
        TResultRow* last = list->VisibleRows().back();
        QCOMPARE(last->SubTitleLabel->text(), QStringLiteral("hit 99999"));
        QCOMPARE(QString::fromStdU16String(last->CopyButton->ED2KInfo->ED2K),
                 QString::fromStdU16String(Ed2kLink(u"file99999.avi")));
        QCOMPARE(last->geometry().bottom() + 1, visible);
    }

    // A window closed and deleted while it reads a long reply (its events go on meanwhile) makes no tab
    // and no box, and the program goes on.
    void windowDeletedWhileReading() {
        const std::u16string body = NumberedReply(u"gone", 100000);
        auto other = std::make_unique<StartedForm>(service_);
        QVERIFY(other->WaitStarted());
        QPointer<TMainForm> form(&other->form);
        QTimer killer;
        killer.setSingleShot(true);
        connect(&killer, &QTimer::timeout, this, [&] { other.reset(); });
        killer.start(20);
        boxes_.Clear();
        form->BeginBusy(QStringLiteral("搜索中，请稍后！"));
        form->HandleSearchResult(body);
        QVERIFY2(!other, "the reply was read before the window could go away; the test proves nothing");
        QVERIFY(form.isNull());
        QTest::qWait(50);
        QVERIFY(boxes_.Seen().empty());
        // The window still here is as it was.
        QCOMPARE(Pages()->count(), 2);
    }

    void cleanupTestCase() { window_.reset(); }
};

int main(int argc, char** argv) {
    return RunGuiTest<ResultsTest>(argc, argv);
}

#include "test_results.moc"
