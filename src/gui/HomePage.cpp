// The home tab (captions, tool pictures, advertisements, web-version label) and the shopping tab.
#include "MainFormUnit.h"
#include "PlainText.h"
#include "QarnApplication.h"

#include "Skin.h"

#include <QTabWidget>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <functional>

// The pictures live in a static library, whose resource registration the linker would drop unless called.
static void InitHomePictures() {
    Q_INIT_RESOURCE(qarn);
}

namespace qarn {

namespace {

QString Address(const std::string& setting, const char* path = "") {
    return QString::fromStdString(setting) + QString::fromLatin1(path);
}

// Home-tab labels: their own colour, no automatic sizing.
QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text,
                  const QColor& colour, int pixelSize, Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    SetPlainText(label, text);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    label->setFont(skin::TahomaPixels(pixelSize));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

TClickLabel* MakePicture(QWidget* parent, const char* name, const QRect& geometry, int index) {
    auto* view = new TClickLabel(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setGeometry(geometry);
    view->setPixmap(QPixmap(QStringLiteral(":/qarn/images/PngImage%1.png").arg(index)));
    view->setCursor(Qt::PointingHandCursor);
    view->setStyleSheet(QStringLiteral("background: transparent;"));
    return view;
}

// Runs on the top-level document: the body's scroll attribute, then the document element's overflow.
// A document without a body stops at the first step, without an error.
const QString kNoScrollScript = QStringLiteral(
    "(function () {"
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

void TMainForm::BuildHomePage() {
    InitHomePictures();
    QWidget* tab = MainTabSheet;
    const QColor yellow(0xFF, 0xFF, 0x00);
    const QColor fuchsia(0xFF, 0x00, 0xFF);
    const QColor lime(0x00, 0xFF, 0x00);
    const QColor red(0xFF, 0x00, 0x00);

    bsSkinLabel2 = MakeLabel(tab, "bsSkinLabel2", {19, 24, 494, 33},
                             QStringLiteral("我们推荐使用迅雷高速通道和离线空间下载电驴资源"), yellow, 20, Qt::AlignLeft);

    XunleiVIP_LinkLabel = new TClickLabel(tab);
    XunleiVIP_LinkLabel->setObjectName(QStringLiteral("XunleiVIP_LinkLabel"));
    XunleiVIP_LinkLabel->setGeometry(544, 28, 313, 41);
    QFont linkFont = skin::TahomaPixels(20);
    linkFont.setUnderline(true);
    XunleiVIP_LinkLabel->setFont(linkFont);
    XunleiVIP_LinkLabel->setText(QStringLiteral("点我获得免费的迅雷白金VIP账号"));
    XunleiVIP_LinkLabel->SetColours(skin::kText, QColor(0xFF, 0xFF, 0xFF));
    XunleiVIP_LinkLabel->setCursor(Qt::PointingHandCursor);
    connect(XunleiVIP_LinkLabel, &TClickLabel::clicked, this, Reporting([this] { XunleiVIP_LinkLabelClick(); }));

    bsSkinLabel3 = MakeLabel(tab, "bsSkinLabel3", {19, 72, 976, 33},
                             QStringLiteral("小撸怡情，大撸伤身，强撸灰飞烟灭，请勿下载A片（QQ交流群：") +
                                 QString::fromStdString(settings_.chatGroup) + QStringLiteral("）"),
                             fuchsia, 20, Qt::AlignHCenter);
    bsSkinLabel4 = MakeLabel(tab, "bsSkinLabel4", {19, 120, 976, 33},
                             QStringLiteral("所有搜索结果均来自于网络，如果侵犯了您的权益，请立即告知我们（") +
                                 QString::fromStdString(settings_.contactEmail) +
                                 QStringLiteral("），我们会第一时间删除！"),
                             lime, 17, Qt::AlignHCenter);
    ToolsLabel =
        MakeLabel(tab, "ToolsLabel", {19, 172, 158, 60}, QStringLiteral("下载常用工具"), red, 20, Qt::AlignHCenter);

    XunleiVIPPngImage = MakePicture(tab, "XunleiVIPPngImage", {201, 178, 162, 47}, 0);
    XtremePngImage = MakePicture(tab, "XtremePngImage", {391, 178, 108, 47}, 1);
    EMulePngImage = MakePicture(tab, "EMulePngImage", {528, 178, 118, 47}, 2);
    aMulePngImage = MakePicture(tab, "aMulePngImage", {675, 178, 207, 47}, 3);
    Corvina_PngImage = MakePicture(tab, "Corvina_PngImage", {19, 250, 450, 300}, 4);
    Lego_PngImage = MakePicture(tab, "Lego_PngImage", {545, 250, 450, 300}, 5);
    connect(XunleiVIPPngImage, &TClickLabel::clicked, this, Reporting([this] { XunleiVIPPngImgeClick(); }));
    connect(XtremePngImage, &TClickLabel::clicked, this, Reporting([this] { XtremePngImageClick(); }));
    connect(EMulePngImage, &TClickLabel::clicked, this, Reporting([this] { EMulePngImageClick(); }));
    connect(aMulePngImage, &TClickLabel::clicked, this, Reporting([this] { aMulePngImageClick(); }));
    connect(Corvina_PngImage, &TClickLabel::clicked, this, Reporting([this] { Corvina_PngImageClick(); }));
    connect(Lego_PngImage, &TClickLabel::clicked, this, Reporting([this] { Lego_PngImageClick(); }));

    bsSkinLabel1 = new TClickLabel(tab);
    bsSkinLabel1->setObjectName(QStringLiteral("bsSkinLabel1"));
    bsSkinLabel1->setGeometry(837, 562, 158, 28);
    bsSkinLabel1->setFont(skin::TahomaPixels(16));
    bsSkinLabel1->setText(QStringLiteral("访问青梧网页版"));
    bsSkinLabel1->setAlignment(Qt::AlignCenter);
    bsSkinLabel1->SetColours(red, QColor());
    connect(bsSkinLabel1, &TClickLabel::clicked, this, Reporting([this] { bsSkinLabel1Click(); }));
}

void TMainForm::BuildShoppingPage() {
    Taobao_WebBrowser = new QWebEngineView(TaobaoTabSheet);
    Taobao_WebBrowser->setObjectName(QStringLiteral("Taobao_WebBrowser"));
    Taobao_WebBrowser->setPage(
        new TShoppingPage(Reporting([this] { Taobao_WebBrowserDocumentComplete(); }), Taobao_WebBrowser));
    auto* layout = new QVBoxLayout(TaobaoTabSheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Taobao_WebBrowser);
    connect(Taobao_WebBrowser, &QWebEngineView::loadFinished, this,
            Reporting([this] { Taobao_WebBrowserDocumentComplete(); }));
}

void TMainForm::Taobao_WebBrowserDocumentComplete() {
    // Always the top-level document, whichever document completed. Runs in the application's own script
    // world, so the page's scripts cannot interfere with it.
    Taobao_WebBrowser->page()->runJavaScript(kNoScrollScript, QWebEngineScript::ApplicationWorld);
}

void TMainForm::XunleiVIPPngImgeClick() {
    OpenInBrowser(Address(settings_.downloadSite, "/ThunderVIP_Setup.zip"));
}

void TMainForm::XtremePngImageClick() {
    OpenInBrowser(Address(settings_.downloadSite, "/Xtreme_8.1.zip"));
}

void TMainForm::EMulePngImageClick() {
    OpenInBrowser(Address(settings_.downloadSite, "/eMule_1.2.0.zip"));
}

void TMainForm::aMulePngImageClick() {
    OpenInBrowser(Address(settings_.downloadSite, "/aMule_2.3.1.zip"));
}

void TMainForm::Corvina_PngImageClick() {
    OpenInBrowser(Address(settings_.ad1Url));
}

void TMainForm::Lego_PngImageClick() {
    OpenInBrowser(Address(settings_.ad2Url));
}

void TMainForm::bsSkinLabel1Click() {
    OpenInBrowser(Address(settings_.webUrl));
}

void TMainForm::XunleiVIP_LinkLabelClick() {
    OpenInBrowser(Address(settings_.vipUrl));
}

} // namespace qarn
