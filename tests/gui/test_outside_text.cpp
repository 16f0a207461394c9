// Text from outside (reply fields, the failure text of an exchange, the keyword) is shown exactly as it
// stands on every surface of the window: hot words, the result tab's caption, a row's subtitle, size and
// tool tip, the copy notice, the network-error box and the default error report. One table of hostile texts
// goes through each; markup naming a named pipe tells whether anything tried to open a file because of it.

#include "MainFormTestSupport.h"

#include "BaseDefineUnit.h"
#include "NyxQarnCustomButton.h"
#include "ResultList.h"
#include "ShownText.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace {

// What a label shows: its text, or the text of the document it renders when it takes its text for markup.
QString Shown(const QLabel* label) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// What a tab caption shows: "&&" is one "&", a single "&" marks the next character as a shortcut and is not
// drawn.
QString ShownCaption(const QString& caption) {
    QString out;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] != QLatin1Char('&')) {
            out += caption[i];
        } else if (i + 1 < caption.size() && caption[i + 1] == QLatin1Char('&')) {
            out += QLatin1Char('&');
            ++i;
        }
    }
    return out;
}

// The message label of a message box.
const QLabel* MessageLabel(const QMessageBox* box) {
    return box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
}

// Notes whether any reader opened a named pipe: a writer opened without blocking succeeds only while a reader
// holds the pipe open. Opening it also lets such a reader go on (it reads the end of the file at once).
class PipeWatch final {
public:
    explicit PipeWatch(std::string path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened_ = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~PipeWatch() {
        stop_ = true;
        thread_.join();
    }
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    bool Opened() const { return opened_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

std::u16string U16(const QString& text) {
    return text.toStdU16String();
}

} // namespace

class OutsideTextTest final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<PipeWatch> pipe_;
    FakeService service_;
    std::unique_ptr<StartedForm> window_;
    BoxWatcher boxes_;
    // What each box's message showed, in order.
    QStringList shownBoxes_;

    TMainForm& Form() { return window_->form; }

    TResultRow* ShowReply(const QString& caption, const QString& subTitle, const QString& title,
                          const QString& size, const QString& link) {
        Form().BeginBusy(QStringLiteral("搜索中，请稍后！"));
        Form().HandleSearchResult(
            SearchReplyBody(U16(caption), {HitText{U16(subTitle), U16(title), U16(size), U16(link)}}));
        QTest::qWait(20);
        TResultList* list = TMainForm::ResultListOf(Form().MainPageControl->currentWidget());
        return list && !list->VisibleRows().empty() ? list->VisibleRows().front() : nullptr;
    }

    // The tool tip the label shows when the pointer rests on it.
    QString ShownToolTip(QLabel* label) {
        QToolTip::hideText();
        const QPoint at(2, 2);
        QHelpEvent help(QEvent::ToolTip, at, label->mapToGlobal(at));
        QApplication::sendEvent(label, &help);
        const QLabel* tip = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
                tip = qobject_cast<QLabel*>(w);
        }
        const QString shown = tip ? Shown(tip) : QStringLiteral("<no tool tip>");
        QToolTip::hideText();
        return shown;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        pipe_ = std::make_unique<PipeWatch>((dir_.path() + QStringLiteral("/picture")).toStdString());
        window_ = std::make_unique<StartedForm>(service_);
        QVERIFY(window_->WaitStarted());
        boxes_.SetOnOpen([this](QMessageBox* box) {
            const QLabel* label = MessageLabel(box);
            shownBoxes_ << (label ? Shown(label) : QStringLiteral("<no message label>"));
        });
    }

    void init() {
        boxes_.Clear();
        shownBoxes_.clear();
    }

