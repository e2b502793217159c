/*
 * Shows today's service log as a one-column table, reading and decoding lines only when the view
 * asks and following the file as it grows. TLogModel owns the TLogFile and, with an active filter,
 * a list of the line numbers that pass; without one each row is simply its line. While the window
 * is shown, the follow timer calls Poll, which reopens the file on a new day, hands appended lines
 * to TakeAppended, or rebuilds through ApplyFilter when the file was reloaded or went away.
 * Decoded lines sit in a bounded cache, and the first undefined byte raises BadBytesFound so the
 * status line can name the code page.
 */
#include "panel/frmLogView.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QScrollBar>
#include <QVBoxLayout>
#include <climits>

#include "panel/ToolTexts.h"
#include "platform/codepage/codepage.h"
#include "platform/formats/formats.h"

namespace kavar::panel {

namespace {

// Turns a UTF-8 text of ToolTexts.h into a QString.
QString Q(const char* text) { return QString::fromUtf8(text); }

// A row shows this much of a longer line; its tooltip a little more.
constexpr int kShownChars = 2000;
// Keeps a very long line from being painted whole; the tooltip gets four times as much as the row.
constexpr int kTipChars = 8000;

// Returns the text unchanged when it fits, otherwise its first length characters plus an ellipsis:
// a 2500-character line shows as 2000 characters and one more for the ellipsis.
QString Cut(const QString& text, int length) {
    return text.size() <= length ? text : text.left(length) + QChar(0x2026);
}

}  // namespace

// ---- TLogModel -----------------------------------------------------------------------------

TLogModel::TLogModel(QObject* parent) : QAbstractListModel(parent), cache_(1024) {}

void TLogModel::Reset(std::unique_ptr<TLogFilter> filter) {
    beginResetModel();
    cache_.clear();
    rows_.clear();
    continueAt_ = 0;
    filter_ = filter && filter->Active() ? std::move(filter) : nullptr;
    if (filter_) continueAt_ = filter_->Select(file_, 0, rows_);
    endResetModel();
}

void TLogModel::TakeAppended(std::size_t oldLineCount, bool lastLineGrew) {
    // The cached decoding of a line that grew is stale; dropping it makes the next data call
    // decode the line again.
    if (lastLineGrew && oldLineCount > 0) cache_.remove(oldLineCount - 1);
    if (!filter_) {
        if (lastLineGrew && oldLineCount > 0) {
            QModelIndex last = index(static_cast<int>(oldLineCount - 1));
            emit dataChanged(last, last);
        }
        // rowCount reads LineCount directly, so the begin and end calls only tell the view about
        // lines the file already holds: an old count of 10 and a new count of 13 insert rows 10 to
        // 12.
        const std::size_t now = file_.LineCount();
        if (now > oldLineCount) {
            beginInsertRows(QModelIndex(), static_cast<int>(oldLineCount),
                            static_cast<int>(now - 1));
            endInsertRows();
        }
        return;
    }
    // The last entry may go on in the new lines: take it out and judge it again whole.
    std::size_t keep = rows_.size();
    while (keep > 0 && rows_[keep - 1] >= continueAt_) --keep;
    if (keep < rows_.size()) {
        beginRemoveRows(QModelIndex(), static_cast<int>(keep), static_cast<int>(rows_.size() - 1));
        rows_.resize(keep);
        endRemoveRows();
    }
    std::vector<std::size_t> added;
    // Select starts at the last entry's first line, puts the passing lines into added, and returns
    // the first line of the new last entry.
    continueAt_ = filter_->Select(file_, continueAt_, added);
    if (!added.empty()) {
        beginInsertRows(QModelIndex(), static_cast<int>(rows_.size()),
                        static_cast<int>(rows_.size() + added.size() - 1));
        rows_.insert(rows_.end(), added.begin(), added.end());
        endInsertRows();
    }
}

// With a filter, at() throws on a row outside rows_ instead of reading past it.
std::size_t TLogModel::LineOfRow(int row) const {
    return filter_ ? rows_.at(static_cast<std::size_t>(row)) : static_cast<std::size_t>(row);
}

int TLogModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    const std::size_t n = filter_ ? rows_.size() : file_.LineCount();
    // A file with more lines than an int holds is capped at INT_MAX rows, because Qt's models
    // count rows in int.
    return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Decodes a line on its first request and keeps it in the cache, which is mutable because the view
// asks through the const data call. QCache owns row after insert, so the reference comes from the
// cache and should be used at once, before the next insert can evict it.
const TLogModel::Row& TLogModel::Decoded(std::size_t line) const {
    if (const Row* row = cache_.object(line)) return *row;
    auto* row = new Row;
    const std::string bytes = file_.Line(line);
    row->text = QString::fromStdString(codepage::ToUtf8(bytes));
    row->error = TLogFilter::IsError(bytes);
    // Only the first undefined byte raises the signal. It is queued so that the status label is
    // not changed from inside a data call the view makes while painting.
    if (!badBytesSeen_ && row->text.contains(QChar(QChar::ReplacementCharacter))) {
        badBytesSeen_ = true;
        QMetaObject::invokeMethod(const_cast<TLogModel*>(this), &TLogModel::BadBytesFound,
                                  Qt::QueuedConnection);
    }
    cache_.insert(line, row);
    return *cache_.object(line);
}

QVariant TLogModel::data(const QModelIndex& index, int role) const {
    // A row past rowCount can still be asked for while the rows change; it gets no data.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    switch (role) {
        case Qt::DisplayRole:
            return Cut(Decoded(LineOfRow(index.row())).text, kShownChars);
        case Qt::ToolTipRole:
            return Cut(Decoded(LineOfRow(index.row())).text, kTipChars);
        case Qt::ForegroundRole:
            // Lines that TLogFilter::IsError marks are drawn in dark red; other lines keep the
            // palette's colour.
            if (Decoded(LineOfRow(index.row())).error) return QColor(0xB0, 0x00, 0x20);
            return {};
        default:
            return {};
    }
}

