#include "ResultTab.h"

#include "ResultList.h"

#include <QVBoxLayout>

namespace qarn {

TResultTab::TResultTab(QWidget* parent, TResultRowLayer* rows) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    list_ = new TResultList(this, rows);
    list_->setObjectName(QStringLiteral("ResultList"));
    layout->addWidget(list_);
    connect(list_, &TResultList::downloadClicked, this, &TResultTab::downloadRequested);
    connect(list_, &TResultList::cloudPlayClicked, this, &TResultTab::cloudPlayRequested);
    connect(list_, &TResultList::copyClicked, this, &TResultTab::copyRequested);
}

} // namespace qarn
