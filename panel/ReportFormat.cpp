/*
 * Formats the sent-message report for display and export. Stored date texts go through
 * ParseServerDate into Solar Hijri text, delivery codes become status texts, and CSV fields are
 * escaped. ExportCsv walks the filtered rows one Page at a time, keyed on the last ID of each
 * page, and writes them as CSV lines into a QSaveFile committed only at the end. TReportRowsModel
 * holds one page of rows and maps each column to the same formatting functions.
 */
#include "panel/ReportFormat.h"

#include <QCalendar>
#include <QFileInfo>
#include <QSaveFile>
#include <stdexcept>

#include "panel/ToolTexts.h"
#include "shared/uSmsUtils.h"

namespace kavar::panel::report {

namespace {

// Reads up to the first NUL; the std::string overload below passes the size, so a stored text is
// taken whole.
QString Q(const char* text) { return QString::fromUtf8(text); }
// Stored texts may hold anything; invalid UTF-8 becomes U+FFFD instead of reaching a file.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Rows fetched per Page query during export; a page shorter than this ends the loop.
constexpr int kExportBatch = 5000;

// Surrounding whitespace is trimmed first: " 12 " gives 12, while "12a" or a value beyond int's
// range gives false.
bool WholeNumber(const std::string& text, int& value) {
    bool ok = false;
    value = QString::fromStdString(text).trimmed().toInt(&ok);
    return ok && !text.empty();
}

}  // namespace

QCalendar Jalali() { return QCalendar(QCalendar::System::Jalali); }

// year * 10000 + month * 100 + day, so the number order of day numbers is the order of dates.
// DateOfDay splits it back, and impossible parts give an invalid QDate.
int DayNumber(const QDate& date) { return date.year() * 10000 + date.month() * 100 + date.day(); }

QDate DateOfDay(int day) { return QDate(day / 10000, day / 100 % 100, day % 100); }

QString JalaliDate(const QDate& date, const QLocale& locale) {
    return locale.toString(date, QStringLiteral("yyyy/MM/dd"), Jalali());
}

// Hours come as 0 to 23 from ParseServerDate. A parsed date or time that QDate or QTime rejects,
// such as month 13, shows the stored text unchanged.
QString JalaliDateTime(const std::string& stored, const QLocale& locale) {
    TDateParts p;
    if (!ParseServerDate(stored, p)) return Q(stored);
    const QDate date(p.Year, p.Month, p.Day);
    const QTime time(p.Hour, p.Minute);
    if (!date.isValid() || !time.isValid()) return Q(stored);
    return JalaliDate(date, locale) + QLatin1Char(' ') +
           locale.toString(time, QStringLiteral("HH:mm"));
}

// The status text is used only for a whole number whose text is non-empty. Anything else,
// including a non-numeric value, is shown through the other-state text with the raw code inserted
// by arg.
QString DeliveryText(bool null, const std::string& code) {
    if (null) return Q(tooltexts::kReportNoState);
    int value = 0;
    if (WholeNumber(code, value)) {
        std::string text = TSMSUtil::GetDeliveryStateText(value);
        if (!text.empty()) return Q(text);
    }
    return Q(tooltexts::kReportOtherState).arg(Q(code));
}

// Example: "-5" and "+98912" parse as numbers and stay unchanged, while "-x" becomes "'-x" and
// "=SUM(A1)" becomes "'=SUM(A1)". The apostrophe is added before the quoting test, so a quoted
// field keeps it inside. a"b becomes "a""b".
QString CsvField(const QString& value) {
    QString v = value;
    // "=", "+", "-" or "@" first makes a spreadsheet run the cell as a formula; a plain
    // number such as "+98912..." or "-5" stays a number.
    if (!v.isEmpty()) {
        const QChar c = v[0];
        bool number = false;
        v.toDouble(&number);
        if (c == QLatin1Char('=') || c == QLatin1Char('@') ||
            ((c == QLatin1Char('+') || c == QLatin1Char('-')) && !number))
            v.prepend(QLatin1Char('\''));
    }
    if (v.contains(QLatin1Char(',')) || v.contains(QLatin1Char('"')) ||
        v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char('\r'))) {
        v.replace(QLatin1String("\""), QLatin1String("\"\""));
        v = QLatin1Char('"') + v + QLatin1Char('"');
    }
    return v;
}

