// The main window: its controls, busy state, notice box, browser hand-off, tab close rule, the start-up
// exchanges against a loopback service and the dispatch of replies.
#include "MainFormTestSupport.h"

#include "MainFormUnit.h"
#include "QarnApplication.h"
#include "RESTUnit.h"

#include <QClipboard>
#include <QFrame>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QWheelEvent>

#include <atomic>
#include <future>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace {

// Builds the message a request thread hands to the window: `kind` goes into `I`, `text` into `S`.
// The tests use kResultReply with an envelope as text and kResultFailure with a message. The
// caller gets sole ownership and moves it on into RestResult().
std::unique_ptr<TThreadMessageData> Record(std::int32_t kind, std::u16string text) {
    auto data = std::make_unique<TThreadMessageData>();
    data->I = kind;
    data->S = std::move(text);
    return data;
}

// Delivers a record the way a request thread does: from another thread, through the form's receiver,
// returning once the window has handled it.
void DeliverFromThread(TMainForm& form, std::unique_ptr<TThreadMessageData> data) {
    // The form gives out a weak handle. Locking it yields a strong reference that keeps the
    // receiver alive for the worker, whatever happens to the form. A failed QVERIFY in this helper
    // leaves the helper, not the test that called it.
    std::shared_ptr<IRestReceiver> receiver = form.MainHandle().lock();
    QVERIFY(receiver != nullptr);
    // Atomic because the worker sets it while the GUI thread polls it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        receiver->RestResult(std::move(data));
        done = true;
    });
    // The GUI thread must keep running events while the worker waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    // `done` is already set here, so the join waits just for the thread's last steps and does not
    // block the GUI thread on a delivery.
    worker.join();
}

// Turns the form's lists into a QStringList, so that QCOMPARE can check them against a literal
// list in one go, including order and duplicates.
QStringList Texts(const std::vector<QString>& list) {
    return QStringList(list.begin(), list.end());
}

} // namespace

// QtTest runs the private slots as test functions. A slot ending in `_data` is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row. Each test builds
// its own service and window, so no state passes from one to the next.
class TestMainForm final : public QObject {
    Q_OBJECT

private slots:
    void startsBusyWithUsableTopPanel();
    void windowFrame();
    void controlsAtTheirPlaces_data();
    void controlsAtTheirPlaces();
    void keywordEditMenu();
    void startupReplyApplied_data();
    void startupReplyApplied();
    void secondStartupReplyAddsARow();
    void hotwordLabelLook();
    void failedExchangesShowTheNetworkBox();
    void namesOutsideTheTableAreDropped_data();
    void namesOutsideTheTableAreDropped();
    void unreadableRepliesReachTheErrorReport_data();
    void unreadableRepliesReachTheErrorReport();
    void replyHandledWhileABoxIsOpen();
    void noticeBox();
    void busyStateTransitions();
    void openInBrowser_data();
    void openInBrowser();
    void tabCloseRule();
    void wheelDoesNotSwitchTabs();
    void exceptionInAClickHandlerIsReported();
    void goneWindowDropsTheRecord();
    void lateDeliveryReleasesTheThread_data();
    void lateDeliveryReleasesTheThread();
    void keyWithoutCodeReachesTheEdit();

private:
    // Member order matters: members are destroyed in reverse, so the window goes first, while the
    // service it talks to still exists.
    struct Started {
        std::unique_ptr<FakeService> service;
        std::unique_ptr<TMainForm> form;
    };
    // A window against a fake service answering the start-up data with `clientIni` (held until Release()
    // when `hold`) and the update check with "no update".
    static Started Start(const std::u16string& clientIni, bool hold = false) {
        Started s;
        s.service = std::make_unique<FakeService>();
        s.service->SetBody(kFnClientIni, clientIni, hold);
        s.service->SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""));
        s.form = std::make_unique<TMainForm>(SettingsFor(s.service->HostPort()));
        s.form->show();
        return s;
    }
    // The arguments are hot words, AV list and movie list, in that order. Tests that start with
    // this body count on its two hot words giving two labels.
    static std::u16string DefaultIni() { return ClientIniBody({u"电影", u"720P"}, {u"a1"}, {u"m1", u"m2"}); }
};

void TestMainForm::startsBusyWithUsableTopPanel() {
    // Holding the start-up reply freezes the window in its busy state, so the checks below do not
    // race against the service.
    Started s = Start(DefaultIni(), /*hold=*/true);
    TMainForm& f = *s.form;
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QVERIFY(f.Processing());
    QVERIFY(f.FirstLoadingLabel->isVisible());
    QCOMPARE(f.FirstLoadingLabel->text(), QStringLiteral("软件正在初始化，请稍后！"));
    QVERIFY(!f.MainPageControl->isVisible());
    QVERIFY(f.MainTopPanel->isVisible());
    QVERIFY(f.Search_Keywords_Edit->isEnabled());
    QVERIFY(f.Search_Keywords_Edit->hasFocus());
    // Typing during the busy state shows that the edit really accepts keys, beyond being enabled
    // and focused.
    QTest::keyClicks(f.Search_Keywords_Edit, QStringLiteral("abc"));
    QCOMPARE(f.Search_Keywords_Edit->text(), QStringLiteral("abc"));
    // Both start-up exchanges went out.
    QTRY_COMPARE(s.service->Calls().size(), std::size_t{2});

    // From here the start-up reply can arrive. It is applied through the event loop, hence the
    // polling check that follows.
    s.service->Release();
    QTRY_VERIFY(!f.Processing());
    QVERIFY(!f.FirstLoadingLabel->isVisible());
    QVERIFY(f.MainPageControl->isVisible());
    QCOMPARE(f.MainPageControl->currentWidget(), f.MainTabSheet);
    // The label keeps its last text.
    QCOMPARE(f.FirstLoadingLabel->text(), QStringLiteral("软件正在初始化，请稍后！"));
}

