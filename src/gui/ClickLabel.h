#pragma once

#include <QColor>
#include <QLabel>

namespace qarn {

// A label that reports clicks and can change its text colour while the pointer is over it: the hot words,
// the link labels and the picture views of the home tab. Its text is always plain text (hot words come from
// the service).
class TClickLabel final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TClickLabel)

public:
    explicit TClickLabel(QWidget* parent = nullptr);

    // Text colours at rest and while hovered; an invalid hover colour keeps the rest colour.
    void SetColours(const QColor& normal, const QColor& hover);
    bool Hovered() const { return hovered_; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ApplyColour();

    QColor normal_;
    QColor hover_;
    bool hovered_ = false;
};

} // namespace qarn
