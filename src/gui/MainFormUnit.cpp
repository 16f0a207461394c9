#include "MainFormUnit.h"

#include "Automation.h"
#include "BrowserHandOff.h"
#include "HomePage.h"
#include "NyxQarnCustomButton.h"
#include "PlainText.h"
#include "QarnApplication.h"
#include "ResultList.h"
#include "ResultTab.h"
#include "ShoppingTab.h"
#include "Skin.h"
#include "UrlEncode.h"

#include "Errors.h"
#include "RESTUnit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QUrl>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <stdexcept>

namespace qarn {

namespace {

const QString kStartingText = QStringLiteral("软件正在初始化，请稍后！");
const QString kUpdateNoticeText = QStringLiteral("程序需要升级才能使用，点击确定开始下载新版本！");
const QString kNetworkErrorPrefix = QStringLiteral("网络通讯失败！错误为：");
constexpr double kNowVersion = 1.0;

// Hot-word layout, relative to MainHotwordsLabel.
constexpr int kHotwordLeftGap = 105;
constexpr int kHotwordTopGap = 10;
constexpr int kHotwordInitialWidth = 85;
constexpr int kHotwordSpacing = 5;

// A sender of the wrong kind reached a handler that only row buttons (or result lists) carry.
class EInvalidCast final : public std::runtime_error {
public:
    EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

QString ColourStyle(const QColor& colour) {
    return QStringLiteral("color: %1;").arg(colour.name());
}

// The hit of a row button given as a handler's sender.
const SearchHit& HitOfRowButton(QObject* sender) {
    auto* button = qobject_cast<TNyxQarnCustomButton*>(sender);
    if (!button)
        throw EInvalidCast();
    return button->ED2KInfo;
}

// A handler connected to a part's signal: what it raises goes to the error report, never through Qt.
template <typename... Args, typename F> auto Reported(F handler) {
    return [handler = std::move(handler)](const Args&... args) { RunReporting([&] { handler(args...); }); };
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The window and its parts

TMainForm::TMainForm(const Settings& settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      settings_(settings) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("青梧强力搜索桌面版V1.0 -------我们最懂屌丝！"));
    setFixedSize(1018, 739);
    setFont(skin::TahomaPixels(11));
    client_ = new TServiceClient(settings_, this);
    ConnectServiceClient();

    BuildTopPanel();
    BuildPageControl();

    FirstLoadingLabel = new QLabel(QStringLiteral("正在初始化中，请稍后"), this);
    FirstLoadingLabel->setObjectName(QStringLiteral("FirstLoadingLabel"));
    FirstLoadingLabel->setTextFormat(Qt::PlainText);
    FirstLoadingLabel->setGeometry(392, 326, 257, 29);
    FirstLoadingLabel->setAlignment(Qt::AlignCenter);
    FirstLoadingLabel->setFont(skin::TahomaPixels(17));
    FirstLoadingLabel->setStyleSheet(ColourStyle(skin::kText));
    FirstLoadingLabel->hide();

    // Result tabs take turns with one set of row widgets, laid over the page on screen. They live on the
    // window, not on the page control, so that hiding the pages while busy does not hide them one by one.
    resultRows_ = new TResultRowLayer(this);

    Search_Keywords_Edit->setFocus();
    FormCreate();
}

// The service client goes with the window's children; it drops the replies still on their way.
TMainForm::~TMainForm() = default;

void TMainForm::ConnectServiceClient() {
    connect(client_, &TServiceClient::startupData, this,
            Reported<TNyxQarnDesktopClientIniResponse>(
                [this](const TNyxQarnDesktopClientIniResponse& reply) { ApplyClientIni(reply); }));
    connect(client_, &TServiceClient::searchReply, this,
            Reported<std::shared_ptr<TNyxQarnDesktopSearchResponse>>(
                [this](const std::shared_ptr<TNyxQarnDesktopSearchResponse>& reply) {
                    ShowSearchResult(std::move(*reply));
                }));
    connect(client_, &TServiceClient::updateDemanded, this,
            Reported<QString>([this](const QString& url) { FollowUpdateDemand(url); }));
    connect(client_, &TServiceClient::exchangeFailed, this,
            Reported<QString>([this](const QString& text) { ShowNetworkError(text); }));
}

void TMainForm::BuildTopPanel() {
    MainTopPanel = new QFrame(this);
    MainTopPanel->setObjectName(QStringLiteral("MainTopPanel"));
    MainTopPanel->setGeometry(0, 0, 1018, 105);

    Label1 = new QLabel(MainTopPanel);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(11, 5);
    Label1->setFont(skin::TahomaPixels(11));
    Label1->setStyleSheet(QStringLiteral("color: #FF0000; background: transparent;"));

    bsSkinStdLabel1 = new QLabel(
        QStringLiteral("搜索提示：可以使用组合关键词提高搜索效率，例如（电影 720P）"), MainTopPanel);
    bsSkinStdLabel1->setObjectName(QStringLiteral("bsSkinStdLabel1"));
    bsSkinStdLabel1->setTextFormat(Qt::PlainText);
    bsSkinStdLabel1->setGeometry(11, 5, 351, 13);
    bsSkinStdLabel1->setFont(skin::TahomaPixels(11));
    bsSkinStdLabel1->setStyleSheet(QStringLiteral("color: #FF0000; background: transparent;"));

    Search_Keywords_Edit = new QLineEdit(MainTopPanel);
    Search_Keywords_Edit->setObjectName(QStringLiteral("Search_Keywords_Edit"));
    Search_Keywords_Edit->setGeometry(11, 24, 775, 31);
    Search_Keywords_Edit->setFont(skin::TahomaPixels(21));
    Search_Keywords_Edit->setContextMenuPolicy(Qt::CustomContextMenu);
    Search_Keywords_Edit->installEventFilter(this);
    connect(Search_Keywords_Edit, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        std::unique_ptr<QMenu> menu(CreateEditMenu(nullptr));
        menu->exec(Search_Keywords_Edit->mapToGlobal(pos));
    });

