#pragma once

#include <QColor>
#include <QFont>

namespace qarn::skin {

// The dark skin's system colours.
inline const QColor kWindow{0x23, 0x23, 0x23};
inline const QColor kButtonFace{0x3E, 0x3E, 0x3E};
inline const QColor kText{0xC0, 0xC0, 0xC0};

// Tahoma where the machine has it; otherwise the substitutes set up by ApplySkin (a sans face, then a
// face with Chinese glyphs).
QFont TahomaPixels(int pixelSize, bool bold = false);
QFont TahomaPoints(int pointSize);

// The style sheet of the whole application.
QString StyleSheet();

} // namespace qarn::skin