void TestMainForm::windowFrame() {
    Started s = Start(DefaultIni());
    TMainForm& f = *s.form;
    QCOMPARE(f.windowTitle(), QStringLiteral("青梧强力搜索桌面版V1.0 -------我们最懂屌丝！"));
    QCOMPARE(f.size(), QSize(1018, 739));
    // Minimum and maximum both equal the current size, so the window cannot be resized.
    QCOMPARE(f.minimumSize(), QSize(1018, 739));
    QCOMPARE(f.maximumSize(), QSize(1018, 739));
    const Qt::WindowFlags flags = f.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(f.windowIcon().isNull());
    // Tab order: edit, search button, menu button.
    QCOMPARE(f.Search_Keywords_Edit->nextInFocusChain(), static_cast<QWidget*>(f.Search_Button));
    QCOMPARE(f.Search_Button->nextInFocusChain(), static_cast<QWidget*>(f.LuckyButton));
    // The menu button drops down the random-keyword menu.
    QCOMPARE(f.LuckyButton->menu(), f.Search_Random_PopupMenu);
    // Counts the actions at the top level of the menu; the two texts are checked through the
    // form's own members below.
    QCOMPARE(f.Search_Random_PopupMenu->actions().size(), 2);
    QCOMPARE(f.N1->text(), QStringLiteral("我是宅男"));
    QCOMPARE(f.N3->text(), QStringLiteral("电影爱好者"));
    QCOMPARE(f.MainPageControl->tabBar()->height(), 30);
    QVERIFY(f.MainPageControl->tabsClosable());
}

void TestMainForm::controlsAtTheirPlaces_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("pixelSize");

    // A default-constructed QColor is invalid, which the test reads as "do not check the colour".
    // A pixel size of 0 skips the font check in the same way.
    const QColor none;
    const QColor red(0xFF, 0, 0);
    const QColor skinText(0xC0, 0xC0, 0xC0);
    // The first argument serves twice: as the row's name in the test log and as the object name
    // the test searches for.
    auto row = [](const char* name, const char* parent, QRect g, QString text, QColor c, int px) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent) << g << text << c
                            << px;
    };
    // Geometry is relative to the parent named in the row. The top panel takes the first 105
    // pixels, and the page control starts at 105 with a height of 634, which together fill the
    // window height of 739.
    row("MainTopPanel", "MainForm", {0, 0, 1018, 105}, {}, none, 0);
    row("bsSkinStdLabel1", "MainTopPanel", {11, 5, 351, 13},
        QStringLiteral("搜索提示：可以使用组合关键词提高搜索效率，例如（电影 720P）"), red, 11);
    row("Search_Keywords_Edit", "MainTopPanel", {11, 24, 775, 31}, QString(), none, 21);
    row("Search_Button", "MainTopPanel", {797, 24, 93, 31}, QStringLiteral("搜索"), none, 0);
    row("LuckyButton", "MainTopPanel", {896, 24, 103, 31}, QStringLiteral("碰碰运气"), none, 0);
    row("MainHotwordsLabel", "MainTopPanel", {11, 64, 94, 33}, QStringLiteral("热门搜索词："), skinText, 16);
    row("MainPageControl", "MainForm", {0, 105, 1018, 634}, {}, none, 0);
    row("FirstLoadingLabel", "MainForm", {392, 326, 257, 29}, QStringLiteral("软件正在初始化，请稍后！"),
        skinText, 17);
}

void TestMainForm::controlsAtTheirPlaces() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    QFETCH(int, pixelSize);
    Started s = Start(DefaultIni(), /*hold=*/true);
    TMainForm& f = *s.form;
    // findChild() searches the whole tree below the form, so a control placed in the wrong parent
    // would still be found. That is why the parent is compared separately.
    QWidget* w = f.findChild<QWidget*>(name);
    QVERIFY2(w != nullptr, qPrintable(name));
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->geometry(), geometry);
    // The text is read according to the widget's type. Rows for widgets that are none of these
    // three, such as the page control, have their text column ignored.
    if (auto* label = qobject_cast<QLabel*>(w)) {
        QCOMPARE(label->text(), text);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QCOMPARE(edit->text(), text);
    }
    if (colour.isValid()) {
        // Styles may set the palette only when a widget is polished, which normally happens on
        // first show. Forcing it makes the colour final even for a widget that is still hidden.
        w->ensurePolished();
        QCOMPARE(w->palette().color(QPalette::WindowText), colour);
    }
    if (pixelSize > 0) {
        QCOMPARE(w->font().pixelSize(), pixelSize);
    }
}

