#include "ResultList.h"

#include "QarnApplication.h"

#include "NyxQarnCustomButton.h"
#include "PlainText.h"
#include "ShownText.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <climits>

namespace qarn {

namespace {

constexpr int kSubTitleLeft = 20;
constexpr int kSizeLeft = 610;
constexpr int kLabelTop = 10;
constexpr int kButtonTop = 7;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 25;
constexpr int kDownloadLeft = 690;
constexpr int kCloudPlayLeft = 790;
constexpr int kCopyLeft = 890;

// The rows' label colours (yellow subtitle, red size) are rules of the skin's application-wide style sheet
// (QLabel#SubTitleLabel, QLabel#SizeLabel), not a style sheet of the list's own: a list with a style sheet
// of its own has a style of its own, and a row moving to another list would then be polished again from
// the start (several milliseconds per tab).
QLabel* MakeLabel(QWidget* row, const char* name, int left, int pointSize) {
    auto* label = new QLabel(row);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    label->move(left, kLabelTop);
    return label;
}

TNyxQarnCustomButton* MakeButton(QWidget* row, int left, const QString& caption) {
    auto* button = new TNyxQarnCustomButton(caption, row);
    button->setGeometry(left, kButtonTop, kButtonWidth, kButtonHeight);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

TResultRow::TResultRow(QWidget* parent) : QWidget(parent) {
    resize(parent ? parent->width() : 0, TResultList::kRowHeight);
    SubTitleLabel = MakeLabel(this, "SubTitleLabel", kSubTitleLeft, 10);
    ShowToolTipAsPlainText(SubTitleLabel);
    SizeLabel = MakeLabel(this, "SizeLabel", kSizeLeft, 11);
    DownloadButton = MakeButton(this, kDownloadLeft, QStringLiteral("迅雷下载"));
    CloudPlayButton = MakeButton(this, kCloudPlayLeft, QStringLiteral("迅雷云播"));
    CopyButton = MakeButton(this, kCopyLeft, QStringLiteral("复制链接"));
}

void TResultRow::contextMenuEvent(QContextMenuEvent* event) {
    emit menuRequested(event->globalPos());
    event->accept();
}

void TResultRow::Unbind() {
    index_ = static_cast<std::size_t>(-1);
    DownloadButton->ED2KInfo = nullptr;
    CloudPlayButton->ED2KInfo = nullptr;
    CopyButton->ED2KInfo = nullptr;
}

void TResultRow::Bind(std::size_t index, const SearchHit& hit) {
    if (index == index_ && DownloadButton->ED2KInfo == hit)
        return;
    index_ = index;
    // Names are shown with their direction controls as visible marks; the buttons hand on the link as sent.
    SubTitleLabel->setText(QString::fromStdU16String(MarkDirectionControls(hit->SubTitle)));
    SubTitleLabel->setToolTip(QString::fromStdU16String(MarkDirectionControls(hit->Title)));
    SubTitleLabel->adjustSize();
    SizeLabel->setText(QString::fromStdU16String(hit->Size));
    SizeLabel->adjustSize();
    DownloadButton->ED2KInfo = hit;
    CloudPlayButton->ED2KInfo = hit;
    CopyButton->ED2KInfo = hit;
}

TResultRowLayer::TResultRowLayer(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("ResultRowLayer"));
    setGeometry(QRect());
    raise();
    show();
}

void TResultRowLayer::Hold(TResultList* list) {
    holder_ = list;
    Place();
}

void TResultRowLayer::Place() {
    if (!holder_)
        return;
    const QWidget* viewport = holder_->viewport();
    const QPoint at = viewport->mapTo(window(), QPoint(0, 0)) - parentWidget()->mapTo(window(), QPoint(0, 0));
    setGeometry(QRect(at, viewport->size()));
}

void TResultRowLayer::Park() {
    // Out of sight by size, not by hide(): showing the layer again would show each of its row widgets one
    // by one, which costs more than the rest of a new tab's widgets together. A row keeps no focus here.
    if (QWidget* focus = window()->focusWidget(); focus && isAncestorOf(focus))
        focus->clearFocus();
    setGeometry(QRect());
}

void TResultRowLayer::Release(const TResultList* list) {
    if (holder_ != list)
        return;
    holder_ = nullptr;
    for (auto* row : rows_)
        row->Unbind();
    Park();
}

const std::vector<TResultRow*>& TResultRowLayer::Rows(std::size_t count) {
    while (rows_.size() < count) {
        auto* row = new TResultRow(this);
        // A click reaches whichever list holds the rows at that moment.
        connect(row->DownloadButton, &QPushButton::clicked, this, [this, row] {
            if (holder_)
                emit holder_->downloadClicked(row->DownloadButton->ED2KInfo);
        });
        connect(row->CloudPlayButton, &QPushButton::clicked, this, [this, row] {
            if (holder_)
                emit holder_->cloudPlayClicked(row->CloudPlayButton->ED2KInfo);
        });
        connect(row->CopyButton, &QPushButton::clicked, this, [this, row] {
            if (holder_)
                emit holder_->copyClicked(row->CopyButton->ED2KInfo);
        });
        connect(row, &TResultRow::menuRequested, this, [this, row](const QPoint& globalPos) {
            if (holder_ && row->DownloadButton->ED2KInfo)
                emit holder_->menuRequested(row->DownloadButton->ED2KInfo, globalPos);
        });
        rows_.push_back(row);
    }
    return rows_;
}

void TResultRowLayer::wheelEvent(QWheelEvent* event) {
    // The layer covers the holder's viewport exactly, so the position means the same to the list.
    if (holder_)
        holder_->WheelOverRows(event);
    else
        event->ignore();
}

void TResultRowLayer::contextMenuEvent(QContextMenuEvent* event) {
    // Below the last row: a menu without a hit.
    if (holder_)
        emit holder_->menuRequested(nullptr, event->globalPos());
    event->accept();
}

TResultList::TResultList(QWidget* parent, TResultRowLayer* rows) : QAbstractScrollArea(parent), rows_(rows) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setObjectName(QStringLiteral("vscrollbar"));
    verticalScrollBar()->setSingleStep(kRowHeight);
    UpdateScrollBar();
}

TResultList::~TResultList() {
    if (rows_)
        rows_->Release(this);
}

void TResultList::SetHits(std::vector<SearchHit> hits) {
    std::erase(hits, nullptr);
    hits_ = std::move(hits);
    hitText_.reset();
    orders_.clear();
    order_ = orders_[sort_] = SortedPositions(hits_, sort_);
    Refresh();
}

void TResultList::PrepareFilter() {
    if (!hitText_)
        hitText_ = std::make_unique<THitText>(hits_);
}

void TResultList::SetFilter(const QString& text) {
    if (text == filter_)
        return;
    filter_ = text;
    Refresh();
}

void TResultList::SetSort(TResultSort sort) {
    if (sort == sort_)
        return;
    sort_ = sort;
    auto it = orders_.find(sort_);
    if (it == orders_.end())
        it = orders_.emplace(sort_, SortedPositions(hits_, sort_)).first;
    order_ = it->second;
    Refresh();
}

std::vector<SearchHit> TResultList::ShownHits() const {
    std::vector<SearchHit> out;
    out.reserve(shown_.size());
    for (const std::uint32_t i : shown_)
        out.push_back(hits_[i]);
    return out;
}

void TResultList::Refresh() {
    const THitQuery query = THitQuery::Parse(filter_);
    if (query.Empty()) {
        shown_ = order_;
    } else {
        PrepareFilter();
        shown_ = hitText_->Filter(order_, query);
    }
    if (rows_ && rows_->IsHeldBy(this)) {
        for (auto* row : rows_->Rows()) {
            row->Unbind();
            row->hide();
        }
    }
    UpdateScrollBar();
    verticalScrollBar()->setValue(0);
    LayoutRows();
    emit shownChanged();
}

std::vector<TResultRow*> TResultList::VisibleRows() const {
    std::vector<TResultRow*> rows;
    TResultRowLayer* layer = rows_;
    if (!layer || !layer->IsHeldBy(this) || layer->size().isEmpty())
        return rows;
    for (auto* row : layer->Rows()) {
        if (row->isVisibleTo(layer) && row->geometry().intersects(layer->rect()))
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(),
              [](TResultRow* a, TResultRow* b) { return a->HitIndex() < b->HitIndex(); });
    return rows;
}

void TResultList::scrollContentsBy(int, int) {
    LayoutRows();
}

void TResultList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBar();
    LayoutRows();
}

