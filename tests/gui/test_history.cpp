// The search history: the last 100 keyword texts searched, newest first, kept in the XDG data place across
// restarts; the keyword edit completes from it; its context menu clears it.

#include "MainFormTestSupport.h"

#include "SearchHistory.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStringListModel>
#include <QTemporaryDir>

using namespace qarn;
using namespace qarn::test;

namespace {

QString ReadText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void WriteText(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QStringList MenuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

} // namespace

class HistoryTest final : public QObject {
    Q_OBJECT

private:
    FakeService service_;
    BoxWatcher boxes_;

    // A started window whose history lives in `file`.
    std::unique_ptr<TMainForm> Window(const QString& file = {}) {
        service_.SetDefaultReplies();
        auto form = std::make_unique<TMainForm>(SettingsFor(service_.HostPort()), nullptr, file);
        form->resize(1040, 600);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()) ||
            !QTest::qWaitFor([&] { return !form->Processing() && !form->HotwordLabels().empty(); }, 20000))
            return nullptr;
        return form;
    }

    static QStringList Popup(TMainForm& form) {
        QAbstractItemView* popup = form.KeywordCompleter()->popup();
        QStringList out;
        if (!popup->isVisible())
            return out;
        for (int i = 0; i < popup->model()->rowCount(); ++i)
            out << popup->model()->index(i, 0).data().toString();
        return out;
    }

    // Until the service has seen more than `before` searches and the window has handled the reply (the
    // default reply finds nothing: its notice is answered by the watcher).
    bool WaitSearched(TMainForm& form, std::size_t before) {
        return QTest::qWaitFor(
            [&] {
                return service_.SeenSearches().size() > before && !form.Processing() &&
                       BoxWatcher::Open() == nullptr;
            },
            10000);
    }