void TestMainForm::keywordEditMenu() {
    Started s = Start(DefaultIni(), /*hold=*/true);
    TMainForm& f = *s.form;
    QLineEdit* edit = f.Search_Keywords_Edit;
    edit->setText(QStringLiteral("hello"));
    // Copy, cut and delete act on the selection, so the first menu is opened with everything
    // selected.
    edit->selectAll();

    // The items' states follow the edit at the moment the menu opens, so each step opens a new one.
    std::unique_ptr<QMenu> menu;
    // Refilled on each open(), so that a lookup gives an action of the current menu and not of one
    // already deleted.
    QMap<QString, QAction*> byText;
    auto open = [&] {
        // The menu is created without a parent, so the unique_ptr alone owns it. reset() deletes
        // the previous menu once the new one has been created.
        menu.reset(f.CreateEditMenu(nullptr));
        byText.clear();
        QStringList texts;
        for (QAction* a : menu->actions()) {
            // Separators carry no text and are left out, so the comparison below is about the six
            // commands and their order.
            if (!a->isSeparator()) {
                texts << a->text();
                byText[a->text()] = a;
            }
        }
        return texts;
    };
    const QStringList texts = open();
    QCOMPARE(texts, (QStringList{QStringLiteral("撤销"), QStringLiteral("复制"), QStringLiteral("剪切"),
                                 QStringLiteral("粘贴"), QStringLiteral("删除"), QStringLiteral("全选")}));

    // The actions are triggered directly, without showing the menu. Copy leaves the selection in
    // place, so the delete that follows removes the whole word.
    byText[QStringLiteral("复制")]->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));
    byText[QStringLiteral("删除")]->trigger();
    QCOMPARE(edit->text(), QString());

    open();
    QVERIFY(!byText[QStringLiteral("复制")]->isEnabled()); // nothing selected any more
    QVERIFY(!byText[QStringLiteral("全选")]->isEnabled()); // nothing to select
    QVERIFY(byText[QStringLiteral("撤销")]->isEnabled());
    // Undo brings back the deleted word, which the select-all and cut steps below work on.
    byText[QStringLiteral("撤销")]->trigger();
    QCOMPARE(edit->text(), QStringLiteral("hello"));
    // Undo can leave the restored text selected. Dropping the selection first means the selected
    // text checked below can only come from the select-all command.
    edit->deselect();
    open();
    byText[QStringLiteral("全选")]->trigger();
    QCOMPARE(edit->selectedText(), QStringLiteral("hello"));
    open();
    byText[QStringLiteral("剪切")]->trigger();
    QCOMPARE(edit->text(), QString());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));
    open();
    QVERIFY(!byText[QStringLiteral("删除")]->isEnabled());
    // The edit is empty after the cut and the clipboard holds "hello". The first paste leaves the
    // cursor behind the word, so the second appends and gives "hellohello".
    byText[QStringLiteral("粘贴")]->trigger();
    byText[QStringLiteral("粘贴")]->trigger();
    QCOMPARE(edit->text(), QStringLiteral("hellohello"));
    // The clipboard still holds text here, so read-only is what disables the paste command.
    edit->setReadOnly(true);
    open();
    QVERIFY(!byText[QStringLiteral("粘贴")]->isEnabled());
}

void TestMainForm::startupReplyApplied_data() {
    // The rows mix widths, put empty words at different places and include an empty list, because
    // each label's position depends on the widths of those before it.
    QTest::addColumn<QStringList>("hotwords");
    QTest::newRow("several") << QStringList{QStringLiteral("电影"), QStringLiteral("720P"),
                                            QStringLiteral("a much longer hot word"), QStringLiteral("W")};
    QTest::newRow("empty word between") << QStringList{QStringLiteral("甲"), QString(), QStringLiteral("乙")};
    QTest::newRow("empty word first") << QStringList{QString(), QStringLiteral("乙")};
    QTest::newRow("none") << QStringList{};
    // The expectations do not change for this row: labels that run past the panel's right edge are
    // still created in the same line, not wrapped, dropped or hidden.
    QTest::newRow("more than the panel holds")
        << QStringList{QStringLiteral("一二三四五六七八"), QStringLiteral("一二三四五六七八"),
                       QStringLiteral("一二三四五六七八"), QStringLiteral("一二三四五六七八"),
                       QStringLiteral("一二三四五六七八")};
}

void TestMainForm::startupReplyApplied() {
    QFETCH(QStringList, hotwords);
    std::vector<std::u16string> words;
    for (const QString& w : hotwords) {
        words.push_back(w.toStdU16String());
    }
    // "av1" appears twice on purpose: the list must be taken over in order with its duplicates, as
    // checked below.
    Started s = Start(ClientIniBody(words, {u"av1", u"av2", u"av1"}, {u"片名"}));
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    QVERIFY(f.MainPageControl->isVisible());
    QVERIFY(!f.FirstLoadingLabel->isVisible());
    QCOMPARE(Texts(f.AVList()),
             (QStringList{QStringLiteral("av1"), QStringLiteral("av2"), QStringLiteral("av1")}));
    QCOMPARE(Texts(f.MovieList()), QStringList{QStringLiteral("片名")});

    const std::vector<QLabel*>& labels = f.HotwordLabels();
    // One label per word, and an empty word gets its label too.
    QCOMPARE(static_cast<int>(labels.size()), hotwords.size());
    // Tracks the expected left edge: the first label starts at 116 and the next starts 5 pixels
    // after the previous one ends. For the row with the empty word first, that label is 85 wide,
    // so the second one is expected at 116 + 85 + 5 = 206.
    int left = 116;
    for (int i = 0; i < hotwords.size(); ++i) {
        QLabel* label = labels[static_cast<std::size_t>(i)];
        QCOMPARE(label->text(), hotwords[i]);
        QCOMPARE(label->parentWidget(), static_cast<QWidget*>(f.MainTopPanel));
        QCOMPARE(label->pos(), QPoint(left, 74));
        // The width of a word is measured with the label's own font, so the test does not depend
        // on which fonts are installed. An empty word would measure 0 and has the fixed width 85
        // instead.
        const int expectedWidth =
            hotwords[i].isEmpty() ? 85 : label->fontMetrics().horizontalAdvance(hotwords[i]);
        QCOMPARE(label->width(), expectedWidth);
        QVERIFY(label->isVisible());
        left += expectedWidth + 5;
    }
}

