#include "MainFormUnit.h"

#include "Automation.h"
#include "BrowserHandOff.h"
#include "HomePage.h"
#include "NyxQarnCustomButton.h"
#include "PlainText.h"
#include "QarnApplication.h"
#include "ResultList.h"
#include "ResultTab.h"
#include "SearchHistory.h"
#include "ShoppingTab.h"
#include "Skin.h"
#include "UrlEncode.h"

#include "Errors.h"
#include "RESTUnit.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QDesktopServices>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStringListModel>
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

// The history entries that differ from what is typed: an entry equal to the edit's text completes nothing.
class TOtherThanTyped final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void SetTyped(const QString& typed) {
        if (typed == typed_)
            return;
        typed_ = typed;
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        return sourceModel()->index(row, 0, parent).data().toString() != typed_;
    }

private:
    QString typed_;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The window and its parts

TMainForm::TMainForm(const Settings& settings, QWidget* parent, const QString& historyFile)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      settings_(settings) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("青梧强力搜索桌面版V1.0 -------我们最懂屌丝！"));
    setFixedSize(1018, 739);
    setFont(skin::TahomaPixels(11));
    client_ = new TServiceClient(settings_, this);
    ConnectServiceClient();
    history_ = new TSearchHistory(historyFile.isEmpty() ? TSearchHistory::DefaultFile() : historyFile, this);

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

    // A link in look, a button in kind: reachable by keyboard, and its caption is plain text as every
    // label's is.
    RetryLink = new QPushButton(QStringLiteral("重试"), this);
    RetryLink->setObjectName(QStringLiteral("RetryLink"));
    RetryLink->setFlat(true);
    QFont linkFont = skin::TahomaPixels(16);
    linkFont.setUnderline(true);
    RetryLink->setFont(linkFont);
    RetryLink->setCursor(Qt::PointingHandCursor);
    RetryLink->setStyleSheet(
        QStringLiteral("QPushButton#RetryLink { color: #7FB2FF; background: transparent; "
                       "border: none; padding: 0px; }"
                       "QPushButton#RetryLink:hover { color: #B5D3FF; }"));
    RetryLink->adjustSize();
    RetryLink->move(392 + (257 - RetryLink->width()) / 2, 326 + 29 + 6);
    RetryLink->hide();
    connect(RetryLink, &QPushButton::clicked, this, Reporting([this] { RetryStartup(); }));

    BuildKeyboardShortcuts();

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
    connect(client_, &TServiceClient::exchangeEnded, this,
            [this](const QString& functionName, bool answered) {
                RunReporting([&] { OnExchangeEnded(functionName, answered); });
            });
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

    BuildKeywordCompletion();
}

void TMainForm::BuildKeywordCompletion() {
    // The edit completes from the search history, newest first, matching anywhere in an entry. The popup
    // only ever opens for an entry that differs from the text typed.
    auto* others = new TOtherThanTyped(this);
    others->setSourceModel(history_->Model());
    completer_ = new QCompleter(others, this);
    completer_->setObjectName(QStringLiteral("KeywordCompleter"));
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    completer_->setFilterMode(Qt::MatchContains);
    completer_->setModelSorting(QCompleter::UnsortedModel);
    completer_->setCompletionMode(QCompleter::PopupCompletion);
    completer_->setMaxVisibleItems(10);
    Search_Keywords_Edit->setCompleter(completer_);
    // Typing only: an entry highlighted in the popup is put into the edit, and must stay in the popup.
    connect(Search_Keywords_Edit, &QLineEdit::textEdited, others, &TOtherThanTyped::SetTyped);
    setTyped_ = [others](const QString& text) { others->SetTyped(text); };
    // Enter in the popup searches like Enter in the edit (see eventFilter); a click on an entry searches it
    // (StartSearch puts it into the edit).
    completer_->popup()->setObjectName(QStringLiteral("KeywordHistoryPopup"));
    completer_->popup()->setFont(skin::TahomaPixels(15));
    completer_->popup()->installEventFilter(this);
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
            Reported<QString>([this](const QString& text) { StartSearch(text); }));
}

