#pragma once

// The main window: its controls, the busy state, the notice box, the browser hand-off, the start-up
// exchanges and the dispatch of every service reply. Searching, result tabs and row actions live in
// MainFormSearch.cpp; the home tab and the shopping tab are built in HomePage.cpp.

#include "DefineUnit.h"
#include "Settings.h"

#include <QLabel>
#include <QWidget>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QFrame;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QTabWidget;
class QWebEngineView;

namespace qarn {
class IRestReceiver;
struct TThreadMessageData;

// A reply text or body that reads as no record at all (empty, not JSON, or null): it is never used; the
// handler raises this instead, and the application's error report shows its text.
inline constexpr char kNoRecordText[] = "服务器返回的数据无法识别";
class ENoRecordError final : public std::runtime_error {
public:
    ENoRecordError() : std::runtime_error(kNoRecordText) {}
};

// A label that reports clicks and can change its text colour while the pointer is over it: the hot words,
// the link labels and the picture views of the home tab.
class TClickLabel final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TClickLabel)

public:
    explicit TClickLabel(QWidget* parent = nullptr);

    // Text colours at rest and while hovered; an invalid hover colour keeps the rest colour.
    void SetColours(const QColor& normal, const QColor& hover);
    bool Hovered() const { return hovered_; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ApplyColour();

    QColor normal_;
    QColor hover_;
    bool hovered_ = false;
};

class TMainForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TMainForm)

public:
    // Builds the controls, then runs FormCreate (start-up exchanges, shopping page).
    explicit TMainForm(const Settings& settings, QWidget* parent = nullptr);
    ~TMainForm() override;

    // --- controls (children of the window; names as in the window's layout) ---
    QFrame* MainTopPanel = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* bsSkinStdLabel1 = nullptr;
    QLineEdit* Search_Keywords_Edit = nullptr;
    QPushButton* Search_Button = nullptr;
    QPushButton* LuckyButton = nullptr;
    QMenu* Search_Random_PopupMenu = nullptr;
    QAction* N1 = nullptr;
    QAction* N3 = nullptr;
    QLabel* MainHotwordsLabel = nullptr;
    QTabWidget* MainPageControl = nullptr;
    QWidget* MainTabSheet = nullptr;
    QWidget* TaobaoTabSheet = nullptr;
    QWebEngineView* Taobao_WebBrowser = nullptr;
    QLabel* FirstLoadingLabel = nullptr;
    // home tab
    QLabel* bsSkinLabel2 = nullptr;
    TClickLabel* XunleiVIP_LinkLabel = nullptr;
    QLabel* bsSkinLabel3 = nullptr;
    QLabel* bsSkinLabel4 = nullptr;
    QLabel* ToolsLabel = nullptr;
    TClickLabel* XunleiVIPPngImage = nullptr;
    TClickLabel* XtremePngImage = nullptr;
    TClickLabel* EMulePngImage = nullptr;
    TClickLabel* aMulePngImage = nullptr;
    TClickLabel* Corvina_PngImage = nullptr;
    TClickLabel* Lego_PngImage = nullptr;
    TClickLabel* bsSkinLabel1 = nullptr;

    // --- state ---
    bool Processing = false;
    std::vector<QString> AVList;
    std::vector<QString> MovieList;

    // --- window services ---
    // Modal box: caption "消息", question icon, one button "确定".
    void ShowNotice(const QString& text);
    void BeginBusy(const QString& text);
    void EndBusy();
    // Hands an address to the desktop's default handler. Empty: nothing. An address that came from the
    // service (fromService) is handed on only when it is http or https.
    void OpenInBrowser(const QString& address, bool fromService = false);
    // The close rule of the page control: the home and shopping tabs refuse (canClose = false).
    void MainPageControlClose(QWidget* sheet, bool& canClose);

    // --- start-up and dispatch ---
    void FormCreate();
    void RequestClientIni();
    void RequestCheckUpdate();
    // The outcome of one exchange, on the GUI thread. Exceptions escape to the application's error report.
    void WMRestResult(std::unique_ptr<TThreadMessageData> data);
    void HandleClientIni(const std::u16string& body);
    void HandleCheckUpdate(const std::u16string& body);

    // --- home tab and shopping tab ---
    void Taobao_WebBrowserDocumentComplete();
    void XunleiVIPPngImgeClick();
    void XtremePngImageClick();
    void EMulePngImageClick();
    void aMulePngImageClick();
    void Corvina_PngImageClick();
    void Lego_PngImageClick();
    void bsSkinLabel1Click();
    void XunleiVIP_LinkLabelClick();

    const Settings& settings() const { return settings_; }
    // What each TRestThread's MainHandle is set to; a window that is gone drops the record.
    std::weak_ptr<IRestReceiver> MainHandle() const;
    // The hot-word labels created so far, in creation order.
    const std::vector<QLabel*>& HotwordLabels() const { return hotwordLabels_; }
    // The context menu of the keyword edit (built fresh for each request).
    QMenu* CreateEditMenu(QWidget* parent);

    // --- searching, results and row actions (MainFormSearch.cpp) ---
    void StartSearch(const QString& text);
    void Search_ButtonClick();
    // Called for every key press in the keyword edit with the Qt key code; setting key to 0 swallows it.
    void Search_Keywords_EditKeyDown(int& key, Qt::KeyboardModifiers shift);
    void HotwordClick(QObject* sender);
    void N1Click();
    void N3Click();
    void HandleSearchResult(const std::u16string& body);
    void ResultListMouseWheel(QObject* sender, Qt::KeyboardModifiers shift, int wheelDelta, const QPoint& mousePos,
                              bool& handled);
    void ThunderDownloadClick(QObject* sender);
    void CloudPlayClick(QObject* sender);
    void CopyLinkClick(QObject* sender);
    static QString UrlEncode(const QString& text, bool spaceAsPlus);
    void SetRandomSeedForTesting(std::optional<quint64> seed);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildTopPanel();
    void BuildPageControl();
    void BuildHomePage();
    void BuildShoppingPage();
    void OnTabCloseRequested(int index);
    QLabel* CreateHotwordLabel(const QString& text);

    Settings settings_;
    std::shared_ptr<IRestReceiver> receiver_;
    std::vector<QLabel*> hotwordLabels_;
    bool centred_ = false;

    // --- searching and results ---
    // (members of MainFormSearch.cpp)
public:
    // Creates the automation objects of the download button; tests register recording providers here.
    class TAutomationHost& AutomationHost();
    // The result list on a result tab, or nullptr for any other tab.
    static class TResultList* ResultListOf(QWidget* sheet);

private:
    // The entry drawn from a keyword list; the list must not be empty.
    QString PickRandomKeyword(const std::vector<QString>& list) const;

    std::optional<quint64> randomSeed_;
    std::shared_ptr<class TAutomationHost> automationHost_;
    std::shared_ptr<class TResultRowPool> resultRows_;
};

} // namespace qarn
