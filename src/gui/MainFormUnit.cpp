#include "MainFormUnit.h"

#include "PlainText.h"
#include "ResultList.h"
#include "QarnApplication.h"

#include "Crypto.h"
#include "Marshal.h"
#include "RESTUnit.h"
#include "Skin.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QWebEngineView>

#include <algorithm>
#include <future>
#include <mutex>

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

QString ColourStyle(const QColor& colour) {
    return QStringLiteral("color: %1;").arg(colour.name());
}

// Hands each request thread's result to the window on the GUI thread and returns only once it has been
// handled, or once the window is gone (the record is then dropped). The request thread touches nothing but
// this object: the delivery is posted to the window itself, so a window (or application) on its way down
// takes the pending delivery with it, and that releases the waiting thread.
class FormReceiver final : public IRestReceiver {
public:
    explicit FormReceiver(TMainForm* form) : form_(form) {}

    // From the window's destructor: nothing is posted to the window after this returns.
    void Close() {
        std::lock_guard lock(mutex_);
        form_ = nullptr;
    }

    void RestResult(std::unique_ptr<TThreadMessageData> data) override {
        // Released when the posted call has run, or when it is dropped unrun with the window.
        struct Handled {
            std::promise<void> promise;
            ~Handled() { promise.set_value(); }
        };
        auto handled = std::make_shared<Handled>();
        std::future<void> done = handled->promise.get_future();
        {
            std::unique_lock lock(mutex_);
            TMainForm* form = form_;
            if (form == nullptr) {
                return;
            }
            if (QThread::currentThread() == form->thread()) {
                lock.unlock();
                form->WMRestResult(std::move(data));
                return;
            }
            auto record = std::make_shared<std::unique_ptr<TThreadMessageData>>(std::move(data));
            QMetaObject::invokeMethod(
                form,
                [form, record, handled] { RunReporting([form, record] { form->WMRestResult(std::move(*record)); }); },
                Qt::QueuedConnection);
        }
        handled.reset();
        done.wait();
    }

private:
    std::mutex mutex_;
    TMainForm* form_;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TClickLabel

TClickLabel::TClickLabel(QWidget* parent) : QLabel(parent) {
    // Hot words come from the service: a click label never reads its text as markup.
    setTextFormat(Qt::PlainText);
}

void TClickLabel::SetColours(const QColor& normal, const QColor& hover) {
    normal_ = normal;
    hover_ = hover;
    ApplyColour();
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
}

void TClickLabel::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    hovered_ = true;
    ApplyColour();
}

void TClickLabel::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    hovered_ = false;
    ApplyColour();
}

void TClickLabel::ApplyColour() {
    if (!normal_.isValid()) {
        return;
    }
    const QColor& colour = hovered_ && hover_.isValid() ? hover_ : normal_;
    setStyleSheet(QStringLiteral("QLabel { %1 background: transparent; }").arg(ColourStyle(colour)));
}

// ---------------------------------------------------------------------------------------------------------
// TMainForm: window and services

TMainForm::TMainForm(const Settings& settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      settings_(settings) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("青梧强力搜索桌面版V1.0 -------我们最懂屌丝！"));
    setFixedSize(1018, 739);
    setFont(skin::TahomaPixels(11));
    receiver_ = std::make_shared<FormReceiver>(this);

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

    Search_Keywords_Edit->setFocus();
    FormCreate();
}