    Search_Button = new QPushButton(QStringLiteral("搜索"), MainTopPanel);
    Search_Button->setObjectName(QStringLiteral("Search_Button"));
    Search_Button->setGeometry(797, 24, 93, 31);
    Search_Button->setCursor(Qt::PointingHandCursor);
    connect(Search_Button, &QPushButton::clicked, this, Reporting([this] { Search_ButtonClick(); }));

    Search_Random_PopupMenu = new QMenu(this);
    Search_Random_PopupMenu->setObjectName(QStringLiteral("Search_Random_PopupMenu"));
    N1 = Search_Random_PopupMenu->addAction(QStringLiteral("我是宅男"));
    N1->setObjectName(QStringLiteral("N1"));
    N3 = Search_Random_PopupMenu->addAction(QStringLiteral("电影爱好者"));
    N3->setObjectName(QStringLiteral("N3"));
    connect(N1, &QAction::triggered, this, Reporting([this] { N1Click(); }));
    connect(N3, &QAction::triggered, this, Reporting([this] { N3Click(); }));

    LuckyButton = new QPushButton(QStringLiteral("碰碰运气"), MainTopPanel);
    LuckyButton->setObjectName(QStringLiteral("LuckyButton"));
    LuckyButton->setGeometry(896, 24, 103, 31);
    LuckyButton->setCursor(Qt::PointingHandCursor);
    LuckyButton->setMenu(Search_Random_PopupMenu);

    setTabOrder(Search_Keywords_Edit, Search_Button);
    setTabOrder(Search_Button, LuckyButton);

