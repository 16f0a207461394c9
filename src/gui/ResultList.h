#pragma once

// The list of a result tab: one 36-pixel row per hit, in the reply's order, scrolled pixel by pixel.
//
// Only the rows on screen are widgets. The list keeps the hits; a small pool of row widgets is laid over its
// viewport, and scrolling or resizing binds the pool to the hits in view. The lists of one window share one
// pool (only one result tab is on screen at a time): the list on screen holds the rows, and a list that
// comes on screen takes them over by moving the pool's layer over its own viewport and binding its hits.
// The row widgets never change parents: under a style sheet every change of parent polishes a widget again
// from the start, which would cost several milliseconds per tab. Everything else behaves as if every
// row existed: the scroll bar's range is the rows' total height less the visible height (page step = the
// visible height), the bar shows only while the rows do not fit, and each row shows its hit's subtitle,
// size and the three action buttons that hold the hit.

#include "DefineUnit.h"

#include <QAbstractScrollArea>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QLabel;

namespace qarn {

class TNyxQarnCustomButton;
class TResultList;

// One row widget of the pool. Positions within the row are fixed: subtitle 20,10; size 610,10; buttons
// 100x25 at 690, 790, 890, top 7.
class TResultRow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultRow)

public:
    explicit TResultRow(QWidget* parent);

    // Shows hit number `index` (its subtitle, title as tooltip, size) and gives it to the three buttons.
    void Bind(std::size_t index, const SearchHit& hit);
    std::size_t HitIndex() const { return index_; }
    // Shows nothing and lets go of the hit.
    void Unbind();

    // The three buttons in the order download, cloud play, copy.
    std::array<TNyxQarnCustomButton*, 3> Buttons() const { return {DownloadButton, CloudPlayButton, CopyButton}; }

    QLabel* SubTitleLabel = nullptr;
    QLabel* SizeLabel = nullptr;
    TNyxQarnCustomButton* DownloadButton = nullptr;
    TNyxQarnCustomButton* CloudPlayButton = nullptr;
    TNyxQarnCustomButton* CopyButton = nullptr;

private:
    std::size_t index_ = static_cast<std::size_t>(-1);
};

class TResultRowPool;

// The widget the rows of a pool live on. It covers the viewport of the list that holds the rows, exactly, and
// has no size while no list on screen holds them. Wheel turns over the rows go to that list.
class TResultRowLayer final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultRowLayer)

public:
    TResultRowLayer(QWidget* parent, TResultRowPool* pool);
    // Takes the rows out of sight.
    void Park();

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    friend class TResultRowPool;
    TResultRowPool* pool_;
};

// Row widgets shared by the result lists of one window. `host` is the widget the rows' layer is a child of:
// an ancestor of every list that uses the pool (the window); the layer is raised above the host's other
// children when it is made. Without a host, the first list that shows rows is the host.
class TResultRowPool final {
public:
    explicit TResultRowPool(QWidget* host);
    ~TResultRowPool();
    TResultRowPool(const TResultRowPool&) = delete;
    TResultRowPool& operator=(const TResultRowPool&) = delete;

private:
    friend class TResultList;
    friend class TResultRowLayer;
    // The rows, or none when their layer has gone down with its parent.
    std::vector<TResultRow*>& Rows();

    QPointer<QWidget> host_;
    QPointer<TResultRowLayer> layer_;
    std::vector<TResultRow*> rows_;
    TResultList* holder_ = nullptr;
};

class TResultList final : public QAbstractScrollArea {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultList)

public:
    static constexpr int kRowHeight = 36;

    // sender: the clicked row button (a TNyxQarnCustomButton).
    using ClickHandler = std::function<void(QObject* sender)>;
    // The wheel handler's shape: sender (the list), modifiers, signed distance (120 per notch, positive away
    // from the user), pointer position in the list, handled flag (in/out).
    using WheelHandler =
        std::function<void(QObject* sender, Qt::KeyboardModifiers shift, int wheelDelta, const QPoint& mousePos,
                           bool& handled)>;

    // Without a pool the list makes one of its own.
    explicit TResultList(QWidget* parent = nullptr, std::shared_ptr<TResultRowPool> pool = nullptr);
    ~TResultList() override;

    // The hits to show, in order; absent (null) hits get no row. Called once, when the tab is built.
    void SetHits(std::vector<SearchHit> hits);
    const std::vector<SearchHit>& Hits() const { return hits_; }

    void SetClickHandlers(ClickHandler download, ClickHandler cloudPlay, ClickHandler copy);
    // Without a handler the wheel scrolls as in any scroll area.
    void SetMouseWheelHandler(WheelHandler handler) { wheelHandler_ = std::move(handler); }

    // Height of all rows together, in pixels.
    qint64 TotalHeight() const { return static_cast<qint64>(hits_.size()) * kRowHeight; }
    // The row widgets on screen, top to bottom.
    std::vector<TResultRow*> VisibleRows() const;

protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    friend class TResultRowLayer;
    void UpdateScrollBar();
    void LayoutRows();
    TResultRow* MakeRow();
    // Takes the shared rows over (their layer over this list's viewport); false while this list is off screen.
    bool HoldRows();
    // Lays the rows' layer over this list's viewport.
    void PlaceLayer();
    void ClickedRow(int action, TNyxQarnCustomButton* button);

    std::vector<SearchHit> hits_;
    std::shared_ptr<TResultRowPool> pool_;
    ClickHandler onDownload_;
    ClickHandler onCloudPlay_;
    ClickHandler onCopy_;
    WheelHandler wheelHandler_;
};

} // namespace qarn
