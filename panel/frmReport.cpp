/*
 * Runs the report of sent messages in its own window: filters at the top, counts per delivery
 * state and a daily bar chart in the middle, and one page of messages below. Every database job
 * goes through Run, which queues it to a Worker on thread_ that holds the single connection, then
 * queues the result back to the window's thread. Each kind of request has a generation counter,
 * and only the latest answer of that kind is shown. Show reads the summary and the first page
 * together; paging then keys on the IDs of the shown rows, and export writes a CSV for the filter
 * as the controls stand.
 */
#include "panel/frmReport.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>
#include <QtCharts/QBarSeries>
#include <QtCharts/QChart>
#include <algorithm>

#include "outbox/Dispatcher.h"
#include "panel/Dialogs.h"
#include "panel/ReportFormat.h"
#include "panel/ToolTexts.h"

namespace kavar::panel {

namespace {

QString Q(const char* text) { return QString::fromUtf8(text); }
// The explicit length converts the whole string, including any embedded NUL bytes.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Sets the object name and hands the widget back, so creating and naming fit in one expression.
template <class W>
W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* Label(QWidget* parent, const char* name, const char* text) {
    return Named(new QLabel(Q(text), parent), name);
}

QPushButton* Button(QWidget* parent, const char* name, const char* text) {
    return Named(new QPushButton(Q(text), parent), name);
}

QDateEdit* JalaliDateEdit(QWidget* parent, const char* name, const QDate& date) {
    auto* edit = Named(new QDateEdit(parent), name);
    // Year first, read from the left as Solar Hijri dates are written; the direction
    // goes first, as a right-to-left edit turns its sections round.
    edit->setLayoutDirection(Qt::LeftToRight);
    edit->setCalendar(report::Jalali());
    edit->setDisplayFormat(QStringLiteral("yyyy/MM/dd"));
    edit->setCalendarPopup(true);
    edit->setDate(date);
    return edit;
}

// What the export job returns. A file failure comes back in Error, while database failures are
// rethrown for Run to report.
struct TExportOutcome {
    std::int64_t Rows = 0;
    QString Error;  // the file could not be written
};

}  // namespace

// ---- the report's thread -------------------------------------------------------------------

class TfrmReport::Worker : public QObject {
  public:
    // Used on the report's thread only.
    db::Connection& Ready() {
        // Opens on first use, after a setting change, or after a lost connection was closed. Close
        // comes first so that a reopen starts from no connection.
        if (reopen_ || !connection_.Connected()) {
            connection_.Close();
            reopen_ = false;
            connection_.Open(outbox::ConnectionSettingsOf(setting_));
        }
        return connection_;
    }
    // With the same setting and a live connection there is nothing to do; otherwise the next Ready
    // reopens with the new setting. It runs through a queued call on the worker's thread, between
    // jobs.
    void SetSetting(const TAppSetting& setting) {
        if (setting == setting_ && connection_.Connected()) return;
        setting_ = setting;
        reopen_ = true;
    }
    // Only a lost connection is closed; a statement that failed leaves the connection for the next
    // job.
    void Failed(bool connectionLost) {
        if (connectionLost) connection_.Close();
    }
    void CloseConnection() { connection_.Close(); }