void TestMainForm::secondStartupReplyAddsARow() {
    Started s = Start(ClientIniBody({u"一", u"二"}, {u"a"}, {u"m"}));
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    QCOMPARE(f.HotwordLabels().size(), std::size_t{2});
    // Remembered so that the second reply can be shown not to move the labels of the first.
    const QRect firstOfFirstRow = f.HotwordLabels()[0]->geometry();

    // The window must be busy again, so that the check after the delivery shows this reply ending
    // the busy state.
    f.BeginBusy(QStringLiteral("again"));
    // The envelope is sealed with the passphrase of the service this window was set up with. The
    // sealed bytes are UTF-8, while the record carries UTF-16, hence the conversion.
    DeliverFromThread(f, Record(kResultReply, Utf8ToUtf16(SealReplyEnvelope(
                                                  kFnClientIni, ClientIniBody({u"三"}, {}, {u"x", u"y"}),
                                                  s.service->Passphrase()))));
    // A plain check is enough, without polling: DeliverFromThread() returns after the window has
    // handled the record.
    QVERIFY(!f.Processing());
    // Lists replaced, not merged.
    QVERIFY(f.AVList().empty());
    QCOMPARE(Texts(f.MovieList()), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    // A new row from offset 0; the earlier labels stay.
    QCOMPARE(f.HotwordLabels().size(), std::size_t{3});
    QCOMPARE(f.HotwordLabels()[0]->geometry(), firstOfFirstRow);
    QVERIFY(f.HotwordLabels()[1]->isVisible());
    // Offsets start over for each reply, so the new label has the same position as the first label
    // of the first reply.
    QCOMPARE(f.HotwordLabels()[2]->pos(), QPoint(116, 74));
    QCOMPARE(f.HotwordLabels()[2]->text(), QStringLiteral("三"));
}

void TestMainForm::hotwordLabelLook() {
    Started s = Start(ClientIniBody({u"hot", u""}, {}, {}));
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    // The form's list holds plain QLabel pointers. The cast checks that the label is the clickable
    // kind.
    auto* label = qobject_cast<TClickLabel*>(f.HotwordLabels()[0]);
    QVERIFY(label != nullptr);
    QCOMPARE(label->font().pointSize(), 18);
    QVERIFY(label->font().underline());
    QCOMPARE(label->font().family(), QStringLiteral("Tahoma"));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
    label->ensurePolished();
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0xFF, 0, 0));
    // A made-up enter event replaces moving the real pointer, so the hover colour can be tested
    // wherever the mouse happens to be. The event is handled before sendEvent() returns.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(label, &enter);
    label->ensurePolished();
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0, 0, 0xFF));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(label, &leave);
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0xFF, 0, 0));

    // A click goes to HotwordClick: a non-empty word starts a search, so the window turns busy.
    BoxWatcher watcher;
    // The click is handled synchronously, so the busy state and its text can be checked right
    // after it. The watcher is already in place for any box the started search may lead to.
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(3, 3));
    QVERIFY(f.Processing());
    QCOMPARE(f.FirstLoadingLabel->text(), QStringLiteral("搜索中，请稍后！"));
}

