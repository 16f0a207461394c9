// The home tab (captions, pictures, the addresses its clicks hand on) and the shopping tab's browser
// (scroll bars off after every completed document), against pages served on loopback.
#include "MainFormTestSupport.h"

#include "MainFormUnit.h"
#include "QarnApplication.h"

#include <QImage>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace qarn;
using namespace qarn::test;

namespace {

// Taller than the tab, so a scroll bar shows unless something hides it.
const std::string kTallPage = R"HTML(<!DOCTYPE html><html><head><title>shop</title></head><body>
<div style="height:3000px;background:linear-gradient(#fff,#888)">tall</div>
<a id="next" href="/page2.htm">next</a></body></html>)HTML";
const std::string kSecondPage = R"HTML(<!DOCTYPE html><html><head><title>second</title></head><body>
<div style="height:2500px">second page</div></body></html>)HTML";
// Frames: the top document is tall; each frame has a tall document of its own.
const std::string kFramesPage = R"HTML(<!DOCTYPE html><html><head><title>frames</title></head><body>
<iframe id="f1" src="/frame1.htm" width="300" height="200"></iframe>
<iframe id="f2" src="/frame2.htm" width="300" height="200"></iframe>
<div style="height:3000px">top</div></body></html>)HTML";
const std::string kFrame1 =
    R"HTML(<!DOCTYPE html><html><body><div style="height:900px">one</div></body></html>)HTML";
const std::string kFrame2 = R"HTML(<!DOCTYPE html><html><body><p id="p">two</p></body></html>)HTML";
// A document without a body: the first step has nothing to work on, and nothing else happens.
const std::string kNoBody = R"HTML(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" width="400" height="3000"><rect width="400" height="3000" fill="#ccc"/></svg>)HTML";

// Runs a script in the page's own world and waits for its result.
QVariant Evaluate(QWebEnginePage* page, const QString& script) {
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000)) {
        return QStringLiteral("<no answer>");
    }
    return result;
}

const QString kHasVerticalBar = QStringLiteral("window.innerWidth !== document.documentElement.clientWidth");
const QString kOverflow = QStringLiteral("getComputedStyle(document.documentElement).overflow");

} // namespace

class TestHome final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void captions_data();
    void captions();
    void pictures_data();
    void pictures();
    void clicksHandOnTheirAddresses_data();
    void clicksHandOnTheirAddresses();
    void fixedTabsStayFirstAndSecond();
    void shoppingPageHasNoScrollBar();
    void linksInsideThePageStayInTheTab();
    void pageWithFrames();
    void documentWithoutBody();

private:
    void StartWindow(const std::string& shoppingPage, const std::string& contentType = "text/html") {
        service_ = std::make_unique<FakeService>();
        service_->SetBody(kFnClientIni, ClientIniBody({u"w"}, {}, {}));
        service_->SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""));
        service_->SetPage("/taobao.htm", contentType, shoppingPage);
        service_->SetPage("/page2.htm", "text/html", kSecondPage);
        service_->SetPage("/frame1.htm", "text/html", kFrame1);
        service_->SetPage("/frame2.htm", "text/html", kFrame2);
        settings_ = SettingsFor(service_->HostPort());
        settings_.chatGroup = "24680";
        settings_.contactEmail = "takedown@qarn.test";
        form_ = std::make_unique<TMainForm>(settings_);
        form_->show();
        QTRY_VERIFY(!form_->Processing());
    }
    // Waits until the shopping browser has finished `loads` documents.
    bool WaitForLoads(QSignalSpy& spy, int loads) {
        return QTest::qWaitFor([&] { return spy.size() >= loads; }, 20000);
    }

    std::unique_ptr<FakeService> service_;
    Settings settings_;
    std::unique_ptr<TMainForm> form_;
};

void TestHome::init() {}

void TestHome::cleanup() {
    form_.reset();
    service_.reset();
}