void TMainForm::BuildKeyboardShortcuts() {
    const auto add = [this](const QList<QKeySequence>& keys, auto handler) {
        auto* shortcut = new QShortcut(this);
        shortcut->setKeys(keys);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, Reporting(std::move(handler)));
    };
    // The tab keys act on the tabs on screen; while busy the tabs are hidden and the keys do nothing.
    add({QKeySequence(Qt::CTRL | Qt::Key_F)}, [this] {
        if (TResultTab* tab = ResultTabAt(MainPageControl->currentIndex());
            tab && !MainPageControl->isHidden())
            tab->OpenFilter();
    });
    add({QKeySequence(Qt::CTRL | Qt::Key_W)}, [this] {
        if (!MainPageControl->isHidden())
            OnTabCloseRequested(MainPageControl->currentIndex());
    });
    add({QKeySequence(Qt::CTRL | Qt::Key_Tab)}, [this] { SwitchTab(1); });
    add({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab)},
        [this] { SwitchTab(-1); });
    add({QKeySequence(Qt::CTRL | Qt::Key_L)}, [this] {
        Search_Keywords_Edit->setFocus(Qt::ShortcutFocusReason);
        Search_Keywords_Edit->selectAll();
    });
}

void TMainForm::SwitchTab(int step) {
    const int count = MainPageControl->count();
    if (MainPageControl->isHidden() || count == 0)
        return;
    MainPageControl->setCurrentIndex((MainPageControl->currentIndex() + step + count) % count);
}

void TMainForm::BuildPageControl() {
    MainPageControl = new QTabWidget(this);
    MainPageControl->setObjectName(QStringLiteral("MainPageControl"));
    MainPageControl->setGeometry(0, 105, 1018, 634);
    MainPageControl->setTabsClosable(true);
    MainPageControl->setMovable(false);
    MainPageControl->setUsesScrollButtons(true);
    MainPageControl->tabBar()->setFont(skin::TahomaPixels(12));
    // Wheel turns over the tab strip must not switch tabs; a middle click closes a tab (see eventFilter).
    QTabBar* tabBar = MainPageControl->tabBar();
    tabBar->installEventFilter(this);
    connect(MainPageControl, &QTabWidget::tabCloseRequested, this,
            [this](int index) { RunReporting([this, index] { OnTabCloseRequested(index); }); });
    tabBar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabBar, &QWidget::customContextMenuRequested, this, [this, tabBar](const QPoint& pos) {
        RunReporting([&] {
            std::unique_ptr<QMenu> menu(CreateTabMenu(tabBar->tabAt(pos), nullptr));
            if (menu)
                menu->exec(tabBar->mapToGlobal(pos));
        });
    });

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
    if (MainPageControl != nullptr && watched == MainPageControl->tabBar() &&
        event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
        const int index =
            MainPageControl->tabBar()->tabAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (index >= 0)
            RunReporting([this, index] { OnTabCloseRequested(index); });
        return true;
    }
    if (watched == Search_Keywords_Edit && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down &&
        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier && completer_ != nullptr &&
        !completer_->popup()->isVisible() && !history_->Entries().isEmpty()) {
        // Down opens the history: the entries that hold what is typed, or all of them.
        setTyped_(Search_Keywords_Edit->text());
        completer_->setCompletionPrefix(Search_Keywords_Edit->text());
        completer_->complete();
        return true;
    }
    if (completer_ != nullptr && watched == completer_->popup() && event->type() == QEvent::KeyPress) {
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        if (keyEvent->key() == Qt::Key_Return || keyEvent->key() == Qt::Key_Enter) {
            // The entry picked (if any) goes into the edit, and the key goes on to the edit as if the popup
            // had not been open: Enter searches the edit's text.
            const QModelIndex picked = completer_->popup()->currentIndex();
            if (picked.isValid())
                Search_Keywords_Edit->setText(picked.data(completer_->completionRole()).toString());
            completer_->popup()->hide();
            QKeyEvent again(keyEvent->type(), keyEvent->key(), keyEvent->modifiers(), keyEvent->text());
            QCoreApplication::sendEvent(Search_Keywords_Edit, &again);
            return true;
        }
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
    if (!history_->Entries().isEmpty()) {
        menu->addSeparator();
        menu->addAction(QStringLiteral("清除搜索历史"), history_, [history = history_] { history->Clear(); });
    }
    return menu;
}