TMainForm::~TMainForm() {
    static_cast<FormReceiver&>(*receiver_).Close();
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

    bsSkinStdLabel1 = new QLabel(QStringLiteral("搜索提示：可以使用组合关键词提高搜索效率，例如（电影 720P）"), MainTopPanel);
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
    // Result tabs take turns with one set of row widgets, laid over the page on screen. They live on the
    // window, not on the page control, so that hiding the pages while busy does not hide them one by one.
    resultRows_ = std::make_shared<TResultRowPool>(this);
    MainPageControl->setGeometry(0, 105, 1018, 634);
    MainPageControl->setTabsClosable(true);
    MainPageControl->setMovable(false);
    MainPageControl->setUsesScrollButtons(true);
    MainPageControl->tabBar()->setFont(skin::TahomaPixels(12));
    // Wheel turns over the tab strip must not switch tabs.
    MainPageControl->tabBar()->installEventFilter(this);
    connect(MainPageControl, &QTabWidget::tabCloseRequested, this,
            [this](int index) { RunReporting([this, index] { OnTabCloseRequested(index); }); });

    MainTabSheet = new QWidget;
    MainTabSheet->setObjectName(QStringLiteral("MainTabSheet"));
    MainPageControl->addTab(MainTabSheet, QStringLiteral("首页"));
    TaobaoTabSheet = new QWidget;
    TaobaoTabSheet->setObjectName(QStringLiteral("TaobaoTabSheet"));
    MainPageControl->addTab(TaobaoTabSheet, QStringLiteral("淘宝热购"));
    MainPageControl->setCurrentIndex(0);

    BuildHomePage();
    BuildShoppingPage();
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
    if (MainPageControl != nullptr && watched == MainPageControl->tabBar() && event->type() == QEvent::Wheel) {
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
    Processing = true;
    SetPlainText(FirstLoadingLabel, text);
    FirstLoadingLabel->show();
    FirstLoadingLabel->raise();
    MainPageControl->hide();
}

void TMainForm::EndBusy() {
    Processing = false;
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
    Taobao_WebBrowser->load(QUrl(QString::fromStdString(settings_.ad1Url) + QStringLiteral("/taobao.htm")));
}

std::weak_ptr<IRestReceiver> TMainForm::MainHandle() const {
    return receiver_;
}

void TMainForm::RequestClientIni() {
    BeginBusy(kStartingText);
    auto request = std::make_unique<TNyxQarnDesktopClientIniRequest>();
    request->NeedAccessToken = false;
    auto thread = std::make_unique<TRestThread>(settings_);
    thread->SetMainHandle(MainHandle());
    thread->SetRequest(kFnClientIni, std::move(request));
    TRestThread::Resume(std::move(thread));
}

void TMainForm::RequestCheckUpdate() {
    auto request = std::make_unique<TNyxQarnDesktopCheckUpdateRequest>();
    request->NeedAccessToken = false;
    request->NowVersion = kNowVersion;
    auto thread = std::make_unique<TRestThread>(settings_);
    thread->SetMainHandle(MainHandle());
    thread->SetRequest(kFnCheckUpdate, std::move(request));
    TRestThread::Resume(std::move(thread));
}

void TMainForm::WMRestResult(std::unique_ptr<TThreadMessageData> data) {
    if (!data) {
        return;
    }
    switch (data->I) {
    case kResultReply: {
        std::optional<TResponseObject> envelope = FromJsonText<TResponseObject>(data->S);
        if (!envelope) {
            throw ENoRecordError();
        }
        // Both fields are unsealed before any routing.
        envelope->FunctionName = UnsealText(envelope->FunctionName, settings_.passphrase);
        envelope->BodyString = UnsealText(envelope->BodyString, settings_.passphrase);
        const std::u16string& name = envelope->FunctionName;
        if (name == kFnClientIni) {
            HandleClientIni(envelope->BodyString);
        } else if (name == kFnSearch) {
            HandleSearchResult(envelope->BodyString);
        } else if (name == kFnCheckUpdate) {
            HandleCheckUpdate(envelope->BodyString);
        }
        // Any other name is dropped without a word.
        break;
    }
    case kResultFailure: {
        // The failure text may carry the service's status line, which travels unsealed.
        QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), QString(), QMessageBox::Ok, this);
        SetPlainText(box, kNetworkErrorPrefix + QString::fromStdU16String(data->S));
        box.setObjectName(QStringLiteral("NetworkErrorBox"));
        box.exec();
        break;
    }
    default:
        break;
    }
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
    std::optional<TNyxQarnDesktopClientIniResponse> reply = FromJsonText<TNyxQarnDesktopClientIniResponse>(body);
    if (!reply) {
        throw ENoRecordError();
    }
    AVList.assign(reply->AVList.size(), QString());
    std::transform(reply->AVList.begin(), reply->AVList.end(), AVList.begin(),
                   [](const std::u16string& s) { return QString::fromStdU16String(s); });
    MovieList.assign(reply->MovieList.size(), QString());
    std::transform(reply->MovieList.begin(), reply->MovieList.end(), MovieList.begin(),
                   [](const std::u16string& s) { return QString::fromStdU16String(s); });

    // Each reply lays out a new row from offset 0; labels of an earlier reply stay where they are.
    int offset = 0;
    for (const std::u16string& word : reply->Hotwords) {
        QLabel* label = CreateHotwordLabel(QString::fromStdU16String(word));
        label->move(MainHotwordsLabel->x() + kHotwordLeftGap + offset, MainHotwordsLabel->y() + kHotwordTopGap);
        offset += label->width() + kHotwordSpacing;
        label->show();
        hotwordLabels_.push_back(label);
    }
    EndBusy();
}

void TMainForm::HandleCheckUpdate(const std::u16string& body) {
    std::optional<TNyxQarnDesktopCheckUpdateResponse> reply =
        FromJsonText<TNyxQarnDesktopCheckUpdateResponse>(body);
    if (!reply) {
        throw ENoRecordError();
    }
    if (!reply->NeedUpdate) {
        return;
    }
    ShowNotice(kUpdateNoticeText);
    OpenInBrowser(QString::fromStdU16String(reply->DownloadURL), true);
    // Every running event loop ends once the current event has been handled; the program exits.
    QCoreApplication::exit(0);
}

} // namespace qarn
