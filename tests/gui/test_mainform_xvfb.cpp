// The window on a real X display (run under xvfb-run): placed at the screen's centre, fixed size, and
// every caption drawn with real glyphs (no missing-glyph boxes for the Chinese texts).
#include "MainFormTestSupport.h"

#include "MainFormUnit.h"
#include "QarnApplication.h"

#include <QGlyphRun>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTabWidget>
#include <QTextLayout>

using namespace qarn;
using namespace qarn::test;

namespace {

// Characters of `text` that the font (with its fallbacks) has no glyph for.
QString MissingGlyphs(const QString& text, const QFont& font) {
    // A QTextLayout has glyph runs only after a line was created between beginLayout and
    // endLayout, hence the fixed order of these calls.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QString missing;
    int shown = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 index : run.glyphIndexes()) {
            ++shown;
            // Index 0 is the font's missing-glyph entry, the one drawn as a box. Each occurrence
            // adds one question mark.
            if (index == 0) {
                missing += QLatin1Char('?');
            }
        }
    }
    // If shaping gave no glyphs at all, the loop found nothing to complain about, so the whole
    // text is reported as missing.
    if (shown == 0 && !text.isEmpty()) {
        return text;
    }
    return missing;
}

} // namespace

class TestMainFormXvfb final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void placedAtTheCentreWithAFixedSize();
    void captionsHaveGlyphs();
};

void TestMainFormXvfb::initTestCase() {
    // Under another platform plugin, such as offscreen, the cases would not exercise the X display
    // they are meant for.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestMainFormXvfb::placedAtTheCentreWithAFixedSize() {
    FakeService service;
    service.SetBody(kFnClientIni, ClientIniBody({u"电影"}, {}, {}));
    service.SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""));
    TMainForm form(SettingsFor(service.HostPort()));
    form.show();
    // The position is read only after the window has been exposed, when the display has really
    // placed it.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect area = form.screen()->availableGeometry();
    QVERIFY2(area.width() >= 1018 && area.height() >= 739, "the screen must hold the window");
    QCOMPARE(form.geometry().size(), QSize(1018, 739));
    // QRect::center rounds to whole pixels, so one pixel of difference is accepted. On an area
    // 1280 wide the centre is 639; a window starting at x = 131 has centre 639, and one starting
    // at 130 has 638, which also passes.
    QVERIFY(qAbs(form.geometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(form.geometry().center().y() - area.center().y()) <= 1);
    // A resize request from outside does not change it.
    form.resize(1200, 900);
    QTest::qWait(100);
    QCOMPARE(form.size(), QSize(1018, 739));
    // Lets the start-up exchange finish before the form and the service go out of scope.
    QTRY_VERIFY(!form.Processing());
}

void TestMainFormXvfb::captionsHaveGlyphs() {
    FakeService service;
    service.SetBody(kFnClientIni, ClientIniBody({u"电影", u"西游记"}, {}, {}));
    service.SetBody(kFnCheckUpdate, CheckUpdateBody(false, u""));
    TMainForm form(SettingsFor(service.HostPort()));
    form.show();
    QTRY_VERIFY(!form.Processing());
    // The probe does see a missing glyph (a private-use character no installed font has).
    QVERIFY(!MissingGlyphs(QString(QChar(0xE000)), form.MainHotwordsLabel->font()).isEmpty());
    QList<QWidget*> widgets;
    for (QLabel* label : form.findChildren<QLabel*>()) {
        widgets << label;
    }
    // findChildren above collects labels only, so the two buttons are added by hand.
    widgets << form.Search_Button << form.LuckyButton;
    int checked = 0;
    for (QWidget* w : widgets) {
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            text = button->text();
        }
        if (text.isEmpty()) {
            continue;
        }
        ++checked;
        QVERIFY2(MissingGlyphs(text, w->font()).isEmpty(),
                 qPrintable(w->objectName() + QLatin1String(": ") + text));
    }
    // Guards against a pass in which hardly any widget had text to check.
    QVERIFY(checked >= 10);
    for (int i = 0; i < form.MainPageControl->count(); ++i) {
        QVERIFY(MissingGlyphs(form.MainPageControl->tabText(i), form.MainPageControl->font()).isEmpty());
    }
    // The title is no child widget's text, so it is checked by itself, with the application's
    // font.
    QVERIFY(MissingGlyphs(form.windowTitle(), QApplication::font()).isEmpty());
}

int main(int argc, char** argv) {
    return RunGuiTest<TestMainFormXvfb>(argc, argv);
}

#include "test_mainform_xvfb.moc"