  private:
    db::Connection connection_;
    TAppSetting setting_;
    bool reopen_ = true;
};

// Runs job on the worker's thread and done on the window's thread. generation points at the
// counter for this kind of request, and mine is its value after the increment. done runs only if
// nothing has changed the counter since then, whether a later Run or an explicit bump. pending_
// counts the jobs in flight, and Finished is emitted for every job, shown or not.
template <class Result>
void TfrmReport::Run(std::function<Result(db::Connection&)> job, std::function<void(Result&)> done,
                     int* generation) {
    const int mine = ++*generation;
    ++pending_;
    QMetaObject::invokeMethod(
        worker_,
        [this, w = worker_, job = std::move(job), done = std::move(done), generation, mine] {
            // The result is a shared_ptr because it travels into a second queued lambda, and an
            // optional because a failed job leaves no result.
            auto result = std::make_shared<std::optional<Result>>();
            QString error;
            try {
                result->emplace(job(w->Ready()));
            } catch (const db::EDatabaseError& e) {
                w->Failed(e.ConnectionLost());
                error = QString::fromUtf8(e.what());
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            QMetaObject::invokeMethod(
                this,
                [this, result, error, done, generation, mine] {
                    --pending_;
                    // For example, clicking Show twice brings the counter to 2, so the first
                    // answer arrives with mine 1 and is dropped, errors included.
                    if (mine == *generation) {
                        if (*result)
                            done(**result);
                        else
                            ShowError(Q(tooltexts::kReportDbError) + error);
                    }
                    emit Finished();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// ---- the window ----------------------------------------------------------------------------

TfrmReport::TfrmReport(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("frmReport"));
    setWindowTitle(Q(tooltexts::kReportCaption));
    setLayoutDirection(Qt::RightToLeft);
    if (parent) setFont(parent->font());
    resize(980, 680);

    const QDate today = QDate::currentDate();
    const QCalendar::YearMonthDay ymd = report::Jalali().partsFromDate(today);
    // From starts at the first day of the current Jalali month, and To is today.
    const QDate monthStart = report::Jalali().dateFromParts(ymd.year, ymd.month, 1);

    lblFrom = Label(this, "lblFrom", tooltexts::kReportFrom);
    dtFrom = JalaliDateEdit(this, "dtFrom", monthStart);
    lblTo = Label(this, "lblTo", tooltexts::kReportTo);
    dtTo = JalaliDateEdit(this, "dtTo", today);
    lblNumber = Label(this, "lblNumber", tooltexts::kReportNumber);
    edNumber = Named(new QLineEdit(this), "edNumber");
    edNumber->setLayoutDirection(Qt::LeftToRight);
    edNumber->setClearButtonEnabled(true);
    lblDelivery = Label(this, "lblDelivery", tooltexts::kReportDelivery);
    cmbDelivery = Named(new QComboBox(this), "cmbDelivery");
    cmbDelivery->addItem(Q(tooltexts::kReportAllStates));
    cmbDelivery->addItem(Q(tooltexts::kReportNoState));
    // Item 0 means any state and item 1 means no delivery report; items from index 2 carry the
    // delivery codes -5 to 10 as data, which ReadFilter tells apart by index.
    for (int code = -5; code <= 10; ++code)
        cmbDelivery->addItem(Q(TSMSUtil::GetDeliveryStateText(code)), code);
    cmbDelivery->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cmbDelivery->setMinimumContentsLength(18);
    btnShow = Button(this, "btnShow", tooltexts::kReportShow);
    btnShow->setDefault(true);
    btnExport = Button(this, "btnExport", tooltexts::kReportExport);

    auto* filters = new QHBoxLayout;
    for (QWidget* w :
         std::initializer_list<QWidget*>{lblFrom, dtFrom, lblTo, dtTo, lblNumber, edNumber,
                                         lblDelivery, cmbDelivery, btnShow, btnExport})
        filters->addWidget(w);
    filters->addStretch(1);

    lblReportState = Named(new QLabel(this), "lblReportState");
    lblReportState->setWordWrap(true);
    lblReportState->setTextInteractionFlags(Qt::TextSelectableByMouse);

    tblStates = Named(new QTableWidget(0, 2, this), "tblStates");
    tblStates->setHorizontalHeaderLabels(
        {Q(tooltexts::kReportDelivery), Q(tooltexts::kReportCount)});
    tblStates->verticalHeader()->hide();
    tblStates->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tblStates->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tblStates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblStates->setFixedWidth(330);

    barDaily = new QBarSet(Q(tooltexts::kReportChartSet));
    barDaily->setObjectName(QStringLiteral("barDaily"));
    barDaily->setColor(QColor(0x2E, 0x7D, 0x32));
    barDaily->setBorderColor(QColor(0x2E, 0x7D, 0x32));
    auto* series = new QBarSeries;
    series->setBarWidth(0.8);
    series->append(barDaily);
    auto* chart = new QChart;
    chart->addSeries(series);
    chart->setTitle(Q(tooltexts::kReportChartTitle));
    chart->setTitleFont(font());
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 4, 4));
    // Labels sit on values, so a label placed at i names the bar at index i.
    axDays = new QCategoryAxis;
    axDays->setObjectName(QStringLiteral("axDays"));
    axDays->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axDays->setLabelsFont(font());
    axDays->setGridLineVisible(false);
    axCounts = new QValueAxis;
    axCounts->setObjectName(QStringLiteral("axCounts"));
    axCounts->setLabelFormat(QStringLiteral("%d"));
    axCounts->setLabelsFont(font());
    chart->addAxis(axDays, Qt::AlignBottom);
    chart->addAxis(axCounts, Qt::AlignLeft);
    series->attachAxis(axDays);
    series->attachAxis(axCounts);
    chartDaily = Named(new QChartView(chart, this), "chartDaily");
    chartDaily->setRenderHint(QPainter::Antialiasing);
    // Days run from left to right, as on a calendar's time line.
    chartDaily->setLayoutDirection(Qt::LeftToRight);
    chartDaily->setMinimumHeight(230);

    auto* middle = new QHBoxLayout;
    middle->addWidget(tblStates);
    middle->addWidget(chartDaily, 1);

    mdlMessages = new TReportRowsModel(this);
    mdlMessages->setObjectName(QStringLiteral("mdlMessages"));
    tblMessages = Named(new QTableView(this), "tblMessages");
    tblMessages->setModel(mdlMessages);
    tblMessages->verticalHeader()->hide();
    tblMessages->verticalHeader()->setDefaultSectionSize(tblMessages->fontMetrics().height() + 8);
    // The message column takes the spare width; the other columns get the fixed widths below.
    tblMessages->horizontalHeader()->setSectionResizeMode(TReportRowsModel::Message,
                                                          QHeaderView::Stretch);
    tblMessages->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblMessages->setAlternatingRowColors(true);
    tblMessages->setWordWrap(false);
    tblMessages->setColumnWidth(TReportRowsModel::Id, 80);
    tblMessages->setColumnWidth(TReportRowsModel::Customer, 70);
    tblMessages->setColumnWidth(TReportRowsModel::Number, 100);
    tblMessages->setColumnWidth(TReportRowsModel::SendDate, 115);
    tblMessages->setColumnWidth(TReportRowsModel::Tries, 60);
    tblMessages->setColumnWidth(TReportRowsModel::Delivery, 130);
    tblMessages->setColumnWidth(TReportRowsModel::DeliveryDate, 115);

    btnFirst = Button(this, "btnFirst", tooltexts::kReportFirst);
    btnPrev = Button(this, "btnPrev", tooltexts::kReportPrev);
    lblPage = Named(new QLabel(this), "lblPage");
    lblPage->setAlignment(Qt::AlignCenter);
    lblPage->setMinimumWidth(220);
    btnNext = Button(this, "btnNext", tooltexts::kReportNext);
    btnLast = Button(this, "btnLast", tooltexts::kReportLast);
    lblTotal = Named(new QLabel(this), "lblTotal");
    auto* paging = new QHBoxLayout;
    paging->addWidget(lblTotal);
    paging->addStretch(1);
    for (QWidget* w : std::initializer_list<QWidget*>{btnFirst, btnPrev, lblPage, btnNext, btnLast})
        paging->addWidget(w);
    paging->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(lblReportState);
    layout->addLayout(middle);
    layout->addWidget(tblMessages, 1);
    layout->addLayout(paging);

    // Connects a button's clicked signal to a member handler, which runs inside Guarded with this
    // window.
    auto bind = [this](QPushButton* b, void (TfrmReport::*handler)()) {
        connect(b, &QPushButton::clicked, this,
                [this, handler] { Guarded(this, [&] { (this->*handler)(); }); });
    };
    bind(btnShow, &TfrmReport::btnShowClick);
    bind(btnExport, &TfrmReport::btnExportClick);
    bind(btnFirst, &TfrmReport::btnFirstClick);
    bind(btnPrev, &TfrmReport::btnPrevClick);
    bind(btnNext, &TfrmReport::btnNextClick);
    bind(btnLast, &TfrmReport::btnLastClick);
    // Enter in the number box acts as Show.
    connect(edNumber, &QLineEdit::returnPressed, btnShow, &QPushButton::click);

    // The worker has no parent, as moveToThread requires. When thread_ finishes, the worker closes
    // its connection and is deleted.
    worker_ = new Worker;
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, [w = worker_] {
        w->CloseConnection();
        delete w;
    });
    thread_.start();
    // With nothing shown yet, every paging button is disabled and the page label is empty.
    UpdatePaging();
}

// Ends the worker thread's event loop and blocks until the thread has stopped.
TfrmReport::~TfrmReport() {
    thread_.quit();
    thread_.wait();
}

// The setting is copied into the queued call and applied on the worker's thread.
void TfrmReport::SetSetting(const TAppSetting& setting) {
    QMetaObject::invokeMethod(
        worker_, [w = worker_, setting] { w->SetSetting(setting); }, Qt::QueuedConnection);
}

// Errors show in red. Export is enabled again because a failed export disabled it.
void TfrmReport::ShowError(const QString& text) {
    btnExport->setEnabled(true);
    lblReportState->setStyleSheet(QStringLiteral("color: #B00020"));
    lblReportState->setText(text);
}

namespace {

// The filter the controls say, or the message that tells what is wrong with them.
bool ReadFilter(const QDateEdit* from, const QDateEdit* to, const QLineEdit* number,
                const QComboBox* delivery, report::TFilter& filter, QString& error) {
    // The dates are checked before the number, and only the first problem found is reported.
    if (to->date() < from->date()) {
        error = Q(tooltexts::kReportEndBeforeStart);
        return false;
    }
    // The filter is reset so that no field from an earlier use survives.
    filter = report::TFilter{};
    if (!report::CheckedNumber(number->text().toStdString(), filter.Number)) {
        error = Q(tooltexts::kReportBadNumber);
        return false;
    }
    filter.FromDay = report::DayNumber(from->date());
    filter.ToDay = report::DayNumber(to->date());
    if (delivery->currentIndex() == 1) filter.Delivery = report::TFilter::State::None;
    if (delivery->currentIndex() >= 2) {
        filter.Delivery = report::TFilter::State::Code;
        filter.DeliveryCode = delivery->currentData().toInt();
    }
    return true;
}

}  // namespace

void TfrmReport::btnShowClick() {
    report::TFilter filter;
    QString error;
    if (!ReadFilter(dtFrom, dtTo, edNumber, cmbDelivery, filter, error)) {
        ShowError(error);
        return;
    }
    lblReportState->setStyleSheet(QString());
    lblReportState->setText(Q(tooltexts::kReportReading));
    using Result = std::pair<report::TSummary, std::vector<report::TRow>>;
    // PageSize is copied so that the job never reads the window from the worker's thread.
    const int pageSize = PageSize;
    ++pageGeneration_;  // a page asked for under the old filter is not shown any more
    Run<Result>(
        [filter, pageSize](db::Connection& c) {
            return Result{report::Summary(c, filter),
                          report::Page(c, filter, report::TPageFrom::First, {}, pageSize)};
        },
        [this, filter](Result& r) {
            filter_ = filter;
            summary_ = std::move(r.first);
            // Only the stored filter gets the ID bounds of the passing rows, so later pages scan
            // just that band; Summary ran without them.
            filter_.IdFrom = summary_.MinId;
            filter_.IdTo = summary_.MaxId;
            ++pageGeneration_;  // a page asked for meanwhile belongs to the old report
            shown_ = true;
            ShowSummary();
            // The first page starts at row 1 of the report.
            ShowPage(std::move(r.second), 1);
        },
        &summaryGeneration_);
}

void TfrmReport::ShowSummary() {
    QLocale locale;
    const QDate from = report::DateOfDay(filter_.FromDay), to = report::DateOfDay(filter_.ToDay);
    // There is one bar per day from FromDay to ToDay inclusive, and days without rows stay at
    // zero, so a 31-day range gives 31 bars.
    const int days = static_cast<int>(from.daysTo(to)) + 1;

    barDaily->remove(0, barDaily->count());
    QList<qreal> values(days, 0.0);
    std::int64_t most = 0;
    for (const report::TDayCount& d : summary_.Days) {
        const qint64 at = from.daysTo(report::DateOfDay(d.Day));
        // A day outside the range gets no bar but still counts towards the axis maximum.
        if (at >= 0 && at < days) values[static_cast<int>(at)] = static_cast<qreal>(d.Count);
        most = std::max(most, d.Count);
    }
    barDaily->append(values);

    for (const QString& label : axDays->categoriesLabels()) axDays->remove(label);
    // Labels show the year only when the range crosses a Jalali year.
    const bool years =
        report::Jalali().partsFromDate(from).year != report::Jalali().partsFromDate(to).year;
    const QString format = years ? QStringLiteral("yy/MM/dd") : QStringLiteral("MM/dd");
    // Gives about 12 labels at most. The step is days / 12 rounded up: 31 days give step 3 and
    // labels at 0, 3, … 30, which is 11 labels.
    const int step = std::max(1, (days + 11) / 12);
    for (int i = 0; i < days; i += step)
        axDays->append(locale.toString(from.addDays(i), format, report::Jalali()), i);
    // Half a unit on each side keeps the first and last bars inside the plot.
    axDays->setRange(-0.5, days - 0.5);
    // The count axis reaches at least 4, so a small or empty report still has a usable scale;
    // applyNiceNumbers then rounds the ends.
    axCounts->setRange(0, static_cast<qreal>(std::max<std::int64_t>(most, 4)));
    axCounts->applyNiceNumbers();

    tblStates->setRowCount(static_cast<int>(summary_.States.size()));
    int row = 0;
    for (const report::TStateCount& s : summary_.States) {
        auto* text = new QTableWidgetItem(report::DeliveryText(s.Null, s.Code));
        auto* count = new QTableWidgetItem(locale.toString(static_cast<qlonglong>(s.Count)));
        count->setTextAlignment(Qt::AlignCenter);
        tblStates->setItem(row, 0, text);
        tblStates->setItem(row, 1, count);
        ++row;
    }
    lblTotal->setText(
        Q(tooltexts::kReportTotal).arg(locale.toString(static_cast<qlonglong>(summary_.Total))));

    lblReportState->setStyleSheet(QString());
    // Undated rows pass the other filters, but no date range can include them, so their count is
    // shown here.
    if (summary_.Undated > 0)
        lblReportState->setText(
            Q(tooltexts::kReportUndated)
                .arg(locale.toString(static_cast<qlonglong>(summary_.Undated))));
    else
        lblReportState->clear();
}

void TfrmReport::ShowPage(std::vector<report::TRow> rows, std::int64_t firstRow) {
    // firstRow_ is 0 for an empty page; otherwise it is at least 1, even when a Before page works
    // out a lower start.
    firstRow_ = rows.empty() ? 0 : std::max<std::int64_t>(1, firstRow);
    mdlMessages->SetRows(std::move(rows));
    tblMessages->scrollToTop();
    UpdatePaging();
}

void TfrmReport::UpdatePaging() {
    const auto shown = static_cast<std::int64_t>(mdlMessages->Rows().size());
    // last is the report position of the page's last row. For example, firstRow_ 101 with 100 rows
    // gives 200, and Next stays enabled while Total is above 200.
    const std::int64_t last = firstRow_ + shown - 1;
    const bool any = shown_ && shown > 0;
    btnFirst->setEnabled(any && firstRow_ > 1);
    btnPrev->setEnabled(any && firstRow_ > 1);
    btnNext->setEnabled(any && last < summary_.Total);
    btnLast->setEnabled(any && last < summary_.Total);
    btnExport->setEnabled(true);
    QLocale locale;
    if (!shown_)
        lblPage->clear();
    else if (!any)
        lblPage->setText(Q(tooltexts::kReportEmpty));
    else
        lblPage->setText(Q(tooltexts::kReportPage)
                             .arg(locale.toString(static_cast<qlonglong>(firstRow_)),
                                  locale.toString(static_cast<qlonglong>(last)),
                                  locale.toString(static_cast<qlonglong>(summary_.Total))));
}

// For After the key is the ID of the shown page's last row, and for Before the ID of its first
// row; First and Last need no key. The filter and the total are copied so that both lambdas work
// with the report as it was when the page was asked for.
void TfrmReport::LoadPage(report::TPageFrom from, std::int64_t firstRow) {
    if (!shown_) return;
    const auto& rows = mdlMessages->Rows();
    std::string key;
    if (from == report::TPageFrom::After && !rows.empty()) key = rows.back().Id;
    if (from == report::TPageFrom::Before && !rows.empty()) key = rows.front().Id;
    const report::TFilter filter = filter_;
    const int pageSize = PageSize;
    const std::int64_t total = summary_.Total;
    Run<std::vector<report::TRow>>(
        [filter, from, key, pageSize](db::Connection& c) {
            return report::Page(c, filter, from, key, pageSize);
        },
        [this, from, firstRow, total](std::vector<report::TRow>& rows) {
            if (rows.empty()) return;  // nothing that way (rows went away meanwhile)
            const auto n = static_cast<std::int64_t>(rows.size());
            std::int64_t first = firstRow;
            // A Before page ends just before the old first row: firstRow 201 with 100 rows gives
            // 101.
            if (from == report::TPageFrom::Before) first = firstRow - n;
            // The Last page ends at Total: Total 250 with 50 rows gives 201.
            if (from == report::TPageFrom::Last) first = total - n + 1;
            ShowPage(std::move(rows), first);
        },
        &pageGeneration_);
}

void TfrmReport::btnFirstClick() { LoadPage(report::TPageFrom::First, 1); }

void TfrmReport::btnPrevClick() { LoadPage(report::TPageFrom::Before, firstRow_); }

// Next starts right after the shown page.
void TfrmReport::btnNextClick() {
    LoadPage(report::TPageFrom::After,
             firstRow_ + static_cast<std::int64_t>(mdlMessages->Rows().size()));
}

// Last passes no start; done works it out from the total.
void TfrmReport::btnLastClick() { LoadPage(report::TPageFrom::Last, 0); }

void TfrmReport::btnExportClick() {
    report::TFilter filter;
    QString error;
    if (!ReadFilter(dtFrom, dtTo, edNumber, cmbDelivery, filter, error)) {
        ShowError(error);
        return;
    }
    // The file name holds the Jalali dates, and the C locale writes them in ASCII digits whatever
    // the user's locale is.
    const QLocale c = QLocale::c();
    const QString name =
        QStringLiteral("Sent_Item_%1_%2.csv")
            .arg(c.toString(dtFrom->date(), QStringLiteral("yyyyMMdd"), report::Jalali()),
                 c.toString(dtTo->date(), QStringLiteral("yyyyMMdd"), report::Jalali()));
    TSaveFileRequest request;
    request.Caption = Q(tooltexts::kReportSaveCaption);
    // The suggested file is in the home folder, and SaveFileBox returns nothing when the user
    // cancels.
    request.FileName = QDir::home().filePath(name);
    request.Filter = Q(tooltexts::kReportSaveFilter);
    std::optional<QString> path = SaveFileBox(this, request);
    if (!path) return;
    Export(*path);
}

// The filter is read again from the controls, so the export follows what they say now, not the
// last shown report.
void TfrmReport::Export(const QString& path) {
    report::TFilter filter;
    QString error;
    if (!ReadFilter(dtFrom, dtTo, edNumber, cmbDelivery, filter, error)) {
        ShowError(error);
        return;
    }
    lblReportState->setStyleSheet(QString());
    lblReportState->setText(Q(tooltexts::kReportSaving));
    // Export stays disabled until this job's answer, or an error shown through ShowError, enables
    // it again.
    btnExport->setEnabled(false);
    Run<TExportOutcome>(
        [filter, path](db::Connection& c) {
            TExportOutcome outcome;
            try {
                outcome.Rows = report::ExportCsv(c, filter, path);
            } catch (const db::EDatabaseError&) {
                throw;
            } catch (const std::exception& e) {
                outcome.Error = QString::fromUtf8(e.what());
            }
            return outcome;
        },
        [this, path](TExportOutcome& outcome) {
            btnExport->setEnabled(true);
            // A file failure is shown both in the state line and in a message box.
            if (!outcome.Error.isEmpty()) {
                const QString text = Q(tooltexts::kReportSaveFailed).arg(path, outcome.Error);
                ShowError(text);
                TMessageBoxRequest box;
                box.Text = text;
                box.Type = TMsgDlgType::mtError;
                MessageBox(this, box);
                return;
            }
            lblReportState->setStyleSheet(QString());
            lblReportState->setText(
                Q(tooltexts::kReportSaved)
                    .arg(QLocale().toString(static_cast<qlonglong>(outcome.Rows)), path));
        },
        &exportGeneration_);
}

}  // namespace kavar::panel
