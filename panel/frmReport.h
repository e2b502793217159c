// The tools menu's report of sent messages over Sent_Item of the configured database: a
// Solar Hijri date range, a recipient and a delivery-state filter, the count per day as a
// chart, the count per delivery state, the messages a page at a time, and the filtered rows
// saved as CSV. Statements run on a thread of the window's own with its own connection, so
// a slow or unreachable database never holds up the panel; its error shows in the window.
#pragma once

#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QThread>
#include <QtCharts/QBarSet>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <functional>
#include <memory>
#include <vector>

#include "panel/ReportFormat.h"
#include "panel/ReportQueries.h"
#include "shared/uSmsUtils.h"

namespace kavar::panel {

class TfrmReport : public QWidget {
    Q_OBJECT
  public:
    explicit TfrmReport(QWidget* parent = nullptr);
    ~TfrmReport() override;

    // The database to report on; a change takes effect with the next statement.
    void SetSetting(const TAppSetting& setting);

    // ---- handlers
    void btnShowClick();
    void btnExportClick();
    void btnFirstClick();
    void btnPrevClick();
    void btnNextClick();
    void btnLastClick();
    // Saves the rows of the last shown filter to a file (the export button asks where).
    void Export(const QString& path);

    // True while a statement runs for the window.
    bool Busy() const { return pending_ > 0; }
    const report::TFilter& Filter() const { return filter_; }
    const report::TSummary& Summary() const { return summary_; }
    // Position of the page's first row among all the filtered rows, from 1.
    std::int64_t FirstRowNumber() const { return firstRow_; }
    int PageSize = 500;

    QLabel* lblFrom = nullptr;
    QDateEdit* dtFrom = nullptr;
    QLabel* lblTo = nullptr;
    QDateEdit* dtTo = nullptr;
    QLabel* lblNumber = nullptr;
    QLineEdit* edNumber = nullptr;
    QLabel* lblDelivery = nullptr;
    QComboBox* cmbDelivery = nullptr;
    QPushButton* btnShow = nullptr;
    QPushButton* btnExport = nullptr;
    QLabel* lblReportState = nullptr;
    QTableWidget* tblStates = nullptr;
    QChartView* chartDaily = nullptr;
    QBarSet* barDaily = nullptr;
    QCategoryAxis* axDays = nullptr;
    QValueAxis* axCounts = nullptr;
    QLabel* lblTotal = nullptr;
    QTableView* tblMessages = nullptr;
    TReportRowsModel* mdlMessages = nullptr;
    QPushButton* btnFirst = nullptr;
    QPushButton* btnPrev = nullptr;
    QLabel* lblPage = nullptr;
    QPushButton* btnNext = nullptr;
    QPushButton* btnLast = nullptr;

  signals:
    // A statement of the window ended (shown, failed or stale).
    void Finished();

  private:
    class Worker;
    // Runs job on the report's thread with its connection; then shows its outcome with
    // done on the window's thread, unless a newer request of the same kind came since.
    // An error shows in the state line.
    template <class Result>
    void Run(std::function<Result(db::Connection&)> job, std::function<void(Result&)> done,
             int* generation);
    void ShowError(const QString& text);
    void ShowSummary();
    void ShowPage(std::vector<report::TRow> rows, std::int64_t firstRow);
    void LoadPage(report::TPageFrom from, std::int64_t firstRow);
    void UpdatePaging();

    QThread thread_;
    Worker* worker_ = nullptr;
    report::TFilter filter_;
    bool shown_ = false;  // filter_ and summary_ hold a shown report
    report::TSummary summary_;
    std::int64_t firstRow_ = 0;
    int pending_ = 0;
    int summaryGeneration_ = 0;
    int pageGeneration_ = 0;
    int exportGeneration_ = 0;
};

}  // namespace kavar::panel
