// TMainForm: searching, result tabs and the three row actions.

#include "Automation.h"
#include "MainFormUnit.h"
#include "Marshal.h"
#include "NyxQarnCustomButton.h"
#include "PlainText.h"
#include "RESTUnit.h"
#include "ResultList.h"
#include "UrlEncode.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <stdexcept>

namespace qarn {

namespace {

// A sender of the wrong kind reached a handler that only row buttons (or result lists) carry.
class EInvalidCast final : public std::runtime_error {
public:
    EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

// While a long reply is read, the window goes on handling events at least this often (a 100,000-hit reply
// takes longer to read than the window may stall).
constexpr qint64 kReadEventIntervalMs = 8;

constexpr char kResultListName[] = "ResultList";

TNyxQarnCustomButton* AsRowButton(QObject* sender)
{
    auto* button = qobject_cast<TNyxQarnCustomButton*>(sender);
    if (!button)
        throw EInvalidCast();
    if (!button->ED2KInfo)
        throw EAssertionFailed();
    return button;
}

std::optional<TNyxQarnDesktopSearchResponse> ReadSearchReply(const std::u16string& body)
{
    // Read on this thread, handling events in between. (A worker thread was tried: the hits it makes come
    // from its own malloc arena, which gives its memory back whenever a tab closes and grows again page by
    // page for the next reply; reading there took half as long again as here.) Input stays live; the page
    // control is hidden while busy, so no half-built tab can be reached.
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    const ReadProgress keepResponsive = [&sinceEvents] {
        if (sinceEvents.elapsed() >= kReadEventIntervalMs) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    };
    return FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(body), keepResponsive);
}

} // namespace

// --- searching ---

void TMainForm::StartSearch(const QString& text)
{
    if (Processing) {
        ShowNotice(QStringLiteral("请稍等，正在处理！"));
        return;
    }
    if (text.isEmpty()) {
        ShowNotice(QStringLiteral("请输入要搜索的关键词！"));
        Search_Keywords_Edit->setFocus();
        return;
    }
    Search_Keywords_Edit->setText(text);
    BeginBusy(QStringLiteral("搜索中，请稍后！"));

    auto request = std::make_unique<TNyxQarnDesktopSearchRequest>();
    request->NeedAccessToken = false;
    request->AccessToken.clear();
    request->SearchString = text.toStdU16String(); // unchanged: blanks are searched as typed

    auto thread = std::make_unique<TRestThread>(settings());
    thread->SetMainHandle(MainHandle());
    thread->SetRequest(kFnSearch, std::move(request));
    TRestThread::Resume(std::move(thread));
}

void TMainForm::Search_ButtonClick()
{
    StartSearch(Search_Keywords_Edit->text());
}

void TMainForm::Search_Keywords_EditKeyDown(int& key, Qt::KeyboardModifiers)
{
    // Enter on either key, whatever the modifiers; the key itself goes on to the edit.
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        StartSearch(Search_Keywords_Edit->text());
}

void TMainForm::HotwordClick(QObject* sender)
{
    auto* label = qobject_cast<QLabel*>(sender);
    if (!label)
        throw EInvalidCast();
    StartSearch(label->text());
}

QString TMainForm::PickRandomKeyword(const std::vector<QString>& list) const
{
    // A fresh seed per pick from the high-resolution clock, unless a test fixed it.
    const auto seed = randomSeed_.value_or(
        static_cast<quint64>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<std::size_t> index(0, list.size() - 1);
    return list[index(generator)];
}

void TMainForm::N1Click()
{
    // Nothing to draw before the start-up data has filled the list.
    if (AVList.empty())
        return;
    StartSearch(PickRandomKeyword(AVList));
}

void TMainForm::N3Click()
{
    if (MovieList.empty())
        return;
    StartSearch(PickRandomKeyword(MovieList));
}

void TMainForm::SetRandomSeedForTesting(std::optional<quint64> seed)
{
    randomSeed_ = seed;
}

// --- result tabs ---

TResultList* TMainForm::ResultListOf(QWidget* sheet)
{
    return sheet ? sheet->findChild<TResultList*>(QLatin1String(kResultListName), Qt::FindDirectChildrenOnly)
                 : nullptr;
}

void TMainForm::HandleSearchResult(const std::u16string& body)
{
    const QPointer<TMainForm> self(this);
    auto reply = ReadSearchReply(body);
    if (!self)
        return; // the window went away while the reply was being read
    if (!reply)
        throw ENoRecordError();

    std::vector<SearchHit> hits = std::move(reply->SearchResult);
    const QString caption = QString::fromStdU16String(reply->SearchString);
    reply.reset();

    if (std::ranges::none_of(hits, [](const SearchHit& hit) { return hit != nullptr; })) {
        hits.clear();
        ShowNotice(QStringLiteral("没有搜索到数据！"));
        if (self)
            EndBusy();
        return;
    }

    // The tab owns the list, the list owns the hits: closing and deleting the tab releases them. The row
    // widgets belong to the window and serve the tab on screen.
    // Made on the page control's page stack, where the tab will put it: a widget that changes parents under
    // a style sheet is polished again, with all its children.
    auto* pageStack = MainPageControl->findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly);
    auto* sheet = new QWidget(pageStack ? static_cast<QWidget*>(pageStack) : MainPageControl);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* list = new TResultList(sheet, resultRows_);
    list->setObjectName(QLatin1String(kResultListName));
    layout->addWidget(list);

    list->SetClickHandlers([this](QObject* sender) { ThunderDownloadClick(sender); },
                           [this](QObject* sender) { CloudPlayClick(sender); },
                           [this](QObject* sender) { CopyLinkClick(sender); });
    list->SetMouseWheelHandler([this](QObject* sender, Qt::KeyboardModifiers shift, int delta, const QPoint& pos,
                                      bool& handled) { ResultListMouseWheel(sender, shift, delta, pos, handled); });
    list->SetHits(std::move(hits));

    const int index = MainPageControl->addTab(sheet, PlainCaption(caption));
    MainPageControl->setCurrentIndex(index);
    EndBusy();
}

void TMainForm::ResultListMouseWheel(QObject* sender, Qt::KeyboardModifiers, int wheelDelta, const QPoint&, bool&)
{
    auto* list = qobject_cast<TResultList*>(sender);
    if (!list)
        throw EInvalidCast();
    // Plus, not minus: a turn away from the user (positive) moves toward the end. The bar clamps the value
    // to 0 .. total height - visible height. `handled` stays as it is.
    QScrollBar* bar = list->verticalScrollBar();
    const qint64 wanted = static_cast<qint64>(bar->value()) + wheelDelta;
    bar->setValue(static_cast<int>(std::clamp<qint64>(wanted, bar->minimum(), bar->maximum())));
}

// --- row actions ---

TAutomationHost& TMainForm::AutomationHost()
{
    if (!automationHost_)
        automationHost_ = std::make_shared<TAutomationHost>();
    return *automationHost_;
}

void TMainForm::ThunderDownloadClick(QObject* sender)
{
    auto* button = AsRowButton(sender);
    // A copy: the object gets the link by reference and may write into it; the hit stays as delivered.
    std::u16string link = button->ED2KInfo->ED2K;

    // One object per click, released on every path when it leaves this scope.
    const auto agent = AutomationHost().CreateOleObject(kThunderProgId);
    std::array<OleArg, 8> addTask{OleArg{OleTextRef{&link}},
                                  OleArg{std::u16string()},
                                  OleArg{std::u16string()},
                                  OleArg{std::u16string()},
                                  OleArg{std::u16string()},
                                  OleArg{std::int8_t{-1}},
                                  OleArg{std::int32_t{0}},
                                  OleArg{std::int8_t{-1}}};
    agent->Invoke(u"AddTask", addTask);
    agent->Invoke(u"CommitTasks", {});
}

void TMainForm::CloudPlayClick(QObject* sender)
{
    auto* button = AsRowButton(sender);
    const QString link = QString::fromStdU16String(button->ED2KInfo->ED2K);
    OpenInBrowser(QString::fromStdString(settings().cloudPlayUrl) + QStringLiteral("/home.html?playurl=") +
                  qarn::UrlEncode(link, true));
}

void TMainForm::CopyLinkClick(QObject* sender)
{
    auto* button = AsRowButton(sender);
    const QString link = QString::fromStdU16String(button->ED2KInfo->ED2K);
    QGuiApplication::clipboard()->setText(link);
    ShowNotice(link + QStringLiteral("\n\r\n\r") + QStringLiteral("已经成功复制到剪切板"));
}

QString TMainForm::UrlEncode(const QString& text, bool spaceAsPlus)
{
    return qarn::UrlEncode(text, spaceAsPlus);
}

} // namespace qarn
