// Tabs by keyboard and mouse: Ctrl+W and a middle click close a result tab (the two fixed tabs refuse),
// Ctrl+Tab and Ctrl+Shift+Tab go round the tabs, the result tab's context menu (关闭, 关闭其他结果页,
// 重新搜索), and Ctrl+L.

#include "MainFormTestSupport.h"

#include "ResultList.h"
#include "ResultTab.h"
#include "SearchHistory.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest/qtestspontaneevent.h>

#include <atomic>

using namespace qarn;
using namespace qarn::test;

class TabKeysTest final : public QObject {
    Q_OBJECT

private:
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;
    std::atomic<int> replies_{0};

    TMainForm& Form() { return window_->form; }
    QTabWidget* Pages() { return Form().MainPageControl; }
    QTabBar* Bar() { return Pages()->tabBar(); }

    QStringList Captions() {
        QStringList out;
        for (int i = 0; i < Pages()->count(); ++i)
            out << Pages()->tabText(i);
        return out;
    }

    // Result tabs "r1" .. "rN" by searches through the service; the last one is active.
    void MakeTabs(int n) {
        for (int i = 1; i <= n; ++i) {
            Form().StartSearch(QStringLiteral("r%1").arg(i));
            QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        }
        QCOMPARE(Pages()->count(), 2 + n);
    }

    void Key(int key, Qt::KeyboardModifiers modifiers, QWidget* to = nullptr) {
        QTest::keyClick(to ? to : Form().Search_Keywords_Edit, Qt::Key(key), modifiers);
    }

    // The texts of the context menu that a right click at `pos` on the tab strip opens (empty: no menu).
    QStringList RightClickTabBar(const QPoint& pos) {
        QStringList texts;
        QTimer::singleShot(100, this, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* a : menu->actions())
                    texts << a->text();
                menu->close();
            }
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, Bar()->mapToGlobal(pos));
        QSpontaneKeyEvent::setSpontaneous(&event);
        QCoreApplication::sendEvent(Bar(), &event);
        QTest::qWait(150);
        return texts;
    }

