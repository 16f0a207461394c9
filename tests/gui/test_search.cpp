// Starting searches: the four triggers, the refusals, and what reaches the service.

#include "MainFormTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <condition_variable>
#include <set>

using namespace qarn;
using namespace qarn::test;

// Runs one started window against one in-process service for the whole class and checks what each
// trigger makes the window send, show and leave in the edit. The service's log keeps growing from
// test to test, so a test notes the count before it acts, waits for one more entry and reads the
// last one. Between tests, init() brings the shared window back to idle and removes seeds,
// scripted repliers and recorded boxes. Refusals are checked the other way round: the log must not
// grow, and the expected notices must appear.
class SearchTest final : public QObject {
    Q_OBJECT

private:
    // Declared before window_, so the service outlives the window that talks to it.
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;

    // Dereferences window_, so it may be used only between initTestCase() and cleanupTestCase().
    TMainForm& Form() { return window_->form; }
    QLineEdit* Edit() { return Form().Search_Keywords_Edit; }

    // Waits until the service has seen `count` searches and the window has handled the last reply.
    bool WaitSearches(std::size_t count) {
        // Both conditions matter: the service records a request before it answers, so the count
        // alone would be met while the reply is still on its way, and an idle window alone would
        // also fit a search that never started. The count is a minimum; after 10 seconds the
        // result is false.
        return QTest::qWaitFor(
            [&] { return service_.SeenSearches().size() >= count && !Form().Processing(); }, 10000);
    }

private slots:
    void initTestCase() {
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
        // A box raised during start-up would otherwise be wiped unseen by the first init().
        QVERIFY(boxes_.Seen().empty());
    }

    // Qt Test calls this before each test function and again before each data row.
    void init() {
        // A reply still pending from a failed test would make the next trigger be refused as busy.
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        boxes_.Clear();
        Form().SetRandomSeedForTesting(std::nullopt);
        // An empty function makes the service fall back to its stored search reply.
        service_.SetSearchReplier({});
    }

