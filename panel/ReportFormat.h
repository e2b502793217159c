// How the report of sent messages shows its values: stored dates as Solar Hijri dates,
// delivery states by their texts, a page of rows as a table model, and the filtered rows
// written to a CSV file.
#pragma once

#include <QAbstractTableModel>
#include <QDate>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/ReportQueries.h"
#include "platform/db/db.h"

namespace kavar::panel::report {

// The calendar the report's dates are picked and shown in.
QCalendar Jalali();

// A Gregorian date as the day number of the statements (yyyymmdd) and back.
int DayNumber(const QDate& date);
QDate DateOfDay(int day);

// "yyyy/MM/dd" in the Solar Hijri calendar, digits of the locale.
QString JalaliDate(const QDate& date, const QLocale& locale = QLocale());
// A stored Send_Date or Delivery_Date as "yyyy/MM/dd HH:mm" in the Solar Hijri calendar;
// a text that is no date the report can read is shown as it is.
QString JalaliDateTime(const std::string& stored, const QLocale& locale = QLocale());

// The delivery state's text: the system's text of the code, "no report" for NULL, or
// the stored value named as unknown.
QString DeliveryText(bool null, const std::string& code);

// Every row that passes the filter, written to path as UTF-8 CSV with a byte-order mark
// (spreadsheet programs then read Persian text as it is), CR LF line ends, a header row.
// The file appears whole or not at all: rows go to a temporary file beside it, renamed at
// the end. Returns the number of rows; a database error raises EDatabaseError, a file
// that cannot be written std::runtime_error with the system's reason.
std::int64_t ExportCsv(db::Connection& connection, const TFilter& filter, const QString& path,
                       const std::function<void(std::int64_t)>& progress = {});

// One CSV field: quoted when it holds a separator, a quote or a line break; a text that
// a spreadsheet would run as a formula gets a leading apostrophe.
QString CsvField(const QString& value);

}  // namespace kavar::panel::report

namespace kavar::panel {

// One page of the messages.
class TReportRowsModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    using QAbstractTableModel::QAbstractTableModel;
    enum Column { Id, Customer, Number, Message, SendDate, Tries, Delivery, DeliveryDate, Count };

    void SetRows(std::vector<report::TRow> rows);
    const std::vector<report::TRow>& Rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<report::TRow> rows_;
};

}  // namespace kavar::panel
