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

// The rows' own label fonts and colours, not the skin's. Set once on the list (parsed once) rather than on
// every label.
constexpr char kRowStyle[] = "QLabel#SubTitleLabel { color: #FFFF00; font-size: 10pt; background: transparent; }"
                             "QLabel#SizeLabel { color: #FF0000; font-size: 11pt; background: transparent; }";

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

TResultList::TResultList(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QLatin1String(kRowStyle));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setObjectName(QStringLiteral("vscrollbar"));
    verticalScrollBar()->setSingleStep(kRowHeight);
    UpdateScrollBar();
}

TResultList::~TResultList() = default;

void TResultList::SetHits(std::vector<SearchHit> hits)
{
    std::erase(hits, nullptr);
    hits_ = std::move(hits);
    for (auto* row : pool_)
        row->hide();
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
    for (auto* row : pool_) {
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

TResultRow* TResultList::MakeRow()
{
    auto* row = new TResultRow(viewport());
    connect(row->DownloadButton, &QPushButton::clicked, this, Reporting([this, b = row->DownloadButton] {
        if (onDownload_)
            onDownload_(b);
    }));
    connect(row->CloudPlayButton, &QPushButton::clicked, this, Reporting([this, b = row->CloudPlayButton] {
        if (onCloudPlay_)
            onCloudPlay_(b);
    }));
    connect(row->CopyButton, &QPushButton::clicked, this, Reporting([this, b = row->CopyButton] {
        if (onCopy_)
            onCopy_(b);
    }));
    return row;
}

void TResultList::LayoutRows()
{
    if (hits_.empty())
        return;
    const int offset = verticalScrollBar()->value();
    const int width = viewport()->width();
    const int height = viewport()->height();
    // Enough rows to cover the viewport at any offset.
    const std::size_t needed = static_cast<std::size_t>(std::max(height, 0) / kRowHeight + 2);
    while (pool_.size() < needed)
        pool_.push_back(MakeRow());

    const std::size_t first = static_cast<std::size_t>(offset / kRowHeight);
    const std::size_t last = std::min(hits_.size(), first + needed); // one past
    std::vector<bool> used(pool_.size(), false);
    // Hit i goes to pool slot i % pool size, so a row that stays in view keeps its widget (and its focus).
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t slot = i % pool_.size();
        TResultRow* row = pool_[slot];
        used[slot] = true;
        row->Bind(i, hits_[i]);
        row->setGeometry(0, static_cast<int>(static_cast<qint64>(i) * kRowHeight - offset), width, kRowHeight);
        row->show();
    }
    for (std::size_t slot = 0; slot < pool_.size(); ++slot) {
        if (!used[slot])
            pool_[slot]->hide();
    }
}

} // namespace qarn
