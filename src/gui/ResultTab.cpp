/*
 * Joins a filter line, a result list and a context menu. Typing restarts a single-shot timer; its
 * timeout, or Enter, passes the text to the list, and the list's shownChanged signal comes back to
 * refresh the count and emit countChanged. The filter in force, the sort order and the hits live
 * in the list and are read back from it. Row buttons and the matching menu items end in the same
 * request signals.
 */
#include "ResultTab.h"

#include "ResultList.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

namespace qarn {

namespace {

// Filters key presses of the filter line: Esc closes it, Enter applies the text at once.
class TFilterKeys final : public QObject {
public:
    TFilterKeys(QObject* parent, std::function<void()> close, std::function<void()> apply)
        : QObject(parent), close_(std::move(close)), apply_(std::move(apply)) {}

protected:
    // Returning true ends the event here, so Esc and Enter reach neither the line edit nor its
    // parents; other keys pass on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Escape) {
                close_();
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                apply_();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> close_;
    std::function<void()> apply_;
};

} // namespace

TResultTab::TResultTab(QWidget* parent, TResultRowLayer* rows) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    filterBar_ = new QWidget(this);
    filterBar_->setObjectName(QStringLiteral("FilterBar"));
    auto* bar = new QHBoxLayout(filterBar_);
    bar->setContentsMargins(8, 3, 8, 3);
    bar->setSpacing(8);
    auto* caption = new QLabel(QStringLiteral("筛选："), filterBar_);
    caption->setObjectName(QStringLiteral("FilterCaption"));
    caption->setTextFormat(Qt::PlainText);
    filterEdit_ = new QLineEdit(filterBar_);
    filterEdit_->setObjectName(QStringLiteral("FilterEdit"));
    filterEdit_->setPlaceholderText(QStringLiteral("标题中要有的词，用空格分开；-词 表示不要；Esc 关闭"));
    filterEdit_->setClearButtonEnabled(true);
    filterCount_ = new QLabel(filterBar_);
    filterCount_->setObjectName(QStringLiteral("FilterCount"));
    filterCount_->setTextFormat(Qt::PlainText);
    bar->addWidget(caption);
    bar->addWidget(filterEdit_, 1);
    bar->addWidget(filterCount_);
    filterBar_->hide();
    layout->addWidget(filterBar_);

    list_ = new TResultList(this, rows);
    list_->setObjectName(QStringLiteral("ResultList"));
    layout->addWidget(list_);

    // The filter follows typing, once the keys pause.
    filterDelay_ = new QTimer(this);
    filterDelay_->setSingleShot(true);
    filterDelay_->setInterval(kFilterDelayMs);
    connect(filterDelay_, &QTimer::timeout, this, &TResultTab::ApplyFilter);
    // Each change of text restarts the running timer: keys at 0, 100 and 200 ms lead to one
    // ApplyFilter at about 350 ms.
    connect(filterEdit_, &QLineEdit::textChanged, filterDelay_, qOverload<>(&QTimer::start));
    filterEdit_->installEventFilter(new TFilterKeys(
        this, [this] { CloseFilter(); }, [this] { ApplyFilter(); }));

    connect(list_, &TResultList::downloadClicked, this, &TResultTab::downloadRequested);
    connect(list_, &TResultList::cloudPlayClicked, this, &TResultTab::cloudPlayRequested);
    connect(list_, &TResultList::copyClicked, this, &TResultTab::copyRequested);
    connect(list_, &TResultList::shownChanged, this, &TResultTab::UpdateCount);
    connect(list_, &TResultList::menuRequested, this, [this](const SearchHit& hit, const QPoint& globalPos) {
        // The menu has no parent, so the unique_ptr is its sole owner; exec() blocks until the
        // menu closes, and only then is it deleted.
        std::unique_ptr<QMenu> menu(CreateRowMenu(hit, nullptr));
        menu->exec(globalPos);
    });
}

void TResultTab::OpenFilter() {
    list_->PrepareFilter();
    filterBar_->show();
    filterEdit_->setFocus(Qt::ShortcutFocusReason);
    filterEdit_->selectAll();
}

