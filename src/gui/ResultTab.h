#pragma once

// One result tab: the list of one search reply's hits, and above it a filter line that stays hidden until the
// user asks for it. It owns the list, and with it the hits; a click on a row's button, or on the same item
// of a row's context menu, is reported with that row's hit.

#include "DefineUnit.h"
#include "HitView.h"

#include <QWidget>

#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QTimer;

namespace qarn {

class TResultList;
class TResultRowLayer;

class TResultTab final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultTab)

public:
    // How long the filter waits after the last key before it applies the text.
    static constexpr int kFilterDelayMs = 150;

    // `rows`: the window's row widgets, which the result tabs share.
    TResultTab(QWidget* parent, TResultRowLayer* rows);

    TResultList* List() const { return list_; }

    // The keyword text whose search made the tab (run again by 重新搜索).
    const QString& SearchText() const { return searchText_; }
    void SetSearchText(const QString& text) { searchText_ = text; }

    // Shows the filter line with the keyboard focus in it, its text selected.
    void OpenFilter();
    // Hides the filter line, empties it and shows every hit again.
    void CloseFilter();
    bool FilterOpen() const;
    QLineEdit* FilterEdit() const { return filterEdit_; }

    // How many hits the tab holds (and shows, while a filter is set), as its tab's tool tip says it.
    QString CountHint() const;

    // The context menu of a row (`hit`), or of the list below its rows (no hit). Owned by `parent`.
    QMenu* CreateRowMenu(const SearchHit& hit, QWidget* parent);

signals:
    void downloadRequested(const SearchHit& hit);
    void cloudPlayRequested(const SearchHit& hit);
    void copyRequested(const SearchHit& hit);
    // What CountHint() says changed.
    void countChanged();

private:
    void ApplyFilter();
    void UpdateCount();
    // Every link of the tab as shown, one per line.
    QString ShownLinks() const;

    TResultList* list_ = nullptr;
    QWidget* filterBar_ = nullptr;
    QLineEdit* filterEdit_ = nullptr;
    QLabel* filterCount_ = nullptr;
    QTimer* filterDelay_ = nullptr;
    QString searchText_;
};

} // namespace qarn