void TestMainForm::failedExchangesShowTheNetworkBox() {
    // Nothing listens on the port: both start-up exchanges fail.
    const std::uint16_t port = ClosedLoopbackPort();
    // Created before the form, so that no box can open unwatched. A box left waiting for a button
    // press would stop the test.
    BoxWatcher watcher;
    TMainForm f(SettingsFor("127.0.0.1:" + std::to_string(port)));
    f.show();
    // Each failed exchange reports on its own: two failures give two boxes, not one for both.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.Seen().size(), std::size_t{2}, 15000);
    for (const SeenBox& box : watcher.Seen()) {
        QCOMPARE(box.objectName, QStringLiteral("NetworkErrorBox"));
        QCOMPARE(box.text,
                 QStringLiteral("网络通讯失败！错误为：Socket Error # 10061\r\nConnection refused."));
        QCOMPARE(box.title, QStringLiteral("Qarn"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons.size(), 1);
    }
    // A box is counted when it is seen, which can be before it has closed, so this waits until
    // none is open.
    QTRY_VERIFY(BoxWatcher::Open() == nullptr);
    // The start-up busy state stays: label with its text, no tabs.
    QVERIFY(f.Processing());
    QVERIFY(f.FirstLoadingLabel->isVisible());
    QCOMPARE(f.FirstLoadingLabel->text(), QStringLiteral("软件正在初始化，请稍后！"));
    QVERIFY(!f.MainPageControl->isVisible());
    QVERIFY(f.HotwordLabels().empty());
}

void TestMainForm::namesOutsideTheTableAreDropped_data() {
    // The wrong names are near misses of the real one, to show that matching is exact: case
    // counts, spaces are not trimmed and a prefix does not match.
    QTest::addColumn<QString>("name");
    QTest::newRow("lower case") << QStringLiteral("nyx.qarn.desktop.clientini");
    QTest::newRow("upper case") << QStringLiteral("NYX.QARN.DESKTOP.CLIENTINI");
    QTest::newRow("trailing space") << QStringLiteral("Nyx.Qarn.Desktop.ClientIni ");
    QTest::newRow("prefix only") << QStringLiteral("Nyx.Qarn.Desktop");
    QTest::newRow("unknown") << QStringLiteral("Nyx.Qarn.Desktop.Logout");
    QTest::newRow("empty") << QString();
}

void TestMainForm::namesOutsideTheTableAreDropped() {
    QFETCH(QString, name);
    // The service answers the start-up data under the wrong name: it must be dropped silently.
    auto service = std::make_unique<FakeService>();
    const std::u16string body = ClientIniBody({u"word"}, {u"a"}, {u"m"});
    // SetReply() takes a finished reply, unlike SetBody(), so the envelope can carry a name other
    // than the one it answers. Body and passphrase are good, which leaves the name as the sole
    // reason to drop it.
    service->SetReply(kFnClientIni, {SealReplyEnvelope(name.toStdU16String(), body, service->Passphrase())});
    service->SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""));
    BoxWatcher watcher;
    TMainForm f(SettingsFor(service->HostPort()));
    f.show();
    // This shows that both requests arrived, not that their replies have been handled.
    QTRY_COMPARE(service->Calls().size(), std::size_t{2});
    // Deliver it once more directly, to know it has been handled before looking.
    DeliverFromThread(f, Record(kResultReply, Utf8ToUtf16(SealReplyEnvelope(name.toStdU16String(), body,
                                                                            service->Passphrase()))));
    // Gives the service's own reply, and any box it might open, time to appear before the checks
    // that nothing happened.
    QTest::qWait(200);
    QVERIFY(watcher.Seen().empty());
    // Had the body been applied, the busy state would have ended and the lists would be filled.
    QVERIFY(f.Processing());
    QVERIFY(f.AVList().empty());
    QVERIFY(f.HotwordLabels().empty());
    QVERIFY(!f.MainPageControl->isVisible());
}

void TestMainForm::unreadableRepliesReachTheErrorReport_data() {
    QTest::addColumn<QString>("envelope"); // "%sealed:<name>|<body>" builds a sealed envelope
    // The text the error report must show. Failures of the outer envelope come first in the table,
    // then envelopes that open properly but hold an unusable body.
    QTest::addColumn<QString>("message");
    const QString noRecord = QString::fromUtf8(kNoRecordText);
    QTest::newRow("empty reply") << QString() << noRecord;
    QTest::newRow("reply not JSON") << QStringLiteral("<html>502</html>") << noRecord;
    QTest::newRow("reply null") << QStringLiteral("null") << noRecord;
    QTest::newRow("envelope of wrong shape")
        << QStringLiteral("[{\"FunctionName\":\"x\"}]") << QStringLiteral("Marshalling error");
    QTest::newRow("field not sealed") << QStringLiteral("{\"FunctionName\":\"abc\",\"BodyString\":\"\"}")
                                      << QStringLiteral("System Error.  Code: -2146893819.\r\nBad Data.");
    // From this row on the envelope itself is readable, so the failure comes from the handler
    // chosen by the name.
    QTest::newRow("start-up body null")
        << QStringLiteral("%sealed:Nyx.Qarn.Desktop.ClientIni|null") << noRecord;
    QTest::newRow("start-up body empty") << QStringLiteral("%sealed:Nyx.Qarn.Desktop.ClientIni|") << noRecord;
    QTest::newRow("start-up body wrong type")
        << QStringLiteral("%sealed:Nyx.Qarn.Desktop.ClientIni|{\"Hotwords\":5}")
        << QStringLiteral("Marshalling error");
    QTest::newRow("update body not JSON")
        << QStringLiteral("%sealed:Nyx.Qarn.Desktop.CheckUpdate|yes") << noRecord;
}

void TestMainForm::unreadableRepliesReachTheErrorReport() {
    QFETCH(QString, envelope);
    QFETCH(QString, message);
    // The held start-up reply keeps the window busy and empty while the bad record is handled. It
    // also serves later to show that the window still works.
    Started s = Start(DefaultIni(), /*hold=*/true);
    TMainForm& f = *s.form;
    std::u16string wire = envelope.toStdU16String();
    // Sealing needs the passphrase of the service started in this run, so the table gives just a
    // recipe. The prefix is 8 characters long; "%sealed:Nyx.Qarn.Desktop.ClientIni|null" gives the
    // name and the body "null". With nothing after the bar, split() keeps an empty second part,
    // which gives the empty body. A body in the table must not contain a bar itself. Other rows
    // are delivered as they stand.
    if (envelope.startsWith(QStringLiteral("%sealed:"))) {
        const QStringList parts = envelope.mid(8).split(QLatin1Char('|'));
        wire = Utf8ToUtf16(
            SealReplyEnvelope(parts[0].toStdU16String(), parts[1].toStdU16String(), s.service->Passphrase()));
    }
    BoxWatcher watcher;
    DeliverFromThread(f, Record(kResultReply, wire));
    // The request thread got its answer back; the error went to the default report and the program goes on.
    QTRY_COMPARE(watcher.Seen().size(), std::size_t{1});
    QCOMPARE(watcher.Seen()[0].objectName, QStringLiteral("DefaultErrorReport"));
    QCOMPARE(watcher.Seen()[0].text, message);
    // A failed reply neither ends the busy state nor leaves partial data behind.
    QVERIFY(f.Processing());
    QVERIFY(f.HotwordLabels().empty());
    QVERIFY(f.AVList().empty());
    // Still working: the held start-up reply is applied afterwards.
    s.service->Release();
    QTRY_VERIFY(!f.Processing());
    QCOMPARE(f.HotwordLabels().size(), std::size_t{2});
}