// ---- TfrmLogView ---------------------------------------------------------------------------

TfrmLogView::TfrmLogView(const std::string& programFolder, QWidget* parent)
    : QWidget(parent, Qt::Window), folder_(programFolder) {
    setObjectName(QStringLiteral("frmLogView"));
    setWindowTitle(Q(tooltexts::kLogCaption));
    setLayoutDirection(Qt::RightToLeft);
    if (parent) setFont(parent->font());
    resize(820, 520);

    auto* top = new QHBoxLayout;
    lblSearch = new QLabel(Q(tooltexts::kLogSearch), this);
    lblSearch->setObjectName(QStringLiteral("lblSearch"));
    edSearch = new QLineEdit(this);
    edSearch->setObjectName(QStringLiteral("edSearch"));
    edSearch->setClearButtonEnabled(true);
    lblSearch->setBuddy(edSearch);
    chkErrorsOnly = new QCheckBox(Q(tooltexts::kLogErrorsOnly), this);
    chkErrorsOnly->setObjectName(QStringLiteral("chkErrorsOnly"));
    chkFollow = new QCheckBox(Q(tooltexts::kLogFollow), this);
    chkFollow->setObjectName(QStringLiteral("chkFollow"));
    chkFollow->setChecked(true);
    top->addWidget(lblSearch);
    top->addWidget(edSearch, 1);
    top->addSpacing(12);
    top->addWidget(chkErrorsOnly);
    top->addWidget(chkFollow);

    model_ = new TLogModel(this);
    model_->setObjectName(QStringLiteral("mdlLog"));
    lvLog = new QTableView(this);
    lvLog->setObjectName(QStringLiteral("lvLog"));
    lvLog->setModel(model_);
    // Rows of one fixed height: the view finds a row by arithmetic and never lays out the
    // whole file (a list view would, on every reset and scroll to the end).
    lvLog->verticalHeader()->hide();
    lvLog->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    lvLog->verticalHeader()->setDefaultSectionSize(lvLog->fontMetrics().height() + 6);
    lvLog->horizontalHeader()->hide();
    lvLog->horizontalHeader()->setStretchLastSection(true);
    lvLog->setShowGrid(false);
    lvLog->setWordWrap(false);
    lvLog->setTextElideMode(Qt::ElideRight);
    lvLog->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvLog->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvLog->setAlternatingRowColors(true);
    // The last section stretches, so a long line is cut at the right with an ellipsis instead of
    // scrolling sideways.
    lvLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An entry reads "time : text" from the left, also when its text is Persian.
    lvLog->setLayoutDirection(Qt::LeftToRight);

    lblLogEmpty = new QLabel(this);
    lblLogEmpty->setObjectName(QStringLiteral("lblLogEmpty"));
    lblLogEmpty->setAlignment(Qt::AlignCenter);
    lblLogEmpty->setWordWrap(true);
    lblLogEmpty->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Page 0 is the table and page 1 the message for a missing or unreadable file; ShowState picks
    // between them.
    stkLog = new QStackedWidget(this);
    stkLog->setObjectName(QStringLiteral("stkLog"));
    stkLog->addWidget(lvLog);
    stkLog->addWidget(lblLogEmpty);

    auto* bottom = new QHBoxLayout;
    lblLogState = new QLabel(this);
    lblLogState->setObjectName(QStringLiteral("lblLogState"));
    lblLogFile = new QLabel(this);
    lblLogFile->setObjectName(QStringLiteral("lblLogFile"));
    lblLogFile->setLayoutDirection(Qt::LeftToRight);
    lblLogFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bottom->addWidget(lblLogState, 1);
    bottom->addWidget(lblLogFile);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(stkLog, 1);
    layout->addLayout(bottom);

    tmrFollow = new QTimer(this);
    tmrFollow->setObjectName(QStringLiteral("tmrFollow"));
    tmrFollow->setInterval(kPollMs);
    tmrSearch = new QTimer(this);
    tmrSearch->setObjectName(QStringLiteral("tmrSearch"));
    // Single-shot and restarted on each keystroke, so the filter runs 300 ms after the last change
    // and not on every character.
    tmrSearch->setSingleShot(true);
    tmrSearch->setInterval(300);

    connect(tmrFollow, &QTimer::timeout, this, &TfrmLogView::Poll);
    connect(tmrSearch, &QTimer::timeout, this, &TfrmLogView::ApplyFilter);
    connect(edSearch, &QLineEdit::textChanged, tmrSearch, qOverload<>(&QTimer::start));
    // Enter applies the search at once, without waiting for the timer.
    connect(edSearch, &QLineEdit::returnPressed, this, &TfrmLogView::ApplyFilter);
    connect(chkErrorsOnly, &QCheckBox::toggled, this, &TfrmLogView::ApplyFilter);
    // Turning follow on jumps to the end at once; turning it off only stops Poll from scrolling.
    connect(chkFollow, &QCheckBox::toggled, this, [this](bool on) {
        if (on) ScrollToNewest();
    });
    // Once a bad byte is found, the status line is rebuilt so it can add the code page note.
    connect(model_, &TLogModel::BadBytesFound, this, &TfrmLogView::ShowState);
}

