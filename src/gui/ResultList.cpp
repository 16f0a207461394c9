#include "ResultList.h"

#include "QarnApplication.h"

#include "NyxQarnCustomButton.h"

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
QLabel* MakeLabel(QWidget* row, const char* name, int left, int pointSize)
{
    auto* label = new QLabel(row);
    label->setObjectName(QLatin1String(name));
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    label->move(left, kLabelTop);
    return label;
}

TNyxQarnCustomButton* MakeButton(QWidget* row, int left, const QString& caption)
{
    auto* button = new TNyxQarnCustomButton(caption, row);
    button->setGeometry(left, kButtonTop, kButtonWidth, kButtonHeight);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

TResultRow::TResultRow(QWidget* parent) : QWidget(parent)
{
    resize(parent ? parent->width() : 0, TResultList::kRowHeight);
    SubTitleLabel = MakeLabel(this, "SubTitleLabel", kSubTitleLeft, 10);
    SizeLabel = MakeLabel(this, "SizeLabel", kSizeLeft, 11);
    DownloadButton = MakeButton(this, kDownloadLeft, QStringLiteral("迅雷下载"));
    CloudPlayButton = MakeButton(this, kCloudPlayLeft, QStringLiteral("迅雷云播"));
    CopyButton = MakeButton(this, kCopyLeft, QStringLiteral("复制链接"));
}

void TResultRow::Unbind()
{
    index_ = static_cast<std::size_t>(-1);
    DownloadButton->ED2KInfo = nullptr;
    CloudPlayButton->ED2KInfo = nullptr;
    CopyButton->ED2KInfo = nullptr;
}

void TResultRow::Bind(std::size_t index, const SearchHit& hit)
{
    if (index == index_ && DownloadButton->ED2KInfo == hit)
        return;
    index_ = index;
    SubTitleLabel->setText(QString::fromStdU16String(hit->SubTitle));
    SubTitleLabel->setToolTip(QString::fromStdU16String(hit->Title));
    SubTitleLabel->adjustSize();
    SizeLabel->setText(QString::fromStdU16String(hit->Size));
    SizeLabel->adjustSize();
    DownloadButton->ED2KInfo = hit;
    CloudPlayButton->ED2KInfo = hit;
    CopyButton->ED2KInfo = hit;
}

TResultRowPool::TResultRowPool(QWidget* parking) : parking_(parking)
{
    if (parking) {
        // Parked rows are the parking widget's children and go down with it.
        parkingGone_ = QObject::connect(parking, &QObject::destroyed, [this] {
            if (!holder_)
                rows_.clear();
        });
    }
}

TResultRowPool::~TResultRowPool()
{
    QObject::disconnect(parkingGone_);
}

TResultList::TResultList(QWidget* parent, std::shared_ptr<TResultRowPool> pool)
    : QAbstractScrollArea(parent), pool_(pool ? std::move(pool) : std::make_shared<TResultRowPool>(nullptr))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setObjectName(QStringLiteral("vscrollbar"));
    verticalScrollBar()->setSingleStep(kRowHeight);
    UpdateScrollBar();
}

TResultList::~TResultList()
{
    if (pool_->holder_ != this)
        return;
    pool_->holder_ = nullptr;
    if (!pool_->parking_) {
        pool_->rows_.clear(); // they go down with the viewport
        return;
    }
    // The rows outlive this list; they keep no hit of it.
    for (auto* row : pool_->rows_) {
        row->hide();
        row->Unbind();
        row->setParent(pool_->parking_);
    }
}

void TResultList::SetHits(std::vector<SearchHit> hits)
{
    std::erase(hits, nullptr);
    hits_ = std::move(hits);
    if (pool_->holder_ == this) {
        for (auto* row : pool_->rows_)
            row->hide();
    }
    UpdateScrollBar();
    LayoutRows();
}

void TResultList::SetClickHandlers(ClickHandler download, ClickHandler cloudPlay, ClickHandler copy)
{
    onDownload_ = std::move(download);
    onCloudPlay_ = std::move(cloudPlay);
    onCopy_ = std::move(copy);
}