    // Enter or Return, with or without modifiers, searches the edit's text; the key still reaches the edit.
    void enterSearches_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier);
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier);
        QTest::newRow("Ctrl+Alt+Shift+Return")
            << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    }
    void enterSearches() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        // The row's tag is part of the text, so the last recorded search cannot be mistaken for
        // one from an earlier row.
        const QString text = QStringLiteral("关键词 %1").arg(QTest::currentDataTag());
        Edit()->setText(text);
        int returnPressed = 0;
        // Counts the edit's own reaction to the key; the count is compared only for the rows
        // without Shift, Ctrl or Alt.
        const auto c = connect(Edit(), &QLineEdit::returnPressed, this, [&] { ++returnPressed; });

        const auto before = service_.SeenSearches().size();
        QTest::keyClick(Edit(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(WaitSearches(before + 1));
        // The lambda refers to a local counter while the edit lives on, so the connection has to
        // end before this function does.
        disconnect(c);

        const auto texts = SearchedTexts(service_);
        QCOMPARE(texts.back(), text);
        // The key was not swallowed: the edit handled it as well.
        if (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier)
            QCOMPARE(returnPressed, 1);
        QCOMPARE(Edit()->text(), text);
        // The default reply has no hits.
        QCOMPARE(boxes_.Texts(kNoticeBox), std::vector<QString>{QStringLiteral("没有搜索到数据！")});
    }

    void otherKeysDoNotSearch() {
        Edit()->setText(QStringLiteral("abc"));
        const auto before = service_.Seen().size();
        for (auto key : {Qt::Key_X, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Escape, Qt::Key_F5})
            QTest::keyClick(Edit(), key);
        // Ctrl+M is carriage return as an ASCII control character, yet it must not count as Enter.
        QTest::keyClick(Edit(), Qt::Key_M, Qt::ControlModifier);
        // There is no event to wait for when nothing should happen, so the loop runs for a fixed
        // time in which a wrongly sent request could arrive.
        QTest::qWait(300);
        QCOMPARE(service_.Seen().size(), before);
        QVERIFY(!Form().Processing());
        // Shows that the keys did reach the edit. The space typed after the x follows it in the
        // text, hence a prefix check instead of equality.
        QVERIFY(Edit()->text().startsWith(QStringLiteral("abcx")));
        QVERIFY(boxes_.Seen().empty());
    }

    // What the service receives: the text unchanged (blanks, spaces at both ends, tabs, characters outside
    // the basic plane), no access token.
    void searchedTextUnchanged_data() {
        QTest::addColumn<QString>("text");
        // Blanks count as text and are searched; only a zero-length text is refused, as
        // emptyTextRefused() shows.
        QTest::newRow("blanks only") << QStringLiteral("   ");
        QTest::newRow("one blank") << QStringLiteral(" ");
        QTest::newRow("blanks around") << QStringLiteral("  a  b  ");
        QTest::newRow("tab") << QStringLiteral("\tx");
        QTest::newRow("Chinese and emoji") << QStringLiteral("电影 😀 Mixed CASE");
        QTest::newRow("quotes and backslash") << QStringLiteral("a\"b\\c");
    }
    void searchedTextUnchanged() {
        QFETCH(QString, text);
        Edit()->setText(text);
        const auto before = service_.SeenSearches().size();
        QTest::mouseClick(Form().Search_Button, Qt::LeftButton);
        QVERIFY(WaitSearches(before + 1));

        const auto seen = service_.SeenSearches().back();
        // Parses the unsealed body back into the request record, so the checks see the fields as
        // the service would.
        const auto request = FromJsonText<TNyxQarnDesktopSearchRequest>(seen.body);
        QVERIFY(request.has_value());
        QCOMPARE(QString::fromStdU16String(request->SearchString), text);
        QCOMPARE(request->NeedAccessToken, false);
        QVERIFY(request->AccessToken.empty());
        QCOMPARE(Edit()->text(), text);
    }

    void emptyTextRefused() {
        Edit()->clear();
        // Focus starts on the button, so the focus check at the end is not already met before the
        // refusals.
        Form().Search_Button->setFocus();
        const auto before = service_.Seen().size();
        QTest::keyClick(Edit(), Qt::Key_Return);
        QTest::mouseClick(Form().Search_Button, Qt::LeftButton);
        QTest::qWait(300);
        QCOMPARE(service_.Seen().size(), before);
        // One notice for each of the two triggers.
        QCOMPARE(boxes_.Texts(kNoticeBox), (std::vector<QString>{QStringLiteral("请输入要搜索的关键词！"),
                                                                 QStringLiteral("请输入要搜索的关键词！")}));
        QCOMPARE(Form().focusWidget(), static_cast<QWidget*>(Edit()));
        QVERIFY(!Form().Processing());
    }

    void hotwordSearchesItsCaption() {
        // A different text beforehand shows that the caption replaces what the edit held.
        Edit()->setText(QStringLiteral("old text"));
        QLabel* label = Form().HotwordLabels().front();
        QCOMPARE(label->text(), QStringLiteral("热词一"));
        const auto before = service_.SeenSearches().size();
        QTest::mouseClick(label, Qt::LeftButton);
        QVERIFY(WaitSearches(before + 1));
        QCOMPARE(SearchedTexts(service_).back(), QStringLiteral("热词一"));
        QCOMPARE(Edit()->text(), QStringLiteral("热词一"));
    }

    void hotwordNeedsALabel() {
        QPushButton notALabel(QStringLiteral("x"));
        try {
            // Called directly, so the exception arrives in this function instead of passing
            // through Qt's event delivery.
            Form().HotwordClick(&notALabel);
            QFAIL("no error for a sender that is not a label");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid class typecast"));
        }
    }

    // Both menu items draw from their own list; a fixed seed draws the same entry every time.
    void randomPickWithFixedSeed_data() {
        QTest::addColumn<bool>("movies");
        QTest::newRow("N1 我是宅男 (AVList)") << false;
        QTest::newRow("N3 电影爱好者 (MovieList)") << true;
    }
    void randomPickWithFixedSeed() {
        QFETCH(bool, movies);
        QAction* item = movies ? Form().N3 : Form().N1;
        const auto& list = movies ? Form().MovieList() : Form().AVList();
        QCOMPARE(item->text(), movies ? QStringLiteral("电影爱好者") : QStringLiteral("我是宅男"));

        std::set<QString> drawn;
        for (quint64 seed : {7ULL, 7ULL, 12345ULL, 12345ULL}) {
            // Set again before each pick, so both draws for one seed begin alike.
            Form().SetRandomSeedForTesting(seed);
            const auto before = service_.SeenSearches().size();
            item->trigger();
            QVERIFY(WaitSearches(before + 1));
            const QString text = SearchedTexts(service_).back();
            QVERIFY2(std::find(list.begin(), list.end(), text) != list.end(), qPrintable(text));
            QCOMPARE(Edit()->text(), text);
            // The seed is part of the entry, so two seeds that draw the same word still count as
            // two. If 7 and 12345 both drew av-b each time, the set would hold 7=av-b and
            // 12345=av-b, size 2; a second, different draw for 7 would make it 3.
            drawn.insert(QString::number(seed) + QLatin1Char('=') + text);
        }
        // Same seed, same entry: two seeds give at most two distinct pairs.
        QCOMPARE(drawn.size(), std::size_t{2});
    }

    // Without a fixed seed each pick is drawn anew: over 15 picks from 5 entries more than one comes up
    // (all equal by chance: 5 * (1/5)^15).
    void randomPickFreshSeed() {
        std::set<QString> drawn;
        for (int i = 0; i < 15; ++i) {
            const auto before = service_.SeenSearches().size();
            Form().N1Click();
            QVERIFY(WaitSearches(before + 1));
            drawn.insert(SearchedTexts(service_).back());
        }
        // Relies on init() having cleared the fixed seed. The chance of a false failure is about
        // 1.6 in ten billion.
        QVERIFY2(drawn.size() > 1, "every pick drew the same keyword");
        for (const auto& t : drawn)
            QVERIFY(std::find(Form().AVList().begin(), Form().AVList().end(), t) != Form().AVList().end());
    }

    // An empty list reads nothing and starts nothing.
    void randomPickFromEmptyList() {
        // A start-up reply with both lists empty; the lists of before come back the same way.
        const auto withLists = [this](const std::vector<QString>& av, const std::vector<QString>& movies) {
            // Only the two lists are filled; the other fields keep the record's defaults.
            TNyxQarnDesktopClientIniResponse reply;
            for (const QString& word : av)
                reply.AVList.push_back(word.toStdU16String());
            for (const QString& word : movies)
                reply.MovieList.push_back(word.toStdU16String());
            Form().HandleClientIni(ToJsonText(reply));
        };
        // Copies, because the next reply replaces the window's own lists.
        const auto av = Form().AVList();
        const auto movies = Form().MovieList();
        withLists({}, {});
        QVERIFY(Form().AVList().empty() && Form().MovieList().empty());
        Edit()->setText(QStringLiteral("kept"));
        const auto before = service_.Seen().size();
        Form().N1->trigger();
        Form().N3->trigger();
        QTest::qWait(300);
        // Restored before the checks: a failing check returns at once and would leave the shared
        // window without lists for later tests.
        withLists(av, movies);
        QCOMPARE(service_.Seen().size(), before);
        QVERIFY(boxes_.Seen().empty());
        QVERIFY(!Form().Processing());
        QCOMPARE(Edit()->text(), QStringLiteral("kept"));
    }

    // While a search is in flight every trigger gets the wait notice, starts nothing and leaves the edit
    // as it was (also for an empty text: the busy check comes first).
    void busyRefusesEveryTrigger() {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        // Runs on the server's thread, so blocking here holds the reply back while the window's
        // event loop keeps going.
        service_.SetSearchReplier([&](const std::u16string&) {
            std::unique_lock lock(m);
            // The time limit keeps the server's thread from waiting forever if release is never
            // set.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
            return NumberedReply(u"slow", 2);
        });

        Edit()->setText(QStringLiteral("slow"));
        const auto before = service_.SeenSearches().size();
        QTest::keyClick(Edit(), Qt::Key_Return);
        // Checked without waiting: the window must be busy by the time the key event returns.
        QVERIFY(Form().Processing());
        // WaitSearches() would not do here, since it also waits for the window to be idle, which
        // needs the reply held back above.
        QVERIFY(QTest::qWaitFor([&] { return service_.SeenSearches().size() == before + 1; }, 10000));

        Edit()->setText(QStringLiteral("typed while busy"));
        QTest::keyClick(Edit(), Qt::Key_Return);
        Form().Search_ButtonClick();
        Form().HotwordClick(Form().HotwordLabels().back());
        Form().SetRandomSeedForTesting(3);
        Form().N1->trigger();
        Form().N3->trigger();
        Form().StartSearch(QString());
        const QString busy = QStringLiteral("请稍等，正在处理！");
        // Six notices for six attempts: Return, the button, the hotword, N1, N3 and the direct
        // call with an empty text.
        QCOMPARE(boxes_.Texts(kNoticeBox), std::vector<QString>(6, busy));
        QCOMPARE(Edit()->text(), QStringLiteral("typed while busy"));
        QVERIFY(Form().Processing());
        {
            // The flag changes under the mutex, so the replier cannot miss the wake-up between
            // testing it and going to sleep.
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        QVERIFY(QTest::qWaitFor([&] { return !Form().Processing(); }, 10000));
        // The refused attempts were dropped, not queued for when the window became idle.
        QCOMPARE(service_.SeenSearches().size(), before + 1);
        // The held search still completes normally and its tab becomes the current one.
        QCOMPARE(Form().MainPageControl->tabText(Form().MainPageControl->currentIndex()),
                 QStringLiteral("slow"));
        // The replier refers to this function's locals, so the service must let go of it before
        // they disappear.
        service_.SetSearchReplier({});
    }

    // Destroys the window while the service and the box watcher still exist.
    void cleanupTestCase() { window_.reset(); }
};

int main(int argc, char** argv) {
    return RunGuiTest<SearchTest>(argc, argv);
}

#include "test_search.moc"