std::string TfrmLogView::TodayFile() const {
    // The same day text the log itself takes for its file name.
    return folder_ + "/Log/SVCKavarSMS_" + formats::FormatDateTime("yyyy_MM_dd", formats::Now()) +
           ".LOG";
}

// Stops a pending search so that the new file is filtered once, by the ApplyFilter called here.
void TfrmLogView::OpenToday() {
    openedFile_ = TodayFile();
    model_->File().Open(openedFile_);
    tmrSearch->stop();
    ApplyFilter();
}

// Builds a fresh filter from the search box and the errors box, and Reset keeps it only if it is
// Active. The wait cursor covers Select's scan of the whole file.
void TfrmLogView::ApplyFilter() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto filter =
        std::make_unique<TLogFilter>(edSearch->text().toStdString(), chkErrorsOnly->isChecked());
    model_->Reset(std::move(filter));
    QApplication::restoreOverrideCursor();
    ShowState();
    ScrollToNewest();
}

// Runs every kPollMs while the window is shown; comparing against TodayFile is how the change of
// day is noticed.
void TfrmLogView::Poll() {
    if (TodayFile() != openedFile_) {
        OpenToday();  // a new day: the service writes a new file
        return;
    }
    TLogFile& file = model_->File();
    // The line count before Refresh tells TakeAppended where the new lines begin.
    const std::size_t before = file.LineCount();
    switch (file.Refresh()) {
        case TLogFile::Change::None:
            return;
        case TLogFile::Change::Appended:
            model_->TakeAppended(before, file.LastLineGrew());
            break;
        // A file that was replaced or removed cannot be patched row by row, so ApplyFilter
        // rebuilds it from scratch and scrolls to the newest line.
        case TLogFile::Change::Reloaded:
        case TLogFile::Change::Gone:
            ApplyFilter();
            return;
    }
    ShowState();
    if (chkFollow->isChecked()) ScrollToNewest();
}

void TfrmLogView::ShowState() {
    const TLogFile& file = model_->File();
    lblLogFile->setText(QFileInfo(QString::fromStdString(openedFile_)).fileName());
    lblLogFile->setToolTip(QString::fromStdString(openedFile_));
    QLocale locale;
    // An empty error means there is no file yet; otherwise the read failed and its reason follows
    // the unreadable-file text.
    if (!file.IsOpen()) {
        lblLogEmpty->setText(file.Error().empty() ? Q(tooltexts::kLogMissing)
                                                  : Q(tooltexts::kLogUnreadable) +
                                                        QString::fromStdString(file.Error()));
        stkLog->setCurrentWidget(lblLogEmpty);
        lblLogState->clear();
        return;
    }
    stkLog->setCurrentWidget(lvLog);
    const auto lines = static_cast<qlonglong>(file.LineCount());
    QString state;
    // There are three forms: the line count with no filter, the no-match text, or the matching
    // rows out of all lines.
    if (!model_->Filtered())
        state = Q(tooltexts::kLogLines).arg(locale.toString(lines));
    else if (model_->rowCount() == 0)
        state = Q(tooltexts::kLogNoMatch);
    else
        state = Q(tooltexts::kLogLinesOf)
                    .arg(locale.toString(model_->rowCount()), locale.toString(lines));
    if (model_->BadBytesSeen())
        state += QStringLiteral("  ") +
                 Q(tooltexts::kLogBadBytes).arg(QString::fromStdString(codepage::Current()));
    lblLogState->setText(state);
}

// Skips scrollToBottom when there are no rows.
void TfrmLogView::ScrollToNewest() {
    if (model_->rowCount() > 0) lvLog->scrollToBottom();
}

// The follow timer runs only while the window is visible, so a hidden window does not read the
// file.
void TfrmLogView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tmrFollow->start();
}

void TfrmLogView::hideEvent(QHideEvent* event) {
    tmrFollow->stop();
    QWidget::hideEvent(event);
}

}  // namespace kavar::panel
