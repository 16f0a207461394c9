#pragma once

// The main window. It is made of parts: the top panel (its own controls: keyword edit, search button,
// random-keyword menu, hot words), the home tab (THomePage), the shopping tab (TShoppingTab), one result tab
// per search reply with hits (TResultTab), and the service client (TServiceClient), which runs the exchanges
// and reports their outcomes as typed signals. The window wires the parts together and owns the busy state;
// its methods named after the window's handlers are the entry points that the parts' signals and the tests
// go through.

#include "ClickLabel.h"
#include "DefineUnit.h"
#include "HomePage.h"
#include "ServiceClient.h"
#include "Settings.h"
#include "ShoppingTab.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCompleter;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;

namespace qarn {

class IRestReceiver;
class TAutomationHost;
class TResultList;
class TResultRowLayer;
class TResultTab;
class TSearchHistory;
struct TThreadMessageData;

class TMainForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TMainForm)

public:
    // Builds the controls, then runs FormCreate (start-up exchanges, shopping page). The search history is
    // kept in `historyFile` (TSearchHistory::DefaultFile() when empty).
    explicit TMainForm(const Settings& settings, QWidget* parent = nullptr, const QString& historyFile = {});
    ~TMainForm() override;

    // --- controls of the window itself (children of the window; names as in the window's layout) ---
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
    THomePage* MainTabSheet = nullptr;
    TShoppingTab* TaobaoTabSheet = nullptr;
    QLabel* FirstLoadingLabel = nullptr;
    // Under the loading text once the start-up exchange has ended without the start-up data: "重试".
    QPushButton* RetryLink = nullptr;

    // --- state (changed by the window only) ---
    bool Processing() const { return processing_; }
    const std::vector<QString>& AVList() const { return avList_; }
    const std::vector<QString>& MovieList() const { return movieList_; }
    // The hot-word labels created so far, in creation order.
    const std::vector<QLabel*>& HotwordLabels() const { return hotwordLabels_; }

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
    // The context menu of the keyword edit (built fresh for each request); 清除搜索历史 once there is a
    // history to clear.
    QMenu* CreateEditMenu(QWidget* parent);
    // The context menu of tab `index`: 关闭, 关闭其他结果页, 重新搜索 for a result tab; nullptr for the
    // two fixed tabs.
    QMenu* CreateTabMenu(int index, QWidget* parent);
    TSearchHistory& SearchHistory() const { return *history_; }
    QCompleter* KeywordCompleter() const { return completer_; }

    // --- start-up and dispatch ---
    void FormCreate();
    void RequestClientIni();
    void RequestCheckUpdate();
    // What 重试 does: the start-up exchange again, and the update check again if it failed.
    void RetryStartup();
    // The outcome of one exchange, on the GUI thread. Exceptions escape to the application's error report.
    void WMRestResult(std::unique_ptr<TThreadMessageData> data);
    void HandleClientIni(const std::u16string& body);
    void HandleCheckUpdate(const std::u16string& body);
    // What each request thread reports to; a window that is gone drops the record.
    std::weak_ptr<IRestReceiver> MainHandle() const;

    // --- searching, results and row actions ---
    void StartSearch(const QString& text);
    // Runs the search of a result tab again; its reply replaces the tab's hits.
    void SearchAgainInto(TResultTab* tab);
    void Search_ButtonClick();
    // Called for every key press in the keyword edit with the Qt key code; setting key to 0 swallows it.
    void Search_Keywords_EditKeyDown(int& key, Qt::KeyboardModifiers shift);
    void HotwordClick(QObject* sender);
    void N1Click();
    void N3Click();
    void HandleSearchResult(const std::u16string& body);
    void ResultListMouseWheel(QObject* sender, Qt::KeyboardModifiers shift, int wheelDelta,
                              const QPoint& mousePos, bool& handled);
    // The row actions; the sender must be a row button.
    void ThunderDownloadClick(QObject* sender);
    void CloudPlayClick(QObject* sender);
    void CopyLinkClick(QObject* sender);
    static QString UrlEncode(const QString& text, bool spaceAsPlus);
    void SetRandomSeedForTesting(std::optional<quint64> seed);
    // Creates the automation objects of the download button; tests register recording providers here.
    TAutomationHost& AutomationHost();
    // The result list on a result tab, or nullptr for any other tab.
    static TResultList* ResultListOf(QWidget* sheet);
    // The result tab at `index`, or nullptr for a fixed tab.
    TResultTab* ResultTabAt(int index) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildTopPanel();
    void BuildPageControl();
    void BuildKeyboardShortcuts();
    void BuildKeywordCompletion();
    void ConnectServiceClient();
    void OnTabCloseRequested(int index);
    void CloseOtherResultTabs(int index);
    void SwitchTab(int step);
    void OnExchangeEnded(const QString& functionName, bool answered);
    void UpdateTabHint(TResultTab* tab);
    void StartSearchInto(const QString& text, TResultTab* target);
    QLabel* CreateHotwordLabel(const QString& text);

    // What the service client reports.
    void ApplyClientIni(const TNyxQarnDesktopClientIniResponse& reply);
    void FollowUpdateDemand(const QString& downloadUrl);
    void ShowNetworkError(const QString& text);
    void ShowSearchResult(TNyxQarnDesktopSearchResponse reply);

    // What a result row asks for, with the row's hit.
    void DownloadHit(const SearchHit& hit);
    void CloudPlayHit(const SearchHit& hit);
    void CopyHit(const SearchHit& hit);

    // The entry drawn from a keyword list; the list must not be empty.
    QString PickRandomKeyword(const std::vector<QString>& list) const;

    Settings settings_;
    TServiceClient* client_ = nullptr;
    TResultRowLayer* resultRows_ = nullptr;
    std::unique_ptr<TAutomationHost> automationHost_;
    bool processing_ = false;
    std::vector<QString> avList_;
    std::vector<QString> movieList_;
    std::vector<QLabel*> hotwordLabels_;
    std::optional<quint64> randomSeed_;
    bool centred_ = false;

    TSearchHistory* history_ = nullptr;
    QCompleter* completer_ = nullptr;
    std::function<void(const QString&)> setTyped_; // tells the completion what the edit holds
    bool startupApplied_ = false;                  // the start-up data has been applied once
    bool updateAnswered_ = false;                  // the update check has had its answer
    bool updateCheckOut_ = false;                  // an update check is under way
    QString searching_;                            // the keyword text of the search under way
    QPointer<TResultTab> searchInto_;              // the tab that search runs again for, if any
};

} // namespace qarn
