#pragma once

#include "DefineUnit.h"

#include <QPushButton>

namespace qarn {

// A row button of a result tab: a push button that refers to the hit of its row. The hit is shared with the
// result list that shows it, so it stays valid for as long as the button can be clicked.
class TNyxQarnCustomButton final : public QPushButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TNyxQarnCustomButton)

public:
    explicit TNyxQarnCustomButton(QWidget* parent = nullptr);
    TNyxQarnCustomButton(const QString& caption, QWidget* parent);

    SearchHit ED2KInfo;
};

} // namespace qarn