std::vector<TResultRow*> TResultList::VisibleRows() const
{
    std::vector<TResultRow*> rows;
    if (pool_->holder_ != this)
        return rows;
    for (auto* row : pool_->rows_) {
        if (row->isVisibleTo(viewport()) && row->geometry().intersects(viewport()->rect()))
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](TResultRow* a, TResultRow* b) { return a->HitIndex() < b->HitIndex(); });
    return rows;
}

void TResultList::scrollContentsBy(int, int)
{
    LayoutRows();
}

void TResultList::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBar();
    LayoutRows();
}

void TResultList::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    LayoutRows();
}

void TResultList::wheelEvent(QWheelEvent* event)
{
    if (!wheelHandler_) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    bool handled = false;
    wheelHandler_(this, event->modifiers(), event->angleDelta().y(), event->position().toPoint(), handled);
    // An unhandled wheel event goes on to the list's parents.
    event->setAccepted(handled);
}

bool TResultList::viewportEvent(QEvent* event)
{
    // Rows are laid out by hand; a viewport resize needs a new layout too.
    if (event->type() == QEvent::Resize) {
        UpdateScrollBar();
        LayoutRows();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TResultList::UpdateScrollBar()
{
    const int page = viewport()->height();
    const qint64 total = std::min<qint64>(TotalHeight(), INT_MAX);
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(page);
    bar->setRange(0, static_cast<int>(std::max<qint64>(0, total - page)));
}

void TResultList::ClickedRow(int action, TNyxQarnCustomButton* button)
{
    const ClickHandler& handler = action == 0 ? onDownload_ : action == 1 ? onCloudPlay_ : onCopy_;
    if (handler)
        handler(button);
}

TResultRow* TResultList::MakeRow()
{
    auto* row = new TResultRow(viewport());
    // The row serves whichever list holds the pool when it is clicked.
    const std::weak_ptr<TResultRowPool> pool = pool_;
    int action = 0;
    for (TNyxQarnCustomButton* button : {row->DownloadButton, row->CloudPlayButton, row->CopyButton}) {
        connect(button, &QPushButton::clicked, button, Reporting([pool, action, button] {
            if (const auto p = pool.lock(); p && p->holder_)
                p->holder_->ClickedRow(action, button);
        }));
        ++action;
    }
    return row;
}

bool TResultList::HoldRows()
{
    TResultList* holder = pool_->holder_;
    if (holder == this)
        return true;
    // A list off screen does not take the rows (hidden tabs get resized too, and a new tab is filled
    // before it is shown); it takes them when it comes on screen. In a window not shown at all, the list
    // laid out last holds them.
    if (!isVisible() && window()->isVisible())
        return false;
    if (holder)
        holder->UnholdRows();
    pool_->holder_ = this;
    for (auto* row : pool_->rows_) {
        row->Unbind();
        row->setParent(viewport()); // also hides it
    }
    return true;
}

void TResultList::UnholdRows()
{
    for (auto* row : pool_->rows_)
        row->hide();
}

void TResultList::LayoutRows()
{
    if (hits_.empty())
        return;
    if (!HoldRows())
        return;
    const int offset = verticalScrollBar()->value();
    const int width = viewport()->width();
    const int height = viewport()->height();
    // Enough rows to cover the viewport at any offset.
    const std::size_t needed = static_cast<std::size_t>(std::max(height, 0) / kRowHeight + 2);
    std::vector<TResultRow*>& rows = pool_->rows_;
    while (rows.size() < needed)
        rows.push_back(MakeRow());

    const std::size_t first = static_cast<std::size_t>(offset / kRowHeight);
    const std::size_t last = std::min(hits_.size(), first + needed); // one past
    std::vector<bool> used(rows.size(), false);
    // Hit i goes to pool slot i % pool size, so a row that stays in view keeps its widget (and its focus).
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t slot = i % rows.size();
        TResultRow* row = rows[slot];
        used[slot] = true;
        row->Bind(i, hits_[i]);
        row->setGeometry(0, static_cast<int>(static_cast<qint64>(i) * kRowHeight - offset), width, kRowHeight);
        row->show();
    }
    for (std::size_t slot = 0; slot < rows.size(); ++slot) {
        if (!used[slot])
            rows[slot]->hide();
    }
}

} // namespace qarn