void TestHome::captions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("underline");
    QTest::newRow("bsSkinLabel2") << QStringLiteral("bsSkinLabel2") << QRect(19, 24, 494, 33)
                                  << QStringLiteral("我们推荐使用迅雷高速通道和离线空间下载电驴资源")
                                  << QColor(Qt::yellow) << 20 << false;
    QTest::newRow("XunleiVIP_LinkLabel")
        << QStringLiteral("XunleiVIP_LinkLabel") << QRect(544, 28, 313, 41)
        << QStringLiteral("点我获得免费的迅雷白金VIP账号") << QColor(0xC0, 0xC0, 0xC0) << 20 << true;
    QTest::newRow("bsSkinLabel3") << QStringLiteral("bsSkinLabel3") << QRect(19, 72, 976, 33)
                                  << QStringLiteral(
                                         "小撸怡情，大撸伤身，强撸灰飞烟灭，请勿下载A片（QQ交流群：24680）")
                                  << QColor(Qt::magenta) << 20 << false;
    QTest::newRow("bsSkinLabel4") << QStringLiteral("bsSkinLabel4") << QRect(19, 120, 976, 33)
                                  << QStringLiteral("所有搜索结果均来自于网络，如果侵犯了您的权益，请立即告知"
                                                    "我们（takedown@qarn.test），我们会第一时间删除！")
                                  << QColor(Qt::green) << 17 << false;
    QTest::newRow("ToolsLabel") << QStringLiteral("ToolsLabel") << QRect(19, 172, 158, 60)
                                << QStringLiteral("下载常用工具") << QColor(Qt::red) << 20 << false;
    QTest::newRow("bsSkinLabel1") << QStringLiteral("bsSkinLabel1") << QRect(837, 562, 158, 28)
                                  << QStringLiteral("访问青梧网页版") << QColor(Qt::red) << 16 << false;
}

void TestHome::captions() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    QFETCH(int, pixelSize);
    QFETCH(bool, underline);
    StartWindow(kTallPage);
    auto* label = form_->MainTabSheet->findChild<QLabel*>(name);
    QVERIFY(label != nullptr);
    QCOMPARE(label->parentWidget(), form_->MainTabSheet);
    QCOMPARE(label->geometry(), geometry);
    QCOMPARE(label->text(), text);
    label->ensurePolished();
    QCOMPARE(label->palette().color(QPalette::WindowText), colour);
    QCOMPARE(label->font().pixelSize(), pixelSize);
    QCOMPARE(label->font().underline(), underline);
    QCOMPARE(label->font().family(), QStringLiteral("Tahoma"));
    // The longest caption fits its label at this size.
    QVERIFY2(label->fontMetrics().horizontalAdvance(text) <= geometry.width() + 2, qPrintable(name));
}

void TestHome::pictures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("alpha");
    QTest::newRow("XunleiVIPPngImage")
        << QStringLiteral("XunleiVIPPngImage") << QRect(201, 178, 162, 47) << 0 << true;
    QTest::newRow("XtremePngImage") << QStringLiteral("XtremePngImage") << QRect(391, 178, 108, 47) << 1
                                    << true;
    QTest::newRow("EMulePngImage") << QStringLiteral("EMulePngImage") << QRect(528, 178, 118, 47) << 2
                                   << true;
    QTest::newRow("aMulePngImage") << QStringLiteral("aMulePngImage") << QRect(675, 178, 207, 47) << 3
                                   << true;
    QTest::newRow("Corvina_PngImage")
        << QStringLiteral("Corvina_PngImage") << QRect(19, 250, 450, 300) << 4 << false;
    QTest::newRow("Lego_PngImage") << QStringLiteral("Lego_PngImage") << QRect(545, 250, 450, 300) << 5
                                   << false;
}

void TestHome::pictures() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(int, index);
    QFETCH(bool, alpha);
    StartWindow(kTallPage);
    // The stored picture: exactly the size of its view; alpha channel only on the four tool pictures.
    const QImage image(QStringLiteral(":/qarn/images/PngImage%1.png").arg(index));
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), geometry.size());
    QCOMPARE(image.hasAlphaChannel(), alpha);
    if (alpha) {
        // Really used: the corners are see-through.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    auto* view = form_->MainTabSheet->findChild<TClickLabel*>(name);
    QVERIFY(view != nullptr);
    QCOMPARE(view->geometry(), geometry);
    QCOMPARE(view->pixmap().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
             image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    QCOMPARE(view->cursor().shape(), Qt::PointingHandCursor);
}

void TestHome::clicksHandOnTheirAddresses_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix"); // appended to the service's base address
    QTest::newRow("XunleiVIPPngImage")
        << QStringLiteral("XunleiVIPPngImage") << QStringLiteral("/download/ThunderVIP_Setup.zip");
    QTest::newRow("XtremePngImage") << QStringLiteral("XtremePngImage")
                                    << QStringLiteral("/download/Xtreme_8.1.zip");
    QTest::newRow("EMulePngImage") << QStringLiteral("EMulePngImage")
                                   << QStringLiteral("/download/eMule_1.2.0.zip");
    QTest::newRow("aMulePngImage") << QStringLiteral("aMulePngImage")
                                   << QStringLiteral("/download/aMule_2.3.1.zip");
    QTest::newRow("Corvina_PngImage") << QStringLiteral("Corvina_PngImage") << QString();
    QTest::newRow("Lego_PngImage") << QStringLiteral("Lego_PngImage") << QStringLiteral("/guide");
    QTest::newRow("bsSkinLabel1") << QStringLiteral("bsSkinLabel1") << QStringLiteral("/");
    QTest::newRow("XunleiVIP_LinkLabel") << QStringLiteral("XunleiVIP_LinkLabel") << QStringLiteral("/vip");
}