    MainHotwordsLabel = new QLabel(QStringLiteral("热门搜索词："), MainTopPanel);
    MainHotwordsLabel->setObjectName(QStringLiteral("MainHotwordsLabel"));
    MainHotwordsLabel->setTextFormat(Qt::PlainText);
    MainHotwordsLabel->setGeometry(11, 64, 94, 33);
    MainHotwordsLabel->setFont(skin::TahomaPixels(16));
    MainHotwordsLabel->setStyleSheet(ColourStyle(skin::kText) + QStringLiteral(" background: transparent;"));
}

void TMainForm::BuildPageControl() {
    MainPageControl = new QTabWidget(this);
    MainPageControl->setObjectName(QStringLiteral("MainPageControl"));
    MainPageControl->setGeometry(0, 105, 1018, 634);
    MainPageControl->setTabsClosable(true);
    MainPageControl->setMovable(false);
    MainPageControl->setUsesScrollButtons(true);
    MainPageControl->tabBar()->setFont(skin::TahomaPixels(12));
    // Wheel turns over the tab strip must not switch tabs.
    MainPageControl->tabBar()->installEventFilter(this);
    connect(MainPageControl, &QTabWidget::tabCloseRequested, this,
            [this](int index) { RunReporting([this, index] { OnTabCloseRequested(index); }); });

    MainTabSheet = new THomePage(settings_);
    connect(MainTabSheet, &THomePage::openAddress, this,
            Reported<QString>([this](const QString& address) { OpenInBrowser(address); }));
    MainPageControl->addTab(MainTabSheet, QStringLiteral("首页"));
    TaobaoTabSheet = new TShoppingTab;
    MainPageControl->addTab(TaobaoTabSheet, QStringLiteral("淘宝热购"));
    MainPageControl->setCurrentIndex(0);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Search_Keywords_Edit && event->type() == QEvent::KeyPress) {
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        const int pressed = keyEvent->key();
        int key = pressed;
        RunReporting([this, &key, keyEvent] { Search_Keywords_EditKeyDown(key, keyEvent->modifiers()); });
        // Swallowed only when the handler cleared a key code; a key without one (an unmapped key, text
        // from an input method) goes on to the edit.
        if (key == 0 && pressed != 0) {
            return true;
        }
    }
    if (MainPageControl != nullptr && watched == MainPageControl->tabBar() &&
        event->type() == QEvent::Wheel) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!centred_) {
        centred_ = true;
        if (QScreen* s = screen()) {
            const QRect area = s->availableGeometry();
            move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
        }
    }
}

QMenu* TMainForm::CreateEditMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("Search_Keywords_EditMenu"));
    QLineEdit* edit = Search_Keywords_Edit;
    const bool writable = !edit->isReadOnly();
    const bool selected = edit->hasSelectedText();

    QAction* undo = menu->addAction(QStringLiteral("撤销"), edit, [edit] { edit->undo(); });
    undo->setEnabled(writable && edit->isUndoAvailable());
    menu->addSeparator();
    QAction* copy = menu->addAction(QStringLiteral("复制"), edit, [edit] { edit->copy(); });
    copy->setEnabled(selected && edit->echoMode() == QLineEdit::Normal);
    QAction* cut = menu->addAction(QStringLiteral("剪切"), edit, [edit] { edit->cut(); });
    cut->setEnabled(writable && selected && edit->echoMode() == QLineEdit::Normal);
    QAction* paste = menu->addAction(QStringLiteral("粘贴"), edit, [edit] { edit->paste(); });
    paste->setEnabled(writable && !QGuiApplication::clipboard()->text().isEmpty());
    QAction* del = menu->addAction(QStringLiteral("删除"), edit, [edit] { edit->del(); });
    del->setEnabled(writable && selected);
    menu->addSeparator();
    QAction* all = menu->addAction(QStringLiteral("全选"), edit, [edit] { edit->selectAll(); });
    all->setEnabled(!edit->text().isEmpty());
    return menu;
}

void TMainForm::ShowNotice(const QString& text) {
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("MainMSG"));
    box.setWindowTitle(QStringLiteral("消息"));
    box.setIcon(QMessageBox::Question);
    SetPlainText(box, text);
    box.setFont(skin::TahomaPixels(13));
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
}

void TMainForm::BeginBusy(const QString& text) {
    processing_ = true;
    SetPlainText(FirstLoadingLabel, text);
    FirstLoadingLabel->show();
    FirstLoadingLabel->raise();
    MainPageControl->hide();
}