    void hostile_data() {
        const QString pipe = QString::fromStdString(pipe_->Path());
        QTest::addColumn<QString>("text");
        QTest::newRow("markup") << QStringLiteral("<b>bold</b> <i>slanted</i> <font color=red>red</font>");
        QTest::newRow("picture of a local file") << QStringLiteral("<img src='%1'>").arg(pipe);
        QTest::newRow("picture by file address")
            << QStringLiteral("x<img src=\"file://%1\" width=9>").arg(pipe);
        QTest::newRow("whole document")
            << QStringLiteral(
                   "<!DOCTYPE html><html><body><img src=%1><a href='file:///etc/passwd'>a</a></body></html>")
                   .arg(pipe);
        QTest::newRow("entities") << QStringLiteral("&lt;b&gt; &amp; &#x41; &nbsp;");
        QTest::newRow("ampersands") << QStringLiteral("a&b && c&");
        QTest::newRow("very long line") << QString(20000, QLatin1Char('W'));
        QTest::newRow("control characters") << QStringLiteral("a\tb\x01"
                                                              "c\x1b[31md\x7f");
        QTest::newRow("right-to-left override") << QStringLiteral("abc\u202Egpj.exe");
        QTest::newRow("direction controls")
            << QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h"
                              "\u2069i\u200Ej\u200Fk\u061Cl");
    }

    // Hot words: each label shows its word; a click searches for exactly that word.
    void hotwords_data() { hostile_data(); }
    void hotwords() {
        QFETCH(QString, text);
        TNyxQarnDesktopClientIniResponse reply;
        reply.Hotwords = {U16(text)};
        const std::size_t before = Form().HotwordLabels().size();
        Form().HandleClientIni(ToJsonText(reply));
        QCOMPARE(Form().HotwordLabels().size(), before + 1);
        QLabel* label = Form().HotwordLabels().back();
        QTest::qWait(20);
        QCOMPARE(Shown(label), text);

        Form().HotwordClick(label);
        QTRY_VERIFY_WITH_TIMEOUT(!Form().Processing(), 10000);
        QCOMPARE(Form().Search_Keywords_Edit->text(), text);
        const auto request = FromJsonText<TNyxQarnDesktopSearchRequest>(service_.SeenSearches().back().body);
        QVERIFY(request);
        QCOMPARE(QString::fromStdU16String(request->SearchString), text);
        QVERIFY(!pipe_->Opened());
    }

    // A result tab: its caption, and the row's subtitle, size and tool tip.
    void resultRow_data() { hostile_data(); }
    void resultRow() {
        QFETCH(QString, text);
        TResultRow* row = ShowReply(text, text, text, text,
                                    QStringLiteral("ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/"));
        QVERIFY(row);
        QTabWidget* pages = Form().MainPageControl;
        QCOMPARE(ShownCaption(pages->tabText(pages->currentIndex())), text);
        // A name shows its direction controls as visible marks, so that nothing in it can reorder the rest.
        const QString name = QString::fromStdU16String(MarkDirectionControls(U16(text)));
        QCOMPARE(name.contains(QChar(0x202E)), false);
        QCOMPARE(Shown(row->SubTitleLabel), name);
        QCOMPARE(Shown(row->SizeLabel), text);
        QCOMPARE(row->SubTitleLabel->toolTip(), name);
        QCOMPARE(ShownToolTip(row->SubTitleLabel), name);
        QVERIFY(boxes_.Seen().empty());
        QVERIFY(!pipe_->Opened());
    }

    // The copy notice quotes the link; the clipboard holds the link alone.
    void copyNotice_data() { hostile_data(); }
    void copyNotice() {
        QFETCH(QString, text);
        TResultRow* row = ShowReply(QStringLiteral("copy"), QStringLiteral("sub"), QStringLiteral("title"),
                                    QStringLiteral("1 MB"), text);
        QVERIFY(row);
        QTest::mouseClick(row->CopyButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(shownBoxes_.size(), 1, 5000);
        QCOMPARE(shownBoxes_.front(), text + QStringLiteral("\n\r\n\r已经成功复制到剪切板"));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QVERIFY(!pipe_->Opened());
    }

    // A failed exchange: the failure text (which may carry a status line that travels unsealed).
    void networkError_data() { hostile_data(); }
    void networkError() {
        QFETCH(QString, text);
        auto data = std::make_unique<TThreadMessageData>();
        data->I = kResultFailure;
        data->S = U16(text);
        Form().WMRestResult(std::move(data));
        QCOMPARE(shownBoxes_, QStringList{QStringLiteral("网络通讯失败！错误为：") + text});
        QVERIFY(!pipe_->Opened());
    }

    // The default error report quotes whatever the error says.
    void errorReport_data() { hostile_data(); }
    void errorReport() {
        QFETCH(QString, text);
        QarnApplication::ShowException(text);
        QCOMPARE(shownBoxes_, QStringList{text});
        QVERIFY(!pipe_->Opened());
    }

    // Whatever label the window has, or gets later, never reads its text as markup.
    void everyLabelIsPlainText() {
        ShowReply(QStringLiteral("labels"), QStringLiteral("s"), QStringLiteral("t"), QStringLiteral("1 MB"),
                  QStringLiteral("ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/"));
        const auto labels = Form().findChildren<QLabel*>();
        QVERIFY(!labels.isEmpty());
        for (const QLabel* label : labels) {
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
        }
    }

    void cleanupTestCase() {
        window_.reset();
        QVERIFY(!pipe_->Opened());
        pipe_.reset();
    }
};

int main(int argc, char** argv) {
    return RunGuiTest<OutsideTextTest>(argc, argv);
}

#include "test_outside_text.moc"
