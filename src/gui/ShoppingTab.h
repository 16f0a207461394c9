#pragma once

// The shopping tab: one embedded browser filling the tab, which shows the shopping page without scroll bars.

#include <QWidget>

class QUrl;
class QWebEngineView;

namespace qarn {

class TShoppingTab final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TShoppingTab)

public:
    explicit TShoppingTab(QWidget* parent = nullptr);

    void Navigate(const QUrl& url);
    // Runs for every completed document (the page and each of its frames), always on the top-level document.
    void Taobao_WebBrowserDocumentComplete();

    QWebEngineView* Taobao_WebBrowser = nullptr;
};

} // namespace qarn
