/*
 * Builds the application's dark look from three parts that have to agree: fonts, a palette and a
 * style sheet. ApplySkin registers the font substitutes, installs the Fusion style and the
 * palette, then sets the default font and the sheet, calling the helpers above it for the last
 * two. Several colours exist twice, as constants or literals for the palette and as hex text in
 * the sheet, so a change to one needs the same change in the other.
 */
#include "Skin.h"

#include "QarnApplication.h"

#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace qarn::skin {

namespace {
const QString kTahoma = QStringLiteral("Tahoma");
} // namespace

// Pixel sizes keep the text the same height whatever the screen's DPI, unlike the point sizes of
// TahomaPoints. Qt requires a size above zero.
QFont TahomaPixels(int pixelSize, bool bold) {
    QFont font(kTahoma);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QFont TahomaPoints(int pointSize) {
    QFont font(kTahoma);
    font.setPointSize(pointSize);
    return font;
}

// Rule order matters where selectors weigh the same: the tab hover rule follows the selected one,
// so a selected tab under the mouse takes #4C4C4C but keeps its white text. The two labels at the
// end declare a transparent background because the first rule would otherwise paint them #232323.
QString StyleSheet() {
    // Text colours come from the palette (set in ApplySkin) wherever no rule below names one, so that
    // a widget may still colour its own text through its palette.
    return QStringLiteral(R"(
QWidget { background-color: #232323; }
QPushButton { color: #C0C0C0; background-color: #3E3E3E; border: 1px solid #5A5A5A; border-radius: 2px; padding: 2px 6px; }
QPushButton:hover { background-color: #4C4C4C; border-color: #7A7A7A; }
QPushButton:pressed { background-color: #2E2E2E; }
QPushButton::menu-indicator { subcontrol-position: right center; right: 6px; }
QLineEdit { color: #C0C0C0; background-color: #1B1B1B; border: 1px solid #5A5A5A; selection-background-color: #5A5A5A; }
QLineEdit:focus { border-color: #8A8A8A; }
QFrame#MainTopPanel { background-color: #2B2B2B; border-bottom: 1px solid #3E3E3E; }
QTabWidget::pane { border: 1px solid #3E3E3E; }
QTabBar::tab { background-color: #3E3E3E; color: #C0C0C0; height: 29px; padding: 0px 8px;
               border: 1px solid #2B2B2B; border-bottom: none; margin-right: 1px; }
QTabBar::tab:selected { background-color: #5A5A5A; color: #FFFFFF; }
QTabBar::tab:hover { background-color: #4C4C4C; }
QMenu { color: #C0C0C0; background-color: #2B2B2B; border: 1px solid #5A5A5A; }
QMenu::item { height: 20px; padding: 0px 24px; }
QMenu::item:selected { background-color: #4C4C4C; }
QMenu::item:disabled { color: #6A6A6A; }
QMessageBox { background-color: #232323; }
QScrollBar { background-color: #2B2B2B; }
QToolTip { background-color: #3E3E3E; color: #C0C0C0; border: 1px solid #5A5A5A; }
QLabel#SubTitleLabel { color: #FFFF00; font-size: 10pt; background: transparent; }
QLabel#SizeLabel { color: #FF0000; font-size: 11pt; background: transparent; }
)");
}

} // namespace qarn::skin

namespace qarn {

void ApplySkin(QApplication& app) {
    // Where Tahoma is missing, a sans face takes its place; Chinese glyphs come from WenQuanYi Micro Hei so
    // that no caption shows as boxes.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    // The application takes ownership of the created style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    QPalette palette;
    palette.setColor(QPalette::Window, skin::kWindow);
    // The same shade as the QLineEdit background in the style sheet.
    palette.setColor(QPalette::Base, QColor(0x1B, 0x1B, 0x1B));
    palette.setColor(QPalette::Button, skin::kButtonFace);
    palette.setColor(QPalette::WindowText, skin::kText);
    palette.setColor(QPalette::Text, skin::kText);
    palette.setColor(QPalette::ButtonText, skin::kText);
    QApplication::setPalette(palette);
    QApplication::setFont(skin::TahomaPixels(11));
    app.setStyleSheet(skin::StyleSheet());
}

} // namespace qarn