void TestMainForm::replyHandledWhileABoxIsOpen() {
    // The update check fails at once (connection closed without an answer) and its box stays open; the
    // start-up reply is released only then and must be applied inside the box's event loop. The checks run
    // from the watcher, because the box's loop holds the test's own code until it closes.
    auto service = std::make_unique<FakeService>();
    service->SetBody(kFnClientIni, DefaultIni(), /*held=*/true);
    service->SetReply(kFnCheckUpdate, {std::string(), false, /*hangUp=*/true});
    BoxWatcher watcher;
    TMainForm f(SettingsFor(service->HostPort()));

    bool released = false;
    bool busyWhenOpened = false;
    bool appliedWhileOpen = false;
    std::size_t labelsWhileOpen = 0;
    QElapsedTimer sinceRelease;
    // The decider is asked repeatedly while a box is open: false leaves the box open, true lets
    // the watcher close it. The first call notes the state and releases the reply, later calls
    // wait for it to be applied, and the last one records what the window looks like with the box
    // still open.
    watcher.SetDecider([&](QMessageBox* box) {
        if (!released) {
            busyWhenOpened = f.Processing() && box->objectName() == QLatin1String("NetworkErrorBox");
            service->Release();
            released = true;
            sinceRelease.start();
            return false;
        }
        // After 10 seconds the box is closed anyway, so a reply that is never applied ends in a
        // failed check and not in a hang. The limit is below the 20 seconds the test allows in
        // all.
        if (f.Processing() && sinceRelease.elapsed() < 10000) {
            return false; // keep the box open until the start-up reply has been applied
        }
        appliedWhileOpen = !f.Processing() && f.MainPageControl->isVisible();
        labelsWhileOpen = f.HotwordLabels().size();
        return true;
    });
    f.show();
    // `released` is part of the condition because no box is open before the first one appears
    // either.
    QTRY_VERIFY_WITH_TIMEOUT(released && BoxWatcher::Open() == nullptr, 20000);
    QVERIFY(busyWhenOpened);
    QVERIFY(appliedWhileOpen);
    QCOMPARE(labelsWhileOpen, std::size_t{2});
    QCOMPARE(watcher.Seen().size(), std::size_t{1});
    // Just the fixed beginning is compared, since the rest depends on how the broken connection is
    // reported.
    QVERIFY(watcher.Seen()[0].text.startsWith(QStringLiteral("网络通讯失败！错误为：")));
}

void TestMainForm::noticeBox() {
    Started s = Start(DefaultIni());
    TMainForm& f = *s.form;
    // Waiting for start-up to finish first means that the notice is the one box the watcher can
    // see.
    QTRY_VERIFY(!f.Processing());
    BoxWatcher watcher;
    f.ShowNotice(QStringLiteral("一条消息")); // returns once the watcher pressed the button
    QCOMPARE(watcher.Seen().size(), std::size_t{1});
    const SeenBox& box = watcher.Seen()[0];
    QCOMPARE(box.objectName, QStringLiteral("MainMSG"));
    QCOMPARE(box.title, QStringLiteral("消息"));
    QCOMPARE(box.text, QStringLiteral("一条消息"));
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("确定")});
    // A notice is independent of the busy state: showing and closing it does not make the window
    // busy.
    QVERIFY(!f.Processing());
}

void TestMainForm::busyStateTransitions() {
    Started s = Start(DefaultIni());
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    f.EndBusy(); // not busy: the tab strip stays
    QVERIFY(!f.Processing());
    QVERIFY(f.MainPageControl->isVisible());
    QVERIFY(!f.FirstLoadingLabel->isVisible());

    f.BeginBusy(QStringLiteral("一"));
    f.BeginBusy(QStringLiteral("二")); // already busy: only the text changes
    QVERIFY(f.Processing());
    QCOMPARE(f.FirstLoadingLabel->text(), QStringLiteral("二"));
    QVERIFY(f.FirstLoadingLabel->isVisible());
    QVERIFY(!f.MainPageControl->isVisible());
    QVERIFY(f.MainTopPanel->isVisible());

    // Busy calls are not counted: one EndBusy() ends the state after two calls of BeginBusy().
    f.EndBusy();
    QVERIFY(!f.Processing());
    QCOMPARE(f.FirstLoadingLabel->text(), QStringLiteral("二"));
    QVERIFY(!f.FirstLoadingLabel->isVisible());
    QVERIFY(f.MainPageControl->isVisible());
}