std::int64_t ExportCsv(db::Connection& connection, const TFilter& filter, const QString& path,
                       const std::function<void(std::int64_t)>& progress) {
    // QSaveFile writes to a temporary file, and commit renames it. An exception thrown before
    // commit leaves no file at path, because the temporary is discarded.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    // Dates in the file are written with ASCII digits, which every spreadsheet reads.
    const QLocale c = QLocale::c();
    auto line = [&](const QStringList& fields) {
        QStringList out;
        for (const QString& f : fields) out << CsvField(f);
        const QByteArray bytes = (out.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8();
        if (file.write(bytes) != bytes.size())
            throw std::runtime_error(file.errorString().toStdString());
    };
    // The byte-order mark goes first, before the header row.
    file.write("\xEF\xBB\xBF");
    // Ten columns, in the order of the row fields below. The untranslated "Send_Date" column
    // carries the stored text beside its converted date.
    line({Q(tooltexts::kColId), Q(tooltexts::kColCustomer), Q(tooltexts::kColNumber),
          Q(tooltexts::kColMessage), Q(tooltexts::kColSendDate), QStringLiteral("Send_Date"),
          Q(tooltexts::kColTries), Q(tooltexts::kColDeliveryCode), Q(tooltexts::kColDelivery),
          Q(tooltexts::kColDeliveryDate)});
    std::int64_t rows = 0;
    // Keyset paging: the first page, then each next page after the previous page's last ID. When
    // the row count is an exact multiple of the batch, one extra, empty query ends the loop.
    TPageFrom from = TPageFrom::First;
    std::string key;
    for (;;) {
        std::vector<TRow> page = Page(connection, filter, from, key, kExportBatch);
        for (const TRow& r : page) {
            line({Q(r.Id), Q(r.CustomerId), Q(r.Number), Q(r.Message),
                  JalaliDateTime(r.SendDate, c), Q(r.SendDate), Q(r.Tries), Q(r.DeliveryStatus),
                  DeliveryText(r.DeliveryNull, r.DeliveryStatus),
                  JalaliDateTime(r.DeliveryDate, c)});
        }
        rows += static_cast<std::int64_t>(page.size());
        // progress receives the running total after each page, not per row.
        if (progress) progress(rows);
        if (page.size() < static_cast<std::size_t>(kExportBatch)) break;
        from = TPageFrom::After;
        key = page.back().Id;
    }
    // A failed rename throws too, so a returned count means the file is in place.
    if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
    return rows;
}

}  // namespace kavar::panel::report

namespace kavar::panel {

namespace {

// A second pair in kavar::panel's own unnamed namespace, so the unqualified Q calls of the model
// resolve here.
QString Q(const char* text) { return QString::fromUtf8(text); }
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void TReportRowsModel::SetRows(std::vector<report::TRow> rows) {
    // The reset brackets the swap so attached views drop every index into the old rows.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int TReportRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TReportRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count;
}

QVariant TReportRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const report::TRow& r = rows_[static_cast<std::size_t>(index.row())];
    // Display and tooltip share texts, except the message, which keeps its breaks only in the
    // tooltip. Dates use the default locale's digits, unlike the export.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
            case Id:
                return Q(r.Id);
            case Customer:
                return Q(r.CustomerId);
            case Number:
                return Q(r.Number);
            case Message: {
                QString text = Q(r.Message);
                // One line in the table; the tooltip keeps the breaks.
                if (role == Qt::DisplayRole)
                    text.replace(QLatin1Char('\r'), QString())
                        .replace(QLatin1Char('\n'), QLatin1Char(' '));
                return text;
            }
            case SendDate:
                return report::JalaliDateTime(r.SendDate);
            case Tries:
                return Q(r.Tries);
            case Delivery:
                return report::DeliveryText(r.DeliveryNull, r.DeliveryStatus);
            case DeliveryDate:
                return report::JalaliDateTime(r.DeliveryDate);
            default:
                return {};
        }
    }
    if (role == Qt::TextAlignmentRole &&
        (index.column() == Id || index.column() == Number || index.column() == Tries))
        return int(Qt::AlignCenter);
    return {};
}

QVariant TReportRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    // Indexed by Column, so the order must match the enum. The table has no delivery-code column,
    // unlike the export.
    static const char* const captions[Count] = {
        tooltexts::kColId,       tooltexts::kColCustomer,    tooltexts::kColNumber,
        tooltexts::kColMessage,  tooltexts::kColSendDate,    tooltexts::kColTries,
        tooltexts::kColDelivery, tooltexts::kColDeliveryDate};
    return section >= 0 && section < Count ? Q(captions[section]) : QVariant();
}

}  // namespace kavar::panel