void TResultList::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    LayoutRows();
}

void TResultList::hideEvent(QHideEvent* event) {
    QAbstractScrollArea::hideEvent(event);
    // The rows stay with this list until another one comes on screen, but out of sight.
    if (rows_ && rows_->IsHeldBy(this))
        rows_->Park();
}

void TResultList::moveEvent(QMoveEvent* event) {
    QAbstractScrollArea::moveEvent(event);
    if (rows_ && rows_->IsHeldBy(this) && isVisible())
        rows_->Place();
}

void TResultList::wheelEvent(QWheelEvent* event) {
    if (!wheelHandler_) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    bool handled = false;
    wheelHandler_(this, event->modifiers(), event->angleDelta().y(), event->position().toPoint(), handled);
    // An unhandled wheel event goes on to the list's parents.
    event->setAccepted(handled);
}

void TResultList::contextMenuEvent(QContextMenuEvent* event) {
    // Over the rows the row asks; here only the empty part of the list below them.
    emit menuRequested(nullptr, event->globalPos());
    event->accept();
}

bool TResultList::viewportEvent(QEvent* event) {
    // Rows are laid out by hand; a viewport resize needs a new layout too.
    if (event->type() == QEvent::Resize) {
        UpdateScrollBar();
        LayoutRows();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TResultList::UpdateScrollBar() {
    const int page = viewport()->height();
    const qint64 total = std::min<qint64>(TotalHeight(), INT_MAX);
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(page);
    bar->setRange(0, static_cast<int>(std::max<qint64>(0, total - page)));
}

bool TResultList::HoldRows() {
    // A list off screen neither takes nor lays out the rows (hidden tabs get resized too, and a new tab is
    // filled before it is shown); it takes them when it comes on screen. In a window not shown at all, the
    // list laid out last holds them.
    if (!rows_ || (!isVisible() && window()->isVisible()))
        return false;
    rows_->Hold(this);
    return true;
}

void TResultList::LayoutRows() {
    if (!HoldRows())
        return;
    if (shown_.empty()) {
        for (auto* row : rows_->Rows())
            row->hide();
        return;
    }
    const int offset = verticalScrollBar()->value();
    const int width = viewport()->width();
    const int height = viewport()->height();
    // Enough rows to cover the viewport at any offset.
    const std::size_t needed = static_cast<std::size_t>(std::max(height, 0) / kRowHeight + 2);
    const std::vector<TResultRow*>& rows = rows_->Rows(needed);

    // The button with the keyboard focus, if any: it must go on acting on the hit it shows.
    TResultRow* focusRow = nullptr;
    int focusButton = -1;
    if (QWidget* focus = window()->focusWidget()) {
        for (TResultRow* row : rows) {
            const auto buttons = row->Buttons();
            const auto it = std::find(buttons.begin(), buttons.end(), focus);
            if (it != buttons.end()) {
                focusRow = row;
                focusButton = static_cast<int>(it - buttons.begin());
                break;
            }
        }
    }
    const std::size_t focusHit = focusRow ? focusRow->HitIndex() : static_cast<std::size_t>(-1);

    const std::size_t first = static_cast<std::size_t>(offset / kRowHeight);
    const std::size_t last = std::min(shown_.size(), first + needed); // one past
    std::vector<bool> used(rows.size(), false);
    // Hit i goes to pool slot i % pool size, so a row that stays in view keeps its widget (and its focus).
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t slot = i % rows.size();
        TResultRow* row = rows[slot];
        used[slot] = true;
        row->Bind(i, hits_[shown_[i]]);
        row->setGeometry(0, static_cast<int>(static_cast<qint64>(i) * kRowHeight - offset), width,
                         kRowHeight);
        row->show();
    }
    for (std::size_t slot = 0; slot < rows.size(); ++slot) {
        if (!used[slot])
            rows[slot]->hide();
    }

    if (focusRow) {
        // The focused hit keeps the focus while it is in view (on whichever row now shows it); once it has
        // left the view, the focus goes to the list, so that no key acts on a hit the user did not choose.
        TResultRow* now = nullptr;
        if (focusHit >= first && focusHit < last)
            now = rows[focusHit % rows.size()];
        if (now == focusRow)
            return;
        if (now)
            now->Buttons()[static_cast<std::size_t>(focusButton)]->setFocus(Qt::OtherFocusReason);
        else
            setFocus(Qt::OtherFocusReason);
    }
}

} // namespace qarn
