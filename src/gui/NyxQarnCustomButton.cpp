/*
 * Constructs the row button as an ordinary QPushButton; its hit is assigned separately afterwards.
 */
#include "NyxQarnCustomButton.h"

namespace qarn {

TNyxQarnCustomButton::TNyxQarnCustomButton(QWidget* parent) : QPushButton(parent) {}

TNyxQarnCustomButton::TNyxQarnCustomButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent) {}

} // namespace qarn
