#pragma once

// The list of a result tab: one 36-pixel row per hit shown, scrolled pixel by pixel. It keeps the hits in the
// reply's order and shows them in that order unless a sort order or a filter over the titles is set.
//
// Only the rows on screen are widgets. The list keeps the hits; a few row widgets are laid over its viewport,
// and scrolling or resizing binds them to the hits in view. The lists of one window share one set of rows
// (only one result tab is on screen at a time): the list on screen holds the rows, and a list that comes on
// screen takes them over by moving their layer over its own viewport and binding its hits.
// The row widgets never change parents: under a style sheet every change of parent polishes a widget again
// from the start, which would cost several milliseconds per tab. Everything else behaves as if every
// row existed: the scroll bar's range is the rows' total height less the visible height (page step = the
// visible height), the bar shows only while the rows do not fit, and each row shows its hit's subtitle,
// size and the three action buttons that hold the hit.

#include "DefineUnit.h"
#include "HitView.h"

#include <QAbstractScrollArea>
#include <QPointer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;

namespace qarn {

class TNyxQarnCustomButton;
class TResultList;

// One row widget. Positions within the row are fixed: subtitle 20,10; size 610,10; buttons
// 100x25 at 690, 790, 890, top 7.
class TResultRow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultRow)

public:
    explicit TResultRow(QWidget* parent);

    // Shows the hit at place `index` of the list as shown (its subtitle, title as tooltip, size) and gives it
    // to the three buttons.
    void Bind(std::size_t index, const SearchHit& hit);
    std::size_t HitIndex() const { return index_; }
    // Shows nothing and lets go of the hit.
    void Unbind();

    // The three buttons in the order download, cloud play, copy.
    std::array<TNyxQarnCustomButton*, 3> Buttons() const {
        return {DownloadButton, CloudPlayButton, CopyButton};
    }

    QLabel* SubTitleLabel = nullptr;
    QLabel* SizeLabel = nullptr;
    TNyxQarnCustomButton* DownloadButton = nullptr;
    TNyxQarnCustomButton* CloudPlayButton = nullptr;
    TNyxQarnCustomButton* CopyButton = nullptr;

signals:
    // A context menu was asked for on the row (or one of its buttons), at `globalPos`.
    void menuRequested(const QPoint& globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::size_t index_ = static_cast<std::size_t>(-1);
};

// The row widgets of one window, shared by its result lists, and the widget they lie on. Only one list is on
// screen at a time: it holds the rows, and the layer covers that list's viewport exactly; with no list on
// screen the layer is parked (no size, so the rows are out of sight without being hidden one by one). The
// layer is a child of the window and owns its rows; a row's click reaches the list that holds the rows,
// which reports it with the row's hit. Wheel turns over the rows go to that list.
class TResultRowLayer final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultRowLayer)

public:
    // `window`: an ancestor of every list that uses the layer. The layer lies above its other children.
    explicit TResultRowLayer(QWidget* window);

    // The list takes the rows: the layer moves over its viewport.
    void Hold(TResultList* list);
    bool IsHeldBy(const TResultList* list) const { return holder_ == list; }
    // Lays the layer over the holder's viewport again (it moved or changed size).
    void Place();
    // Takes the rows out of sight; they stay with their list.
    void Park();
    // The list lets go of the rows: they keep none of its hits.
    void Release(const TResultList* list);
    // The rows, at least `count` of them.
    const std::vector<TResultRow*>& Rows(std::size_t count = 0);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::vector<TResultRow*> rows_;
    TResultList* holder_ = nullptr;
};

class TResultList final : public QAbstractScrollArea {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultList)

public:
    static constexpr int kRowHeight = 36;

    // The wheel handler's shape: sender (the list), modifiers, signed distance (120 per notch, positive away
    // from the user), pointer position in the list, handled flag (in/out).
    using WheelHandler = std::function<void(QObject* sender, Qt::KeyboardModifiers shift, int wheelDelta,
                                            const QPoint& mousePos, bool& handled)>;

    // The list shows its rows on `rows`, which the other lists of the window share.
    TResultList(QWidget* parent, TResultRowLayer* rows);
    ~TResultList() override;

    // The hits, in the reply's order; absent (null) hits get no row. Called when the tab is built, and again
    // when its search is run anew: the sort order and the filter stay, the list goes back to its top.
    void SetHits(std::vector<SearchHit> hits);
    const std::vector<SearchHit>& Hits() const { return hits_; }

    // The filter over the titles (see THitQuery); an empty text shows every hit. The list goes back to its
    // top when what it shows changes.
    void SetFilter(const QString& text);
    const QString& Filter() const { return filter_; }
    void SetSort(TResultSort sort);
    TResultSort Sort() const { return sort_; }
    // Makes what the filter searches now (once per list of hits), so that the first filter text applies as
    // fast as the next ones: called when the filter line opens.
    void PrepareFilter();
    // The hits as shown, top to bottom.
    std::size_t ShownCount() const { return shown_.size(); }
    const SearchHit& ShownHit(std::size_t place) const { return hits_[shown_[place]]; }
    std::vector<SearchHit> ShownHits() const;

    // Without a handler the wheel scrolls as in any scroll area.
    void SetMouseWheelHandler(WheelHandler handler) { wheelHandler_ = std::move(handler); }
    // A wheel turn over the rows that lie on this list.
    void WheelOverRows(QWheelEvent* event) { wheelEvent(event); }

    // Height of all rows shown together, in pixels.
    qint64 TotalHeight() const { return static_cast<qint64>(shown_.size()) * kRowHeight; }
    // The row widgets on screen, top to bottom.
    std::vector<TResultRow*> VisibleRows() const;

signals:
    // A row's button was clicked; the hit of its row.
    void downloadClicked(const SearchHit& hit);
    void cloudPlayClicked(const SearchHit& hit);
    void copyClicked(const SearchHit& hit);
    // A context menu was asked for over the list: on a row (its hit), or below the rows (no hit).
    void menuRequested(const SearchHit& hit, const QPoint& globalPos);
    // What the list shows changed (its hits, the filter or the sort order).
    void shownChanged();

protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Works out the hits shown from the hits, the sort order and the filter, and shows them from the top.
    void Refresh();
    void UpdateScrollBar();
    void LayoutRows();
    // Takes the shared rows over (their layer over this list's viewport); false while this list is off
    // screen.
    bool HoldRows();

    std::vector<SearchHit> hits_;
    HitPositions order_;                         // all hits, in the sort order
    std::map<TResultSort, HitPositions> orders_; // each sort order used so far, for the hits as they are
    HitPositions shown_;                         // those the filter lets through, in the sort order
    std::unique_ptr<THitText> hitText_;          // made when a filter first needs it
    QString filter_;
    TResultSort sort_ = TResultSort::ServiceOrder;
    QPointer<TResultRowLayer> rows_;
    WheelHandler wheelHandler_;
};

} // namespace qarn