void TMainForm::EndBusy() {
    processing_ = false;
    FirstLoadingLabel->hide();
    MainPageControl->show();
}

void TMainForm::OpenInBrowser(const QString& address, bool fromService) {
    if (address.isEmpty()) {
        return;
    }
    const QUrl url(address);
    if (fromService) {
        // An address that the service sent is only ever a web page or a download.
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            return;
        }
    }
    QDesktopServices::openUrl(url);
}

void TMainForm::MainPageControlClose(QWidget* sheet, bool& canClose) {
    // The home tab and the shopping tab always hold the first two places.
    if (MainPageControl->indexOf(sheet) < 2) {
        canClose = false;
    }
}

void TMainForm::OnTabCloseRequested(int index) {
    QWidget* sheet = MainPageControl->widget(index);
    if (sheet == nullptr) {
        return;
    }
    bool canClose = true;
    MainPageControlClose(sheet, canClose);
    if (!canClose) {
        return;
    }
    // A closed result tab is released. When it was the active one, the tab that now stands at its place, or
    // the last tab when it was the last one, becomes active; otherwise the active tab stays active.
    QWidget* const active = MainPageControl->currentWidget();
    MainPageControl->removeTab(index);
    sheet->deleteLater();
    if (sheet == active)
        MainPageControl->setCurrentIndex(std::min(index, MainPageControl->count() - 1));
    else
        MainPageControl->setCurrentWidget(active);
}

// ---------------------------------------------------------------------------------------------------------
// Start-up exchanges and reply dispatch

void TMainForm::FormCreate() {
    RequestClientIni();
    RequestCheckUpdate();
    TaobaoTabSheet->Navigate(QUrl(QString::fromStdString(settings_.ad1Url) + QStringLiteral("/taobao.htm")));
}

std::weak_ptr<IRestReceiver> TMainForm::MainHandle() const {
    return client_->MainHandle();
}

void TMainForm::RequestClientIni() {
    BeginBusy(kStartingText);
    client_->RequestClientIni();
}

void TMainForm::RequestCheckUpdate() {
    client_->RequestCheckUpdate(kNowVersion);
}

void TMainForm::WMRestResult(std::unique_ptr<TThreadMessageData> data) {
    client_->Deliver(std::move(data));
}

void TMainForm::ShowNetworkError(const QString& text) {
    // The failure text may carry the service's status line, which travels unsealed.
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), QString(), QMessageBox::Ok,
                    this);
    SetPlainText(box, kNetworkErrorPrefix + text);
    box.setObjectName(QStringLiteral("NetworkErrorBox"));
    box.exec();
}

QLabel* TMainForm::CreateHotwordLabel(const QString& text) {
    auto* label = new TClickLabel(MainTopPanel);
    label->setObjectName(QStringLiteral("HotwordLabel"));
    QFont font = skin::TahomaPoints(18);
    font.setUnderline(true);
    label->setFont(font);
    label->SetColours(QColor(0xFF, 0x00, 0x00), QColor(0x00, 0x00, 0xFF));
    label->setCursor(Qt::PointingHandCursor);
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TranslucentBackground);
    SetPlainText(label, text);
    // Width 85, then sized to the text; an empty text has nothing to size to and keeps 85.
    const int height = label->fontMetrics().height();
    label->resize(kHotwordInitialWidth, height);
    if (!text.isEmpty()) {
        label->resize(label->fontMetrics().horizontalAdvance(text), height);
    }
    connect(label, &TClickLabel::clicked, this, Reporting([this, label] { HotwordClick(label); }));
    return label;
}

void TMainForm::HandleClientIni(const std::u16string& body) {
    ApplyClientIni(TServiceClient::ReadClientIni(body));
}

