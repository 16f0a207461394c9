/*
 * Makes a label act like a link: a left-button release inside its bounds emits clicked(), and
 * enter and leave events flip a hover flag from which the style sheet is rebuilt.
 */
#include "ClickLabel.h"

#include <QEnterEvent>
#include <QMouseEvent>

namespace qarn {

TClickLabel::TClickLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
}

void TClickLabel::SetColours(const QColor& normal, const QColor& hover) {
    normal_ = normal;
    hover_ = hover;
    ApplyColour();
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void TClickLabel::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    hovered_ = true;
    ApplyColour();
}

void TClickLabel::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    hovered_ = false;
    ApplyColour();
}

void TClickLabel::ApplyColour() {
    // Without a valid rest colour, hovering must not touch the style sheet, or one set from
    // outside would be replaced.
    if (!normal_.isValid())
        return;
    const QColor& colour = hovered_ && hover_.isValid() ? hover_ : normal_;
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(colour.name()));
}

} // namespace qarn
