// The shopping tab.
#include "ShoppingTab.h"

#include "QarnApplication.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <functional>

namespace qarn {

namespace {

// Runs on the top-level document: the body's scroll attribute, then the document element's overflow.
// A document without a body stops at the first step, without an error.
const QString kNoScrollScript = QStringLiteral("(function () {"
                                               "  var body = document.body;"
                                               "  if (!body) { return false; }"
                                               "  body.setAttribute('scroll', 'no');"
                                               "  body.scroll = 'no';"
                                               "  document.documentElement.style.overflow = 'hidden';"
                                               "  return true;"
                                               "})();");

// Qt WebEngine reports completed loads of the top-level document only. A script in every frame's own
// isolated world reports each frame's completed document with a console line, which this page turns into
// the same notification. A page can print that line itself; all it gets is the scroll bars hidden again.
const QString kFrameCompleteMarker = QStringLiteral("qarn:frame-document-complete");

class TShoppingPage final : public QWebEnginePage {
public:
    TShoppingPage(std::function<void()> frameComplete, QObject* parent)
        : QWebEnginePage(parent), frameComplete_(std::move(frameComplete)) {
        QWebEngineScript script;
        script.setName(QStringLiteral("qarn-frame-complete"));
        script.setWorldId(QWebEngineScript::ApplicationWorld);
        script.setInjectionPoint(QWebEngineScript::DocumentReady);
        script.setRunsOnSubFrames(true);
        script.setSourceCode(QStringLiteral("(function () {"
                                            "  if (window === window.top) { return; }"
                                            "  var report = function () { console.info('%1'); };"
                                            "  if (document.readyState === 'complete') { report(); }"
                                            "  else { window.addEventListener('load', report); }"
                                            "})();")
                                 .arg(kFrameCompleteMarker));
        scripts().insert(script);
    }

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                  const QString&) override {
        if (level == InfoMessageLevel && message == kFrameCompleteMarker) {
            frameComplete_();
        }
    }

private:
    std::function<void()> frameComplete_;
};

} // namespace

TShoppingTab::TShoppingTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TaobaoTabSheet"));
    Taobao_WebBrowser = new QWebEngineView(this);
    Taobao_WebBrowser->setObjectName(QStringLiteral("Taobao_WebBrowser"));
    Taobao_WebBrowser->setPage(
        new TShoppingPage(Reporting([this] { Taobao_WebBrowserDocumentComplete(); }), Taobao_WebBrowser));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Taobao_WebBrowser);
    connect(Taobao_WebBrowser, &QWebEngineView::loadFinished, this,
            Reporting([this] { Taobao_WebBrowserDocumentComplete(); }));
}

void TShoppingTab::Navigate(const QUrl& url) {
    Taobao_WebBrowser->load(url);
}

void TShoppingTab::Taobao_WebBrowserDocumentComplete() {
    // Always the top-level document, whichever document completed. Runs in the application's own script
    // world, so the page's scripts cannot interfere with it.
    Taobao_WebBrowser->page()->runJavaScript(kNoScrollScript, QWebEngineScript::ApplicationWorld);
}

} // namespace qarn