void TMainForm::ApplyClientIni(const TNyxQarnDesktopClientIniResponse& reply) {
    avList_.assign(reply.AVList.size(), QString());
    std::transform(reply.AVList.begin(), reply.AVList.end(), avList_.begin(),
                   [](const std::u16string& s) { return QString::fromStdU16String(s); });
    movieList_.assign(reply.MovieList.size(), QString());
    std::transform(reply.MovieList.begin(), reply.MovieList.end(), movieList_.begin(),
                   [](const std::u16string& s) { return QString::fromStdU16String(s); });

    // Each reply lays out a new row from offset 0; labels of an earlier reply stay where they are.
    int offset = 0;
    for (const std::u16string& word : reply.Hotwords) {
        QLabel* label = CreateHotwordLabel(QString::fromStdU16String(word));
        label->move(MainHotwordsLabel->x() + kHotwordLeftGap + offset,
                    MainHotwordsLabel->y() + kHotwordTopGap);
        offset += label->width() + kHotwordSpacing;
        label->show();
        hotwordLabels_.push_back(label);
    }
    EndBusy();
}

void TMainForm::HandleCheckUpdate(const std::u16string& body) {
    const TNyxQarnDesktopCheckUpdateResponse reply = TServiceClient::ReadCheckUpdate(body);
    if (reply.NeedUpdate)
        FollowUpdateDemand(QString::fromStdU16String(reply.DownloadURL));
}

void TMainForm::FollowUpdateDemand(const QString& downloadUrl) {
    ShowNotice(kUpdateNoticeText);
    OpenInBrowser(downloadUrl, true);
    // Every running event loop ends once the current event has been handled; the program exits.
    QCoreApplication::exit(0);
}

// ---------------------------------------------------------------------------------------------------------
// Searching

