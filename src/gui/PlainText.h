#pragma once

// Text that comes from outside the program (service replies, the failure text of an exchange, the user's
// keywords) is shown exactly as it stands: never read as markup (Qt takes a text that merely looks like
// markup for rich text and loads the pictures it names), and "&" never taken for a shortcut mark. Every
// label, box, tool tip and caption that may carry such text goes through these.

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

namespace qarn {

// The label shows `text` verbatim from now on.
void SetPlainText(QLabel* label, const QString& text);

// The box's message shows `text` verbatim.
void SetPlainText(QMessageBox& box, const QString& text);

// A tab caption (or any text Qt reads for shortcut marks) that shows `text` verbatim: "&" doubled.
QString PlainCaption(const QString& text);

// The widget's tool tip (its toolTip()) is shown verbatim, whatever it holds.
void ShowToolTipAsPlainText(QWidget* widget);

// What a tool tip must be given so that it shows `text` verbatim: the text itself where Qt would show it
// as plain text anyway, else the text escaped into a paragraph that keeps its white space.
QString PlainToolTipMarkup(const QString& text);

} // namespace qarn