void TestMainForm::openInBrowser_data() {
    QTest::addColumn<QString>("address");
    // Decides how strict the check is: with true, only http and https addresses with a host are
    // handed on; with false, the mailto row shows that other schemes pass.
    QTest::addColumn<bool>("fromService");
    QTest::addColumn<QString>("handedOn"); // empty: nothing handed on
    QTest::newRow("empty") << QString() << false << QString();
    QTest::newRow("empty from service") << QString() << true << QString();
    QTest::newRow("http") << QStringLiteral("http://127.0.0.1:9/a.zip") << false
                          << QStringLiteral("http://127.0.0.1:9/a.zip");
    QTest::newRow("https from service") << QStringLiteral("https://127.0.0.1:9/new.exe") << true
                                        << QStringLiteral("https://127.0.0.1:9/new.exe");
    // The scheme is recognised whatever its case. It is expected in lower case because QUrl
    // normalises it.
    QTest::newRow("HTTP upper case from service")
        << QStringLiteral("HTTP://127.0.0.1:9/x") << true << QStringLiteral("http://127.0.0.1:9/x");
    QTest::newRow("file from service") << QStringLiteral("file:///etc/passwd") << true << QString();
    QTest::newRow("javascript from service") << QStringLiteral("javascript:alert(1)") << true << QString();
    QTest::newRow("ftp from service") << QStringLiteral("ftp://127.0.0.1/x") << true << QString();
    QTest::newRow("no scheme from service") << QStringLiteral("/usr/bin/xterm") << true << QString();
    // The scheme alone is not enough: this address has no host and is refused.
    QTest::newRow("http without host from service") << QStringLiteral("http:relative") << true << QString();
    QTest::newRow("mailto from a setting")
        << QStringLiteral("mailto:qarn@example.org") << false << QStringLiteral("mailto:qarn@example.org");
}

void TestMainForm::openInBrowser() {
    QFETCH(QString, address);
    QFETCH(bool, fromService);
    QFETCH(QString, handedOn);
    Started s = Start(DefaultIni(), /*hold=*/true);
    // Must exist before the call, so that the address is recorded and does not reach a real
    // browser.
    UrlRecorder urls;
    BoxWatcher watcher;
    s.form->OpenInBrowser(address, fromService);
    QCOMPARE(urls.Addresses(), handedOn.isEmpty() ? QStringList() : QStringList{handedOn});
    // Refusing an address is silent; the short wait would let a queued box show up.
    QTest::qWait(50);
    QVERIFY(watcher.Seen().empty());
}

void TestMainForm::tabCloseRule() {
    Started s = Start(DefaultIni());
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    QTabWidget* pages = f.MainPageControl;
    // QPointer turns null when its widget is deleted, so the test can tell that a closed page was
    // released without touching freed memory.
    QList<QPointer<QWidget>> results;
    // The two fixed tabs have indexes 0 and 1, so "result0" to "result3" land at 2 to 5 and the
    // count becomes 6.
    for (int i = 0; i < 4; ++i) {
        auto* sheet = new QWidget;
        sheet->setObjectName(QStringLiteral("result%1").arg(i));
        pages->addTab(sheet, QStringLiteral("r%1").arg(i));
        results << sheet;
    }
    auto names = [pages] {
        QStringList out;
        for (int i = 0; i < pages->count(); ++i) {
            out << pages->widget(i)->objectName();
        }
        return out;
    };
    // Emits the signal that a click on a tab's close button would send, so the form's own
    // connection is tested.
    auto requestClose = [pages](int index) { emit pages->tabCloseRequested(index); };

    // The fixed tabs refuse, active or not.
    for (int index : {0, 1}) {
        pages->setCurrentIndex(index);
        requestClose(index);
        QCOMPARE(pages->count(), 6);
        QCOMPARE(pages->currentIndex(), index);
    }
    // Set to true before each direct call, so the refusal of a fixed tab must come from the
    // handler clearing it. For a result tab it stays true.
    bool canClose = true;
    f.MainPageControlClose(f.MainTabSheet, canClose);
    QVERIFY(!canClose);
    canClose = true;
    f.MainPageControlClose(results[0], canClose);
    QVERIFY(canClose);

    // A middle result tab: removed, released, and the tab now at its place becomes active.
    pages->setCurrentIndex(3);
    requestClose(3);
    QCOMPARE(names(),
             (QStringList{QStringLiteral("MainTabSheet"), QStringLiteral("TaobaoTabSheet"),
                          QStringLiteral("result0"), QStringLiteral("result2"), QStringLiteral("result3")}));
    QCOMPARE(pages->currentWidget(), results[2].data());
    // Polled because the page may be deleted later from the event loop and not within the close
    // request.
    QTRY_VERIFY(results[1].isNull());

    // The last tab: the new last tab becomes active.
    pages->setCurrentIndex(4);
    requestClose(4);
    QCOMPARE(pages->currentWidget(), results[2].data());
    QTRY_VERIFY(results[3].isNull());

    // Closing the rest leaves the two fixed tabs at their places.
    requestClose(3);
    requestClose(2);
    QCOMPARE(names(), (QStringList{QStringLiteral("MainTabSheet"), QStringLiteral("TaobaoTabSheet")}));
    QCOMPARE(pages->currentIndex(), 1);
    QCOMPARE(pages->tabText(0), QStringLiteral("首页"));
    QCOMPARE(pages->tabText(1), QStringLiteral("淘宝热购"));
}

void TestMainForm::wheelDoesNotSwitchTabs() {
    Started s = Start(DefaultIni());
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    // The third tab gives index 1 a neighbour on both sides, so a wheel step in either direction
    // would have somewhere to go.
    f.MainPageControl->addTab(new QWidget, QStringLiteral("r"));
    QTabBar* bar = f.MainPageControl->tabBar();
    f.MainPageControl->setCurrentIndex(1);
    // 120 is one notch of an ordinary wheel. Both directions are tried, and the index is checked
    // after each step so that a move there and back cannot go unnoticed.
    for (int delta : {-120, 120, -120, -120}) {
        const QPointF at = bar->tabRect(1).center();
        QWheelEvent wheel(at, bar->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &wheel);
        QCOMPARE(f.MainPageControl->currentIndex(), 1);
    }
}