private slots:
    void init() { boxes_.Clear(); }

    // --- the history itself ---

    void addOrder_data() {
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("newest first") << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"};
        QTest::newRow("again moves to the front") << QStringList{"a", "b", "a"} << QStringList{"a", "b"};
        QTest::newRow("blank texts are not kept") << QStringList{"a", "  ", "", "\t"} << QStringList{"a"};
        QTest::newRow("kept as typed") << QStringList{" a b ", "A B"} << QStringList{"A B", " a b "};
        QStringList many;
        QStringList last100;
        for (int i = 0; i < 105; ++i)
            many << QStringLiteral("word %1").arg(i);
        for (int i = 104; i >= 5; --i)
            last100 << QStringLiteral("word %1").arg(i);
        QTest::newRow("the last 100") << many << last100;
    }
    void addOrder() {
        QFETCH(QStringList, added);
        QFETCH(QStringList, entries);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("sub/history.json"));
        {
            TSearchHistory history(file);
            for (const QString& text : added)
                history.Add(text);
            QCOMPARE(history.Entries(), entries);
            QCOMPARE(history.Model()->stringList(), entries);
        }
        // Read back by the next program run; the file is the user's alone.
        TSearchHistory again(file);
        QCOMPARE(again.Entries(), entries);
        QCOMPARE(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
    }

    void damagedFile_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("not JSON") << QByteArray("not json") << QStringList{};
        QTest::newRow("an object") << QByteArray(R"({"a":1})") << QStringList{};
        QTest::newRow("mixed") << QByteArray(R"(["x", 5, "", null, "x", "y"])") << QStringList{"x", "y"};
        QTest::newRow("empty file") << QByteArray() << QStringList{};
    }
    void damagedFile() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, entries);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("history.json"));
        WriteText(file, content);
        TSearchHistory history(file);
        QCOMPARE(history.Entries(), entries);
        history.Add(QStringLiteral("z"));
        QCOMPARE(TSearchHistory(file).Entries(), QStringList{"z"} + entries);
    }

    // --- in the window ---

    // Every search started is kept, however it was started; refused ones are not. The history lives in the
    // XDG data place and outlives the window.
    void windowKeepsWhatItSearches() {
        const QString file = TSearchHistory::DefaultFile();
        QCOMPARE(file, qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Qarn/search-history.json"));
        QFile::remove(file);
        {
            auto form = Window();
            QVERIFY(form);
            QVERIFY(form->SearchHistory().Entries().isEmpty());
            form->Search_Keywords_Edit->setText(QStringLiteral("typed"));
            auto before = service_.SeenSearches().size();
            QTest::keyClick(form->Search_Keywords_Edit, Qt::Key_Return);
            QVERIFY(WaitSearched(*form, before));
            before = service_.SeenSearches().size();
            QTest::mouseClick(form->HotwordLabels().front(), Qt::LeftButton);
            QVERIFY(WaitSearched(*form, before));
            form->Search_Keywords_Edit->clear();
            QTest::mouseClick(form->Search_Button, Qt::LeftButton); // refused: empty
            form->BeginBusy(QStringLiteral("搜索中，请稍后！"));
            form->StartSearch(QStringLiteral("while busy")); // refused: busy
            form->EndBusy();
            QTRY_VERIFY(BoxWatcher::Open() == nullptr);
            QCOMPARE(form->SearchHistory().Entries(), (QStringList{"热词一", "typed"}));
        }
        auto again = Window();
        QVERIFY(again);
        QCOMPARE(again->SearchHistory().Entries(), (QStringList{"热词一", "typed"}));
        QVERIFY(ReadText(file).contains(QStringLiteral("热词一")));
        QFile::remove(file);
    }

    // Typing shows the entries holding the text, newest first, never one equal to the text; Enter searches
    // the edit's text, or the entry picked with the arrow keys; a click on an entry searches it.
    void completion() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("h.json"));
        WriteText(file, R"(["movie 1080p", "Sintel", "Movie 720p", "other"])");
        auto form = Window(file);
        QVERIFY(form);
        QLineEdit* edit = form->Search_Keywords_Edit;
        edit->setFocus();

        QTest::keyClicks(edit, QStringLiteral("movie"));
        QTRY_COMPARE(Popup(*form), (QStringList{"movie 1080p", "Movie 720p"}));
        QTest::keyClicks(edit, QStringLiteral(" 7"));
        QTRY_COMPARE(Popup(*form), QStringList{"Movie 720p"});
        // Enter with nothing picked: the typed text is searched, as without the popup.
        auto before = service_.SeenSearches().size();
        QTest::keyClick(form->KeywordCompleter()->popup(), Qt::Key_Return);
        QVERIFY(WaitSearched(*form, before));
        QCOMPARE(SearchedTexts(service_).back(), QStringLiteral("movie 7"));
        QVERIFY(!form->KeywordCompleter()->popup()->isVisible());

        // An entry equal to the text is no completion.
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("Sintel"));
        QTest::qWait(100);
        QCOMPARE(Popup(*form), QStringList{});

        // Down opens the whole history on an empty edit; Down again picks the first entry, Enter searches it.
        edit->clear();
        QTest::keyClick(edit, Qt::Key_Down);
        QTRY_COMPARE(Popup(*form).size(), 5);
        QCOMPARE(Popup(*form).front(), QStringLiteral("movie 7"));
        QTest::keyClick(form->KeywordCompleter()->popup(), Qt::Key_Down);
        QTest::keyClick(form->KeywordCompleter()->popup(), Qt::Key_Down);
        before = service_.SeenSearches().size();
        QTest::keyClick(form->KeywordCompleter()->popup(), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(WaitSearched(*form, before));
        QCOMPARE(SearchedTexts(service_).back(), QStringLiteral("movie 1080p"));
        QCOMPARE(edit->text(), QStringLiteral("movie 1080p"));

        // A click on an entry searches it.
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("oth"));
        QTRY_COMPARE(Popup(*form), QStringList{"other"});
        QAbstractItemView* popup = form->KeywordCompleter()->popup();
        before = service_.SeenSearches().size();
        QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                          popup->visualRect(popup->model()->index(0, 0)).center());
        QVERIFY(WaitSearched(*form, before));
        QCOMPARE(SearchedTexts(service_).back(), QStringLiteral("other"));
        QCOMPARE(form->SearchHistory().Entries().front(), QStringLiteral("other"));
    }

    // The edit's menu offers 清除搜索历史 once there is a history; it empties the history and its file.
    void clearFromTheEditMenu() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("h.json"));
        auto form = Window(file);
        QVERIFY(form);
        const QStringList plain{"撤销", "-", "复制", "剪切", "粘贴", "删除", "-", "全选"};
        std::unique_ptr<QMenu> menu(form->CreateEditMenu(nullptr));
        QCOMPARE(MenuTexts(menu.get()), plain);

        const auto before = service_.SeenSearches().size();
        form->StartSearch(QStringLiteral("to forget"));
        QVERIFY(WaitSearched(*form, before));
        QVERIFY(QFile::exists(file));
        menu.reset(form->CreateEditMenu(nullptr));
        QCOMPARE(MenuTexts(menu.get()), plain + QStringList({"-", "清除搜索历史"}));
        menu->actions().last()->trigger();
        QVERIFY(form->SearchHistory().Entries().isEmpty());
        QVERIFY(!QFile::exists(file));
        menu.reset(form->CreateEditMenu(nullptr));
        QCOMPARE(MenuTexts(menu.get()), plain);
        // Nothing left to complete from.
        form->Search_Keywords_Edit->clear();
        QTest::keyClicks(form->Search_Keywords_Edit, QStringLiteral("to"));
        QTest::keyClick(form->Search_Keywords_Edit, Qt::Key_Down);
        QTest::qWait(100);
        QCOMPARE(Popup(*form), QStringList{});
    }
};

int main(int argc, char** argv) {
    return RunGuiTest<HistoryTest>(argc, argv);
}

#include "test_history.moc"