void TestHome::clicksHandOnTheirAddresses() {
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    StartWindow(kTallPage);
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    auto* control = form_->MainTabSheet->findChild<TClickLabel*>(name);
    QVERIFY(control != nullptr);
    UrlRecorder urls;
    BoxWatcher watcher;
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    const QString expected = QString::fromStdString(service_->BaseUrl()) + suffix;
    QCOMPARE(urls.Addresses(), QStringList{expected});
    // Nothing more: no box, no download of its own, no other page.
    QTest::qWait(100);
    QVERIFY(watcher.Seen().empty());
    QCOMPARE(form_->MainPageControl->count(), 2);
    // A press that is released outside the control is no click.
    urls.Clear();
    QTest::mousePress(control, Qt::LeftButton, {}, control->rect().center());
    QTest::mouseRelease(control, Qt::LeftButton, {}, control->rect().bottomRight() + QPoint(20, 20));
    QVERIFY(urls.Addresses().isEmpty());
}

void TestHome::fixedTabsStayFirstAndSecond() {
    StartWindow(kTallPage);
    QTabWidget* pages = form_->MainPageControl;
    QCOMPARE(pages->currentWidget(), form_->MainTabSheet);
    QList<QPointer<QWidget>> added;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            auto* sheet = new QWidget;
            pages->addTab(sheet, QStringLiteral("r"));
            added << sheet;
        }
        pages->setCurrentIndex(pages->count() - 1);
        emit pages->tabCloseRequested(pages->count() - 1);
        emit pages->tabCloseRequested(2);
        emit pages->tabCloseRequested(0);
        emit pages->tabCloseRequested(1);
        QCOMPARE(pages->widget(0), form_->MainTabSheet);
        QCOMPARE(pages->widget(1), form_->TaobaoTabSheet);
        QCOMPARE(pages->tabText(0), QStringLiteral("首页"));
        QCOMPARE(pages->tabText(1), QStringLiteral("淘宝热购"));
    }
    QCOMPARE(pages->count(), 2 + 3);
    QCOMPARE(form_->TaobaoTabSheet->Taobao_WebBrowser->parentWidget(), form_->TaobaoTabSheet);
    pages->setCurrentWidget(form_->TaobaoTabSheet);
    QCOMPARE(pages->tabBar()->height(), 30);
    QTRY_COMPARE(form_->TaobaoTabSheet->Taobao_WebBrowser->size(), QSize(1016, 602));
    QCOMPARE(form_->TaobaoTabSheet->size(), QSize(1016, 602));
    QCOMPARE(form_->MainTabSheet->size(), QSize(1016, 602));
}

void TestHome::shoppingPageHasNoScrollBar() {
    StartWindow(kTallPage);
    QWebEngineView* browser = form_->TaobaoTabSheet->Taobao_WebBrowser;
    QTRY_COMPARE_WITH_TIMEOUT(browser->title(), QStringLiteral("shop"), 20000);
    QCOMPARE(browser->url().toString(),
             QString::fromStdString(service_->BaseUrl()) + QStringLiteral("/taobao.htm"));
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(browser->page(), kOverflow).toString(), QStringLiteral("hidden"),
                              10000);
    QCOMPARE(Evaluate(browser->page(), kHasVerticalBar).toBool(), false);
    QCOMPARE(Evaluate(browser->page(), QStringLiteral("document.body.getAttribute('scroll')")).toString(),
             QStringLiteral("no"));

    // Control: the same page in a browser without the handler does show a scroll bar.
    QWebEngineView plain;
    plain.resize(browser->size());
    plain.show();
    QSignalSpy plainLoads(&plain, &QWebEngineView::loadFinished);
    plain.load(browser->url());
    QVERIFY(WaitForLoads(plainLoads, 1));
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(plain.page(), kHasVerticalBar).toBool(), true, 10000);
    QCOMPARE(Evaluate(plain.page(), kOverflow).toString(), QStringLiteral("visible"));
}