void TMainForm::StartSearch(const QString& text) {
    if (processing_) {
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

    client_->RequestSearch(text.toStdU16String());
}

void TMainForm::Search_ButtonClick() {
    StartSearch(Search_Keywords_Edit->text());
}

void TMainForm::Search_Keywords_EditKeyDown(int& key, Qt::KeyboardModifiers) {
    // Enter on either key, whatever the modifiers; the key itself goes on to the edit.
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        StartSearch(Search_Keywords_Edit->text());
}

void TMainForm::HotwordClick(QObject* sender) {
    auto* label = qobject_cast<QLabel*>(sender);
    if (!label)
        throw EInvalidCast();
    StartSearch(label->text());
}

QString TMainForm::PickRandomKeyword(const std::vector<QString>& list) const {
    // A fresh seed per pick from the high-resolution clock, unless a test fixed it.
    const auto seed = randomSeed_.value_or(
        static_cast<quint64>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<std::size_t> index(0, list.size() - 1);
    return list[index(generator)];
}

void TMainForm::N1Click() {
    // Nothing to draw before the start-up data has filled the list.
    if (avList_.empty())
        return;
    StartSearch(PickRandomKeyword(avList_));
}

void TMainForm::N3Click() {
    if (movieList_.empty())
        return;
    StartSearch(PickRandomKeyword(movieList_));
}

void TMainForm::SetRandomSeedForTesting(std::optional<quint64> seed) {
    randomSeed_ = seed;
}

// ---------------------------------------------------------------------------------------------------------
// Result tabs

TResultList* TMainForm::ResultListOf(QWidget* sheet) {
    auto* tab = qobject_cast<TResultTab*>(sheet);
    return tab ? tab->List() : nullptr;
}

void TMainForm::HandleSearchResult(const std::u16string& body) {
    auto reply = TServiceClient::ReadSearchReply(body, this);
    if (reply)
        ShowSearchResult(std::move(*reply));
}

void TMainForm::ShowSearchResult(TNyxQarnDesktopSearchResponse reply) {
    std::vector<SearchHit> hits = std::move(reply.SearchResult);
    const QString caption = QString::fromStdU16String(reply.SearchString);

    if (std::ranges::none_of(hits, [](const SearchHit& hit) { return hit != nullptr; })) {
        hits.clear();
        const QPointer<TMainForm> self(this);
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
    auto* tab = new TResultTab(pageStack ? static_cast<QWidget*>(pageStack) : MainPageControl, resultRows_);
    connect(tab, &TResultTab::downloadRequested, this,
            Reported<SearchHit>([this](const SearchHit& hit) { DownloadHit(hit); }));
    connect(tab, &TResultTab::cloudPlayRequested, this,
            Reported<SearchHit>([this](const SearchHit& hit) { CloudPlayHit(hit); }));
    connect(tab, &TResultTab::copyRequested, this,
            Reported<SearchHit>([this](const SearchHit& hit) { CopyHit(hit); }));
    TResultList* list = tab->List();
    list->SetMouseWheelHandler(
        [this](QObject* sender, Qt::KeyboardModifiers shift, int delta, const QPoint& pos, bool& handled) {
            ResultListMouseWheel(sender, shift, delta, pos, handled);
        });
    list->SetHits(std::move(hits));

    const int index = MainPageControl->addTab(tab, PlainCaption(caption));
    MainPageControl->setCurrentIndex(index);
    EndBusy();
}

void TMainForm::ResultListMouseWheel(QObject* sender, Qt::KeyboardModifiers, int wheelDelta, const QPoint&,
                                     bool&) {
    auto* list = qobject_cast<TResultList*>(sender);
    if (!list)
        throw EInvalidCast();
    // Plus, not minus: a turn away from the user (positive) moves toward the end. The bar clamps the value
    // to 0 .. total height - visible height. `handled` stays as it is.
    QScrollBar* bar = list->verticalScrollBar();
    const qint64 wanted = static_cast<qint64>(bar->value()) + wheelDelta;
    bar->setValue(static_cast<int>(std::clamp<qint64>(wanted, bar->minimum(), bar->maximum())));
}

// ---------------------------------------------------------------------------------------------------------
// Row actions

TAutomationHost& TMainForm::AutomationHost() {
    if (!automationHost_)
        automationHost_ = std::make_unique<TAutomationHost>();
    return *automationHost_;
}

void TMainForm::ThunderDownloadClick(QObject* sender) {
    DownloadHit(HitOfRowButton(sender));
}

void TMainForm::CloudPlayClick(QObject* sender) {
    CloudPlayHit(HitOfRowButton(sender));
}

void TMainForm::CopyLinkClick(QObject* sender) {
    CopyHit(HitOfRowButton(sender));
}

void TMainForm::DownloadHit(const SearchHit& hit) {
    if (!hit)
        throw EAssertionFailed();
    // A copy: the object gets the link by reference and may write into it; the hit stays as delivered.
    std::u16string link = hit->ED2K;

    // One object per click, released on every path when it leaves this scope.
    const auto agent = AutomationHost().CreateOleObject(kThunderProgId);
    std::array<OleArg, 8> addTask{OleArg{OleTextRef{&link}}, OleArg{std::u16string()},
                                  OleArg{std::u16string()},  OleArg{std::u16string()},
                                  OleArg{std::u16string()},  OleArg{std::int8_t{-1}},
                                  OleArg{std::int32_t{0}},   OleArg{std::int8_t{-1}}};
    agent->Invoke(u"AddTask", addTask);
    agent->Invoke(u"CommitTasks", {});
}

void TMainForm::CloudPlayHit(const SearchHit& hit) {
    if (!hit)
        throw EAssertionFailed();
    const QString link = QString::fromStdU16String(hit->ED2K);
    // Byte for byte: the page reads the escapes as UrlEncode wrote them.
    OpenAddressAsWritten(QString::fromStdString(settings_.cloudPlayUrl) +
                         QStringLiteral("/home.html?playurl=") + qarn::UrlEncode(link, true));
}

void TMainForm::CopyHit(const SearchHit& hit) {
    if (!hit)
        throw EAssertionFailed();
    const QString link = QString::fromStdU16String(hit->ED2K);
    QGuiApplication::clipboard()->setText(link);
    ShowNotice(link + QStringLiteral("\n\r\n\r") + QStringLiteral("已经成功复制到剪切板"));
}

QString TMainForm::UrlEncode(const QString& text, bool spaceAsPlus) {
    return qarn::UrlEncode(text, spaceAsPlus);
}

} // namespace qarn