void TResultTab::CloseFilter() {
    filterDelay_->stop();
    {
        // clear() would emit textChanged and start the timer just stopped; the blocker holds that
        // back until this block ends.
        const QSignalBlocker quiet(filterEdit_);
        filterEdit_->clear();
    }
    // Read before hide(), because a hidden widget loses the focus and the list would then not be
    // given it.
    const bool hadFocus = filterEdit_->hasFocus();
    filterBar_->hide();
    list_->SetFilter(QString());
    if (hadFocus)
        list_->setFocus(Qt::OtherFocusReason);
}

bool TResultTab::FilterOpen() const {
    // isHidden() rather than isVisible(): an open filter line still counts as open while its tab
    // is off screen.
    return !filterBar_->isHidden();
}

void TResultTab::ApplyFilter() {
    filterDelay_->stop();
    list_->SetFilter(filterEdit_->text());
}

QString TResultTab::CountHint() const {
    const auto total = static_cast<qulonglong>(list_->Hits().size());
    // The parsed filter decides, not the raw text: one that parses to nothing gets the plain
    // total. Otherwise both numbers appear, such as 120 hits with 7 shown.
    if (THitQuery::Parse(list_->Filter()).Empty())
        return QStringLiteral("共 %1 个结果").arg(total);
    return QStringLiteral("共 %1 个结果，筛选后显示 %2 个").arg(total).arg(list_->ShownCount());
}

void TResultTab::UpdateCount() {
    filterCount_->setText(QStringLiteral("显示 %1 / %2")
                              .arg(list_->ShownCount())
                              .arg(static_cast<qulonglong>(list_->Hits().size())));
    emit countChanged();
}

// Reads each shown hit without a null check, relying on the list giving absent hits no row. With
// nothing shown the result is empty; no newline follows the last link.
QString TResultTab::ShownLinks() const {
    QStringList links;
    links.reserve(static_cast<qsizetype>(list_->ShownCount()));
    for (std::size_t i = 0; i < list_->ShownCount(); ++i)
        links << QString::fromStdU16String(list_->ShownHit(i)->ED2K);
    return links.join(u'\n');
}

// Each action that needs the hit captures its own copy, since it is triggered after this function
// has returned, when the reference may no longer hold.
QMenu* TResultTab::CreateRowMenu(const SearchHit& hit, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("ResultRowMenu"));

    QAction* download =
        menu->addAction(QStringLiteral("迅雷下载"), this, [this, hit] { emit downloadRequested(hit); });
    QAction* play =
        menu->addAction(QStringLiteral("迅雷云播"), this, [this, hit] { emit cloudPlayRequested(hit); });
    QAction* copy =
        menu->addAction(QStringLiteral("复制链接"), this, [this, hit] { emit copyRequested(hit); });
    QAction* title = menu->addAction(QStringLiteral("复制标题"), this, [hit] {
        QGuiApplication::clipboard()->setText(QString::fromStdU16String(hit->Title));
    });
    // Below the rows there is no hit: these four are greyed out, which also keeps the title action
    // from dereferencing null.
    for (QAction* action : {download, play, copy, title})
        action->setEnabled(hit != nullptr);
    QAction* all = menu->addAction(QStringLiteral("复制本页全部链接"), this,
                                   [this] { QGuiApplication::clipboard()->setText(ShownLinks()); });
    // Depends on the rows shown, not on the hit, so it works below the rows too; the links are
    // gathered when the item is chosen.
    all->setEnabled(list_->ShownCount() > 0);

    menu->addSeparator();
    QMenu* sort = menu->addMenu(QStringLiteral("排序"));
    sort->setObjectName(QStringLiteral("ResultSortMenu"));
    auto* group = new QActionGroup(sort);
    const std::pair<const char16_t*, TResultSort> orders[] = {
        {u"按大小，从大到小", TResultSort::SizeDescending},
        {u"按大小，从小到大", TResultSort::SizeAscending},
        {u"按标题", TResultSort::Title},
        {u"原来的顺序", TResultSort::ServiceOrder},
    };
    for (const auto& [text, order] : orders) {
        QAction* action =
            sort->addAction(QString::fromUtf16(text), this, [this, order] { list_->SetSort(order); });
        action->setCheckable(true);
        // setChecked() does not emit triggered, so marking the current order here does not sort
        // again.
        action->setChecked(list_->Sort() == order);
        group->addAction(action);
    }
    return menu;
}

} // namespace qarn