void TestHome::linksInsideThePageStayInTheTab() {
    StartWindow(kTallPage);
    QWebEngineView* browser = form_->TaobaoTabSheet->Taobao_WebBrowser;
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(browser->page(), kOverflow).toString(), QStringLiteral("hidden"),
                              20000);
    UrlRecorder urls;
    Evaluate(browser->page(), QStringLiteral("document.getElementById('next').click(); true"));
    QTRY_COMPARE_WITH_TIMEOUT(browser->url().path(), QStringLiteral("/page2.htm"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(browser->title(), QStringLiteral("second"), 10000);
    // The handler ran again for the new document.
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(browser->page(), kOverflow).toString(), QStringLiteral("hidden"),
                              10000);
    QCOMPARE(Evaluate(browser->page(), kHasVerticalBar).toBool(), false);
    QVERIFY(urls.Addresses().isEmpty()); // nothing went to the desktop's browser
    QCOMPARE(form_->MainPageControl->count(), 2);
}

void TestHome::pageWithFrames() {
    StartWindow(kFramesPage);
    QWebEngineView* browser = form_->TaobaoTabSheet->Taobao_WebBrowser;
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(browser->page(), kOverflow).toString(), QStringLiteral("hidden"),
                              20000);
    QCOMPARE(Evaluate(browser->page(), kHasVerticalBar).toBool(), false);
    // The frames were left alone (their own documents keep their overflow) and still work.
    QCOMPARE(Evaluate(browser->page(),
                      QStringLiteral("getComputedStyle(frames[0].document.documentElement).overflow"))
                 .toString(),
             QStringLiteral("visible"));
    QCOMPARE(Evaluate(browser->page(), QStringLiteral("frames[1].document.getElementById('p').textContent"))
                 .toString(),
             QStringLiteral("two"));
    // A frame navigating on its own completes another document, and the handler runs again on the
    // top-level document: the page's own reset of the overflow is undone.
    Evaluate(browser->page(), QStringLiteral("document.documentElement.style.overflow = ''; true"));
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(browser->page(), kHasVerticalBar).toBool(), true, 10000);
    Evaluate(browser->page(), QStringLiteral("document.getElementById('f2').src = '/page2.htm'; true"));
    QTRY_COMPARE_WITH_TIMEOUT(
        Evaluate(browser->page(), QStringLiteral("frames[1].document.title")).toString(),
        QStringLiteral("second"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(Evaluate(browser->page(), kOverflow).toString(), QStringLiteral("hidden"),
                              10000);
    QCOMPARE(Evaluate(browser->page(), kHasVerticalBar).toBool(), false);
    QCOMPARE(browser->url().path(), QStringLiteral("/taobao.htm"));
    // The frames themselves were not touched.
    QCOMPARE(Evaluate(browser->page(),
                      QStringLiteral("getComputedStyle(frames[1].document.documentElement).overflow"))
                 .toString(),
             QStringLiteral("visible"));
}

void TestHome::documentWithoutBody() {
    BoxWatcher watcher;
    StartWindow(kNoBody, "image/svg+xml");
    QWebEngineView* browser = form_->TaobaoTabSheet->Taobao_WebBrowser;
    QTRY_COMPARE_WITH_TIMEOUT(
        Evaluate(browser->page(), QStringLiteral("document.documentElement.tagName")).toString(),
        QStringLiteral("svg"), 20000);
    QCOMPARE(Evaluate(browser->page(), QStringLiteral("document.body === null")).toBool(), true);
    // Once more with a known completion: the handler's script is queued before the check below runs.
    QSignalSpy loads(browser, &QWebEngineView::loadFinished);
    browser->reload();
    QVERIFY(WaitForLoads(loads, 1));
    // It stopped at the first step and left the style alone.
    QCOMPARE(Evaluate(browser->page(), QStringLiteral("document.documentElement.style.overflow")).toString(),
             QString());
    QVERIFY(watcher.Seen().empty());
    QVERIFY(!form_->Processing());
}

int main(int argc, char** argv) {
    return RunGuiTest<TestHome>(argc, argv);
}

#include "test_home.moc"
