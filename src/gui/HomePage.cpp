// The home tab: captions, tool pictures, advertisements and the web-version label.
#include "HomePage.h"

#include "ClickLabel.h"
#include "PlainText.h"
#include "QarnApplication.h"
#include "Skin.h"

#include <QLabel>

// The pictures live in a static library, whose resource registration the linker would drop unless called.
static void InitHomePictures() {
    // Stays outside the namespace because the macro declares the resource initialiser where it is
    // used; inside qarn the declaration would name a different function, which the linker would
    // not find.
    Q_INIT_RESOURCE(qarn);
}

namespace qarn {

namespace {
// Home-tab labels: their own colour, no automatic sizing.
QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text,
                  const QColor& colour, int pixelSize, Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    SetPlainText(label, text);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    label->setFont(skin::TahomaPixels(pixelSize));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    // Callers pass just the horizontal alignment; vertical centring is added here.
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

// The index selects the picture by its resource name, so 4 loads PngImage4.png. The resources must
// be registered before this runs.
TClickLabel* MakePicture(QWidget* parent, const char* name, const QRect& geometry, int index) {
    auto* view = new TClickLabel(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setGeometry(geometry);
    view->setPixmap(QPixmap(QStringLiteral(":/qarn/images/PngImage%1.png").arg(index)));
    view->setCursor(Qt::PointingHandCursor);
    // No SetColours call is made for a picture, so its rest colour stays invalid and hovering
    // leaves this style sheet in place.
    view->setStyleSheet(QStringLiteral("background: transparent;"));
    return view;
}

} // namespace

// Places the controls at fixed pixel positions without a layout, so they do not follow the size of
// the window. The widgets are children of the page and are deleted with it. The settings are
// copied, so the click handlers go on using the values given here even if the caller's object
// changes or goes away.
THomePage::THomePage(const Settings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    setObjectName(QStringLiteral("MainTabSheet"));
    // Has to come before the first MakePicture, whose pixmap would otherwise be null.
    InitHomePictures();
    QWidget* tab = this;
    const QColor yellow(0xFF, 0xFF, 0x00);
    const QColor fuchsia(0xFF, 0x00, 0xFF);
    const QColor lime(0x00, 0xFF, 0x00);
    const QColor red(0xFF, 0x00, 0x00);

    MakeLabel(tab, "bsSkinLabel2", {19, 24, 494, 33},
              QStringLiteral("我们推荐使用迅雷高速通道和离线空间下载电驴资源"), yellow, 20, Qt::AlignLeft);

    // Built by hand because MakeLabel returns a plain QLabel, which has neither the clicked signal
    // nor hover colours.
    auto* XunleiVIP_LinkLabel = new TClickLabel(tab);
    XunleiVIP_LinkLabel->setObjectName(QStringLiteral("XunleiVIP_LinkLabel"));
    XunleiVIP_LinkLabel->setGeometry(544, 28, 313, 41);
    QFont linkFont = skin::TahomaPixels(20);
    linkFont.setUnderline(true);
    XunleiVIP_LinkLabel->setFont(linkFont);
    XunleiVIP_LinkLabel->setText(QStringLiteral("点我获得免费的迅雷白金VIP账号"));
    XunleiVIP_LinkLabel->SetColours(skin::kText, QColor(0xFF, 0xFF, 0xFF));
    XunleiVIP_LinkLabel->setCursor(Qt::PointingHandCursor);
    // Passing `this` as the context ends the connection together with the page, so the captured
    // pointer is not used after it.
    connect(XunleiVIP_LinkLabel, &TClickLabel::clicked, this,
            Reporting([this] { XunleiVIP_LinkLabelClick(); }));

    // The chat group is read from the settings as UTF-8 and set into the caption once; a later
    // change would need the label's text set again.
    MakeLabel(tab, "bsSkinLabel3", {19, 72, 976, 33},
              QStringLiteral("小撸怡情，大撸伤身，强撸灰飞烟灭，请勿下载A片（QQ交流群：") +
                  QString::fromStdString(settings.chatGroup) + QStringLiteral("）"),
              fuchsia, 20, Qt::AlignHCenter);
    MakeLabel(tab, "bsSkinLabel4", {19, 120, 976, 33},
              QStringLiteral("所有搜索结果均来自于网络，如果侵犯了您的权益，请立即告知我们（") +
                  QString::fromStdString(settings.contactEmail) + QStringLiteral("），我们会第一时间删除！"),
              lime, 17, Qt::AlignHCenter);
    MakeLabel(tab, "ToolsLabel", {19, 172, 158, 60}, QStringLiteral("下载常用工具"), red, 20,
              Qt::AlignHCenter);

    auto* XunleiVIPPngImage = MakePicture(tab, "XunleiVIPPngImage", {201, 178, 162, 47}, 0);
    auto* XtremePngImage = MakePicture(tab, "XtremePngImage", {391, 178, 108, 47}, 1);
    auto* EMulePngImage = MakePicture(tab, "EMulePngImage", {528, 178, 118, 47}, 2);
    auto* aMulePngImage = MakePicture(tab, "aMulePngImage", {675, 178, 207, 47}, 3);
    // The two advertisements span the same width as the captions: the left one starts at 19, and
    // the right one ends at 545 + 450 = 995, just as the captions do at 19 + 976 = 995.
    auto* Corvina_PngImage = MakePicture(tab, "Corvina_PngImage", {19, 250, 450, 300}, 4);
    auto* Lego_PngImage = MakePicture(tab, "Lego_PngImage", {545, 250, 450, 300}, 5);
    connect(XunleiVIPPngImage, &TClickLabel::clicked, this, Reporting([this] { XunleiVIPPngImgeClick(); }));
    connect(XtremePngImage, &TClickLabel::clicked, this, Reporting([this] { XtremePngImageClick(); }));
    connect(EMulePngImage, &TClickLabel::clicked, this, Reporting([this] { EMulePngImageClick(); }));
    connect(aMulePngImage, &TClickLabel::clicked, this, Reporting([this] { aMulePngImageClick(); }));
    connect(Corvina_PngImage, &TClickLabel::clicked, this, Reporting([this] { Corvina_PngImageClick(); }));
    connect(Lego_PngImage, &TClickLabel::clicked, this, Reporting([this] { Lego_PngImageClick(); }));

    auto* bsSkinLabel1 = new TClickLabel(tab);
    bsSkinLabel1->setObjectName(QStringLiteral("bsSkinLabel1"));
    bsSkinLabel1->setGeometry(837, 562, 158, 28);
    bsSkinLabel1->setFont(skin::TahomaPixels(16));
    bsSkinLabel1->setText(QStringLiteral("访问青梧网页版"));
    bsSkinLabel1->setAlignment(Qt::AlignCenter);
    bsSkinLabel1->SetColours(red, QColor());
    connect(bsSkinLabel1, &TClickLabel::clicked, this, Reporting([this] { bsSkinLabel1Click(); }));
}

void THomePage::Open(const std::string& setting, const char* path) {
    emit openAddress(QString::fromStdString(setting) + QString::fromLatin1(path));
}

void THomePage::XunleiVIPPngImgeClick() {
    Open(settings_.downloadSite, "/ThunderVIP_Setup.zip");
}

void THomePage::XtremePngImageClick() {
    // The version is part of the file name, so offering another release means changing this path
    // along with the file on the download site.
    Open(settings_.downloadSite, "/Xtreme_8.1.zip");
}

void THomePage::EMulePngImageClick() {
    Open(settings_.downloadSite, "/eMule_1.2.0.zip");
}

void THomePage::aMulePngImageClick() {
    Open(settings_.downloadSite, "/aMule_2.3.1.zip");
}

void THomePage::Corvina_PngImageClick() {
    // No path is passed, so the default empty one is appended and the setting has to be the
    // complete address.
    Open(settings_.ad1Url);
}

void THomePage::Lego_PngImageClick() {
    Open(settings_.ad2Url);
}

void THomePage::bsSkinLabel1Click() {
    Open(settings_.webUrl);
}

void THomePage::XunleiVIP_LinkLabelClick() {
    Open(settings_.vipUrl);
}

} // namespace qarn