private slots:
    void initTestCase() {
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
    }

    void init() {
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        while (Pages()->count() > 2)
            emit Pages()->tabCloseRequested(Pages()->count() - 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        boxes_.Clear();
        // Shortcuts act in the active window; a closed box may leave none active on the test platform.
        Form().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Form()));
        // Each search finds two hits named after the search and the reply's number.
        service_.SetSearchReplier([this](const std::u16string& s) {
            const int n = ++replies_;
            const auto tag = s + u"#" + Utf8ToUtf16(std::to_string(n));
            return SearchReplyBody(s, {HitText{tag + u" a", u"t", u"1 MB", Ed2kLink(tag + u"a")},
                                       HitText{tag + u" b", u"t", u"2 MB", Ed2kLink(tag + u"b")}});
        });
    }

    // Ctrl+W closes the active result tab as its × does; on a fixed tab, or while busy, nothing happens.
    void ctrlW_data() {
        QTest::addColumn<int>("active");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<int>("activeAfter");
        QTest::newRow("last result tab") << 4 << false << QStringList{"首页", "淘宝热购", "r1", "r2"} << 3;
        QTest::newRow("middle result tab") << 3 << false << QStringList{"首页", "淘宝热购", "r1", "r3"} << 3;
        QTest::newRow("home tab refuses")
            << 0 << false << QStringList{"首页", "淘宝热购", "r1", "r2", "r3"} << 0;
        QTest::newRow("shopping tab refuses")
            << 1 << false << QStringList{"首页", "淘宝热购", "r1", "r2", "r3"} << 1;
        QTest::newRow("busy") << 4 << true << QStringList{"首页", "淘宝热购", "r1", "r2", "r3"} << 4;
    }
    void ctrlW() {
        QFETCH(int, active);
        QFETCH(bool, busy);
        QFETCH(QStringList, captions);
        QFETCH(int, activeAfter);
        MakeTabs(3);
        Pages()->setCurrentIndex(active);
        if (busy)
            Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Key(Qt::Key_W, Qt::ControlModifier);
        if (busy)
            Form().EndBusy();
        QCOMPARE(Captions(), captions);
        QCOMPARE(Pages()->currentIndex(), activeAfter);
        QCOMPARE(Form().Search_Keywords_Edit->text(), QStringLiteral("r3")); // the key did not reach the edit
    }

    // A middle click closes the tab under the pointer, whichever is active; the fixed tabs refuse.
    void middleClick_data() {
        QTest::addColumn<int>("clicked");
        QTest::addColumn<QStringList>("captions");
        QTest::newRow("active result tab") << 4 << QStringList{"首页", "淘宝热购", "r1", "r2"};
        QTest::newRow("other result tab") << 2 << QStringList{"首页", "淘宝热购", "r2", "r3"};
        QTest::newRow("home tab") << 0 << QStringList{"首页", "淘宝热购", "r1", "r2", "r3"};
        QTest::newRow("shopping tab") << 1 << QStringList{"首页", "淘宝热购", "r1", "r2", "r3"};
    }
    void middleClick() {
        QFETCH(int, clicked);
        QFETCH(QStringList, captions);
        MakeTabs(3);
        QWidget* active = Pages()->currentWidget();
        QTest::mouseClick(Bar(), Qt::MiddleButton, {}, Bar()->tabRect(clicked).center());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(Captions(), captions);
        if (clicked != 4)
            QCOMPARE(Pages()->currentWidget(), active);
        // A left click still only selects.
        QTest::mouseClick(Bar(), Qt::LeftButton, {}, Bar()->tabRect(2).center());
        QCOMPARE(Pages()->currentIndex(), 2);
        QCOMPARE(Pages()->count(), captions.size());
    }

    // Ctrl+Tab and Ctrl+Shift+Tab go round all tabs, from wherever the keyboard focus is.
    void ctrlTab_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("to");
        const int ctrl = Qt::ControlModifier;
        const int ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
        QTest::newRow("next") << 0 << int(Qt::Key_Tab) << ctrl << 1;
        QTest::newRow("next from the last wraps") << 3 << int(Qt::Key_Tab) << ctrl << 0;
        QTest::newRow("previous (backtab)") << 2 << int(Qt::Key_Backtab) << ctrlShift << 1;
        QTest::newRow("previous (shift tab)") << 2 << int(Qt::Key_Tab) << ctrlShift << 1;
        QTest::newRow("previous from the first wraps") << 0 << int(Qt::Key_Backtab) << ctrlShift << 3;
    }
    void ctrlTab() {
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, to);
        MakeTabs(2);
        for (QWidget* focus :
             {static_cast<QWidget*>(Form().Search_Keywords_Edit), static_cast<QWidget*>(Bar())}) {
            Pages()->setCurrentIndex(from);
            focus->setFocus();
            Key(key, Qt::KeyboardModifiers(modifiers), focus);
            QCOMPARE(Pages()->currentIndex(), to);
        }
        QCOMPARE(Form().Search_Keywords_Edit->text(), QStringLiteral("r2"));
        // While busy the tabs are hidden and stay as they are.
        Pages()->setCurrentIndex(from);
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Key(key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(Pages()->currentIndex(), from);
        Form().EndBusy();
    }

    // A right click on a result tab opens its menu; on a fixed tab nothing opens.
    void tabMenuOnRightClick() {
        MakeTabs(1);
        QCOMPARE(RightClickTabBar(Bar()->tabRect(2).center()),
                 (QStringList{"关闭", "关闭其他结果页", "重新搜索"}));
        QCOMPARE(RightClickTabBar(Bar()->tabRect(0).center()), QStringList{});
        QCOMPARE(RightClickTabBar(Bar()->tabRect(1).center()), QStringList{});
        QVERIFY(Form().CreateTabMenu(0, nullptr) == nullptr);
        QVERIFY(Form().CreateTabMenu(1, nullptr) == nullptr);
        // With one result tab there is no other to close.
        std::unique_ptr<QMenu> menu(Form().CreateTabMenu(2, nullptr));
        QVERIFY(!menu->actions().at(1)->isEnabled());
    }

    void tabMenuClose_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("item"); // 0 关闭, 1 关闭其他结果页
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<int>("activeAfter");
        QTest::newRow("close a middle tab") << 3 << 0 << QStringList{"首页", "淘宝热购", "r1", "r3"} << 3;
        QTest::newRow("close the others of the middle tab")
            << 3 << 1 << QStringList{"首页", "淘宝热购", "r2"} << 2;
        QTest::newRow("close the others of the first tab")
            << 2 << 1 << QStringList{"首页", "淘宝热购", "r1"} << 2;
    }
    void tabMenuClose() {
        QFETCH(int, index);
        QFETCH(int, item);
        QFETCH(QStringList, captions);
        QFETCH(int, activeAfter);
        MakeTabs(3);
        std::unique_ptr<QMenu> menu(Form().CreateTabMenu(index, nullptr));
        QVERIFY(menu->actions().at(item)->isEnabled());
        menu->actions().at(item)->trigger();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(Captions(), captions);
        QCOMPARE(Pages()->currentIndex(), activeAfter);
        QVERIFY(boxes_.Seen().empty());
    }

    // 重新搜索 runs the tab's search again and fills that tab with the new reply: no new tab, same place, its
    // filter and order kept, the hint counting the new hits.
    void searchAgainFillsTheSameTab() {
        MakeTabs(2);
        TResultTab* first = Form().ResultTabAt(2);
        first->List()->SetFilter(QStringLiteral("-b"));
        first->List()->SetSort(TResultSort::SizeDescending);
        Pages()->setCurrentIndex(3);
        const auto searches = service_.SeenSearches().size();

        std::unique_ptr<QMenu> menu(Form().CreateTabMenu(2, nullptr));
        menu->actions().at(2)->trigger();
        QVERIFY(Form().Processing());
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));

        QCOMPARE(service_.SeenSearches().size(), searches + 1);
        QCOMPARE(SearchedTexts(service_).back(), QStringLiteral("r1"));
        QCOMPARE(Captions(), (QStringList{"首页", "淘宝热购", "r1", "r2"}));
        QCOMPARE(Pages()->currentIndex(), 2);
        QCOMPARE(Form().ResultTabAt(2), first);
        const QString tag = QStringLiteral("r1#%1").arg(replies_.load());
        QCOMPARE(first->List()->Hits().size(), std::size_t{2});
        QCOMPARE(QString::fromStdU16String(first->List()->Hits()[0]->SubTitle), tag + " a");
        QCOMPARE(first->List()->ShownCount(), std::size_t{1}); // "-b" still applies
        QCOMPARE(first->List()->Sort(), TResultSort::SizeDescending);
        QCOMPARE(Pages()->tabToolTip(2), QStringLiteral("共 2 个结果，筛选后显示 1 个"));
        QCOMPARE(Form().Search_Keywords_Edit->text(), QStringLiteral("r1"));
        QCOMPARE(Form().SearchHistory().Entries().front(), QStringLiteral("r1"));
        QVERIFY(boxes_.Seen().empty());
    }

    // An empty reply leaves the tab as it was (after the notice); while busy the search is refused.
    void searchAgainEdgeCases() {
        MakeTabs(1);
        TResultTab* tab = Form().ResultTabAt(2);
        const auto before = tab->List()->Hits();
        service_.SetSearchReplier([](const std::u16string& s) { return SearchReplyBody(s, {}); });
        Form().SearchAgainInto(tab);
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        QCOMPARE(boxes_.Texts(kNoticeBox), std::vector<QString>{QStringLiteral("没有搜索到数据！")});
        QCOMPARE(Pages()->count(), 3);
        QCOMPARE(tab->List()->Hits(), before);

        boxes_.Clear();
        const auto searches = service_.SeenSearches().size();
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Form().SearchAgainInto(tab);
        Form().EndBusy();
        QCOMPARE(boxes_.Texts(kNoticeBox), std::vector<QString>{QStringLiteral("请稍等，正在处理！")});
        QCOMPARE(service_.SeenSearches().size(), searches);

        // A later ordinary search makes a tab of its own again.
        service_.SetSearchReplier([](const std::u16string& s) {
            return SearchReplyBody(s, {HitText{u"n", u"t", u"1 MB", Ed2kLink(u"n")}});
        });
        Form().StartSearch(QStringLiteral("new"));
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        QCOMPARE(Captions(), (QStringList{"首页", "淘宝热购", "r1", "new"}));
        QCOMPARE(tab->List()->Hits(), before);
    }

    // Ctrl+L: the keyword edit takes the focus with its whole text selected, busy or not.
    void ctrlL_data() {
        QTest::addColumn<bool>("busy");
        QTest::newRow("ready") << false;
        QTest::newRow("busy") << true;
    }
    void ctrlL() {
        QFETCH(bool, busy);
        MakeTabs(1);
        Form().Search_Keywords_Edit->setText(QStringLiteral("some words"));
        Form().Search_Keywords_Edit->deselect();
        QWidget* elsewhere = Form().Search_Button;
        elsewhere->setFocus();
        if (busy)
            Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        QTest::keyClick(elsewhere, Qt::Key_L, Qt::ControlModifier);
        QCOMPARE(Form().focusWidget(), static_cast<QWidget*>(Form().Search_Keywords_Edit));
        QCOMPARE(Form().Search_Keywords_Edit->selectedText(), QStringLiteral("some words"));
        QCOMPARE(Form().Search_Keywords_Edit->text(), QStringLiteral("some words"));
        if (busy)
            Form().EndBusy();
        QVERIFY(boxes_.Seen().empty());
    }

    void cleanupTestCase() { window_.reset(); }
};

int main(int argc, char** argv) {
    return RunGuiTest<TabKeysTest>(argc, argv);
}

#include "test_tab_keys.moc"