QMenu* TMainForm::CreateTabMenu(int index, QWidget* parent) {
    const QPointer<TResultTab> tab = ResultTabAt(index);
    if (!tab)
        return nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("ResultTabMenu"));
    menu->addAction(QStringLiteral("关闭"), this, Reporting([this, tab] {
                        if (tab)
                            OnTabCloseRequested(MainPageControl->indexOf(tab));
                    }));
    QAction* others = menu->addAction(QStringLiteral("关闭其他结果页"), this, Reporting([this, tab] {
                                          if (tab)
                                              CloseOtherResultTabs(MainPageControl->indexOf(tab));
                                      }));
    others->setEnabled(MainPageControl->count() > 3);
    menu->addAction(QStringLiteral("重新搜索"), this, Reporting([this, tab] {
                        if (tab)
                            SearchAgainInto(tab);
                    }));
    return menu;
}

TResultTab* TMainForm::ResultTabAt(int index) const {
    if (index < 2)
        return nullptr;
    return qobject_cast<TResultTab*>(MainPageControl->widget(index));
}

void TMainForm::CloseOtherResultTabs(int index) {
    const QPointer<TResultTab> keep = ResultTabAt(index);
    if (!keep)
        return;
    for (int i = MainPageControl->count() - 1; i >= 2; --i) {
        if (MainPageControl->widget(i) != keep)
            OnTabCloseRequested(i);
    }
    if (keep)
        MainPageControl->setCurrentWidget(keep);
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
    RetryLink->hide();
    SetPlainText(FirstLoadingLabel, text);
    FirstLoadingLabel->show();
    FirstLoadingLabel->raise();
    MainPageControl->hide();
}

void TMainForm::EndBusy() {
    processing_ = false;
    RetryLink->hide();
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
    updateCheckOut_ = true;
    client_->RequestCheckUpdate(kNowVersion);
}

void TMainForm::RetryStartup() {
    // Only while offered: the start-up exchange has ended and the start-up data is still missing.
    if (startupApplied_ || RetryLink->isHidden())
        return;
    RequestClientIni();
    if (!updateAnswered_ && !updateCheckOut_)
        RequestCheckUpdate();
}

void TMainForm::OnExchangeEnded(const QString& functionName, bool answered) {
    if (functionName == QStringView(kFnCheckUpdate)) {
        updateCheckOut_ = false;
        updateAnswered_ = updateAnswered_ || answered;
    } else if (functionName == QStringView(kFnClientIni) && !startupApplied_) {
        // The window stays busy without its start-up data; the busy text offers to try again.
        RetryLink->show();
        RetryLink->raise();
    }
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
    startupApplied_ = true;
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
    StartSearchInto(text, nullptr);
}

void TMainForm::SearchAgainInto(TResultTab* tab) {
    if (MainPageControl->indexOf(tab) < 2)
        return;
    StartSearchInto(tab->SearchText(), tab);
}

void TMainForm::StartSearchInto(const QString& text, TResultTab* target) {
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
    searching_ = text;
    searchInto_ = target;
    history_->Add(text);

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
    const QString searched = std::exchange(searching_, QString());
    const QPointer<TResultTab> target = std::exchange(searchInto_, nullptr);

    if (std::ranges::none_of(hits, [](const SearchHit& hit) { return hit != nullptr; })) {
        hits.clear();
        const QPointer<TMainForm> self(this);
        ShowNotice(QStringLiteral("没有搜索到数据！"));
        if (self)
            EndBusy();
        return;
    }

    // A search run again for a tab fills that tab anew (an empty reply leaves it as it was).
    if (target && MainPageControl->indexOf(target) >= 2) {
        target->List()->SetHits(std::move(hits));
        const int index = MainPageControl->indexOf(target);
        MainPageControl->setTabText(index, PlainCaption(caption));
        MainPageControl->setCurrentIndex(index);
        UpdateTabHint(target);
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
    connect(tab, &TResultTab::countChanged, this, [this, tab] { UpdateTabHint(tab); });
    tab->SetSearchText(searched.isEmpty() ? caption : searched);
    TResultList* list = tab->List();
    list->SetMouseWheelHandler(
        [this](QObject* sender, Qt::KeyboardModifiers shift, int delta, const QPoint& pos, bool& handled) {
            ResultListMouseWheel(sender, shift, delta, pos, handled);
        });
    list->SetHits(std::move(hits));

    const int index = MainPageControl->addTab(tab, PlainCaption(caption));
    UpdateTabHint(tab);
    MainPageControl->setCurrentIndex(index);
    EndBusy();
}

void TMainForm::UpdateTabHint(TResultTab* tab) {
    if (const int index = MainPageControl->indexOf(tab); index >= 0)
        MainPageControl->setTabToolTip(index, PlainToolTipMarkup(tab->CountHint()));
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
