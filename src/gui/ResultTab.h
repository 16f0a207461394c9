#pragma once

// One result tab: the list of one search reply's hits. It owns the list, and with it the hits; a click on a
// row's button is reported with that row's hit.

#include "DefineUnit.h"

#include <QWidget>

#include <vector>

namespace qarn {

class TResultList;
class TResultRowLayer;

class TResultTab final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TResultTab)

public:
    // `rows`: the window's row widgets, which the result tabs share.
    TResultTab(QWidget* parent, TResultRowLayer* rows);

    TResultList* List() const { return list_; }

signals:
    void downloadRequested(const SearchHit& hit);
    void cloudPlayRequested(const SearchHit& hit);
    void copyRequested(const SearchHit& hit);

private:
    TResultList* list_ = nullptr;
};

} // namespace qarn