void TestMainForm::exceptionInAClickHandlerIsReported() {
    Started s = Start(DefaultIni());
    TMainForm& f = *s.form;
    QTRY_VERIFY(!f.Processing());
    // Any handler, wired the way the window wires all of its handlers: here one that fails half-way.
    int reached = 0;
    // Declared after the window, so it is destroyed first and takes itself off the parent's child
    // list; the form then does not try to delete an object on the stack.
    QPushButton button(QStringLiteral("x"), &f);
    // Reporting() wraps the handler and turns an exception into the default error report. Without
    // it the exception would leave a slot and pass through Qt's event code, which does not support
    // that.
    QObject::connect(&button, &QPushButton::clicked, Reporting([&reached] {
        ++reached;
        throw EMarshallingError();
    }));
    button.show();
    BoxWatcher watcher;
    QTest::mouseClick(&button, Qt::LeftButton);
    QTRY_COMPARE(watcher.Seen().size(), std::size_t{1});
    QCOMPARE(watcher.Seen()[0].objectName, QStringLiteral("DefaultErrorReport"));
    QCOMPARE(watcher.Seen()[0].text, QStringLiteral("Marshalling error"));
    QCOMPARE(watcher.Seen()[0].buttons.size(), 1);
    // The program goes on: the next click is handled and reported again.
    QTest::mouseClick(&button, Qt::LeftButton);
    QTRY_COMPARE(watcher.Seen().size(), std::size_t{2});
    // Both clicks reached the handler, so the first exception did not break the connection.
    QCOMPARE(reached, 2);
}

void TestMainForm::goneWindowDropsTheRecord() {
    auto service = std::make_unique<FakeService>();
    // Both answers are held, so the request threads are still waiting for the service when the
    // window is destroyed.
    service->SetBody(kFnClientIni, DefaultIni(), /*held=*/true);
    service->SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""), /*held=*/true);
    // Declared outside the block so that this strong reference outlives the form, as one held by a
    // request thread would.
    std::shared_ptr<IRestReceiver> receiver;
    {
        TMainForm f(SettingsFor(service->HostPort()));
        receiver = f.MainHandle().lock();
        // Waits until both requests have reached the service, so the window really goes while they
        // are under way. The window is never shown here; the exchanges start without that.
        QTRY_COMPARE(service->Calls().size(), std::size_t{2});
    }
    // The form is gone; a record delivered to what the threads hold is dropped without harm.
    BoxWatcher watcher;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // A failure record is used because it would show a box if it were still handled, which the
        // watcher would notice.
        receiver->RestResult(Record(kResultFailure, u"late"));
        done = true;
    });
    QTRY_VERIFY(done);
    worker.join();
    service->Release(); // the held exchanges now end against no window
    // Time for the two ending exchanges to deliver their results, so that a box caused by them
    // would be seen.
    QTest::qWait(300);
    QVERIFY(watcher.Seen().empty());
}

// A request thread that delivers after the window is gone, or while the window goes, returns without waiting
// for the GUI thread (which may be tearing the application down, or waiting for that very thread), and the
// record is dropped.
void TestMainForm::lateDeliveryReleasesTheThread_data() {
    QTest::addColumn<bool>("whileWaiting");
    QTest::newRow("window gone before") << false;
    QTest::newRow("window goes while the delivery waits") << true;
}

void TestMainForm::lateDeliveryReleasesTheThread() {
    QFETCH(bool, whileWaiting);
    auto service = std::make_unique<FakeService>();
    service->SetBody(kFnClientIni, DefaultIni(), /*held=*/true);
    service->SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""), /*held=*/true);
    auto form = std::make_unique<TMainForm>(SettingsFor(service->HostPort()));
    std::shared_ptr<IRestReceiver> receiver = form->MainHandle().lock();
    if (!whileWaiting)
        form.reset();
    BoxWatcher watcher;
    // std::launch::async forces a thread of its own; the default policy could put the call off
    // until the future is waited on, and it would then run on this thread.
    auto delivered =
        std::async(std::launch::async, [&] { receiver->RestResult(Record(kResultFailure, u"late")); });
    if (whileWaiting) {
        // The worker has handed its record over and waits; this thread handles no event meanwhile.
        QVERIFY(delivered.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
        form.reset();
    }
    // No event is handled on this thread while it waits.
    const bool returned = delivered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    QTRY_VERIFY_WITH_TIMEOUT(delivered.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 10000);
    QVERIFY2(returned, "the request thread waited for the GUI thread although the window was gone");
    service->Release();
    QTest::qWait(200);
    QVERIFY(watcher.Seen().empty());
}

// A key press without a key code (an unmapped key, or text from an input method) types its text.
void TestMainForm::keyWithoutCodeReachesTheEdit() {
    Started s = Start(DefaultIni());
    QLineEdit* edit = s.form->Search_Keywords_Edit;
    edit->clear();
    edit->setFocus();
    // Key code 0 leaves the text as the only thing that says what was typed.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("é"));
    QApplication::sendEvent(edit, &press);
    QCOMPARE(edit->text(), QStringLiteral("é"));
    // An ordinary key follows to show that normal typing still works and continues behind the
    // first character.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(edit, &typed);
    QCOMPARE(edit->text(), QStringLiteral("éa"));
}

int main(int argc, char** argv) {
    return RunGuiTest<TestMainForm>(argc, argv);
}

#include "test_mainform.moc"
