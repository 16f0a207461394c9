/*
 * Keeps Qt from reading markup or shortcut marks in displayed text. Labels and boxes are switched
 * to plain format, while captions and tool tips are escaped instead. Tool tips need an event
 * filter, which converts the tip each time it is shown, so later changes to it are covered too.
 */
#include "PlainText.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace qarn {

namespace {

// Shows the watched widget's tool tip as plain text in place of Qt's own handling.
class PlainToolTipFilter final : public QObject {
public:
    explicit PlainToolTipFilter(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget)
            return false;
        const QString tip = widget->toolTip();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            // An ignored tool tip event is offered to the parent widget, whose own tip can then
            // appear.
            event->ignore();
            return true;
        }
        const auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), PlainToolTipMarkup(tip), widget, QRect(),
                           widget->toolTipDuration());
        return true;
    }
};

} // namespace

void SetPlainText(QLabel* label, const QString& text) {
    // The format is set first, so the new text is never interpreted under the previous one.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void SetPlainText(QMessageBox& box, const QString& text) {
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
}

QString PlainCaption(const QString& text) {
    QString caption = text;
    // "A&B" becomes "A&&B", which Qt draws as "A&B".
    caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return caption;
}

QString PlainToolTipMarkup(const QString& text) {
    // Qt decides between plain and rich text with this very test.
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

void ShowToolTipAsPlainText(QWidget* widget) {
    // The widget owns the filter, so both are destroyed together.
    widget->installEventFilter(new PlainToolTipFilter(widget));
}

} // namespace qarn
