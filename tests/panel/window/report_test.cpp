// The tools menu's report of sent messages: the real window offscreen, driven by object
// name, over a real database of each backend seeded with known rows.
#include <QSignalSpy>
#include <QtCharts/QBarSet>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ToolWindowFixture.h"
#include "panel/ReportFormat.h"
#include "panel/ReportQueries.h"
#include "panel/ToolTexts.h"
#include "panel/frmReport.h"

using namespace kavar;
using namespace kavar::test;
using kavar::panel::TfrmReport;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
namespace report = kavar::panel::report;
namespace tooltexts = kavar::panel::tooltexts;

namespace {

// One application for the test program, on the offscreen platform unless QT_QPA_PLATFORM is
// already set.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtOnlyEnvironment);

// id and state go into the statement as written (a number, NULL or a quoted text); the
// texts are quoted, "NULL" standing for NULL.
struct Seed {
    std::string id, mobile, message, sendDate, state;
};

// The window's statements run on each backend; the cases that need what only the embedded
// database stores (a text in an integer column) run on it alone.
class Report : public ToolWindow, public ::testing::WithParamInterface<Backend> {
  protected:
    // The base SetUp runs first, to set KAVAR_SCM_ROOT and the message box handler. The database
    // of this run's backend is then created in the temporary folder, and the settings are saved so
    // that they point at it.
    void SetUp() override {
        ToolWindow::SetUp();
        database = std::make_unique<TestDatabase>(Kind(), dir.Path());
        database->Create();
        TAppSetting s;
        database->ApplyTo(s);
        s.TimerDelay = 60;
        TSMSUtil::SaveSetting(program, s);
    }
    // The base TearDown destroys the window before the database is reset, so the window never
    // outlives its database.
    void TearDown() override {
        ToolWindow::TearDown();
        database.reset();
    }
    // Virtual so that ReportSQLite can fix the backend: its TEST_F cases have no parameter for
    // GetParam to read.
    virtual Backend Kind() const { return GetParam(); }
    db::Connection& Db() { return database->View(); }
    void Insert(const std::vector<Seed>& rows) {
        // Texts are quoted; "NULL" stays as written and becomes an SQL NULL.
        auto v = [](const std::string& s) { return s == "NULL" ? s : outbox::QuotedStr(s); };
        const bool sqlite = Kind() == Backend::SQLite;
        // The connection is fetched once, so that BEGIN, the inserts and COMMIT all run on the
        // same connection.
        db::Connection& c = Db();  // an SQLite view is opened afresh on every call
        if (sqlite) c.Execute("BEGIN");
        for (const Seed& r : rows)
            c.Execute(
                "INSERT INTO Sent_Item (ID, Mobile_Number, Message, Send_Date, Delivery_Status, "
                "SmsID) VALUES (" +
                r.id + ", " + v(r.mobile) + ", " + v(r.message) + ", " + v(r.sendDate) + ", " +
                r.state + ", " + r.id + ")");
        if (sqlite) c.Execute("COMMIT");
    }
    TfrmReport* Open() { return OpenTool<TfrmReport>("pmReport", "frmReport"); }
    // Builds a QDate from a Solar Hijri year, month and day through report::Jalali. For example,
    // (1403, 1, 1) is 2024-03-20.
    static QDate Jalali(int y, int m, int d) { return report::Jalali().dateFromParts(y, m, d); }
    // Clicks a button of the report and waits for its statement to end.
    static void Click(TfrmReport* r, const char* name) {
        // The spy exists before the click, so a Finished emitted during click() is counted;
        // otherwise the helper waits up to 30 s for it. As ASSERT is used in a void helper, a
        // failure returns from the helper only, not from the test.
        QSignalSpy finished(r, &TfrmReport::Finished);
        QAbstractButton* button = Find<QAbstractButton>(r, name);
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        ASSERT_TRUE(finished.count() > 0 || finished.wait(30000)) << name;
        QTRY_VERIFY_WITH_TIMEOUT(!r->Busy(), 30000);
    }
    // Maps each state's text (column 0) to its count (column 1) in the breakdown table.
    static std::map<std::string, std::int64_t> States(TfrmReport* r) {
        std::map<std::string, std::int64_t> out;
        for (int i = 0; i < r->tblStates->rowCount(); ++i)
            out[S(r->tblStates->item(i, 0)->text())] =
                r->tblStates->item(i, 1)->text().toLongLong();
        return out;
    }
    static Lines Ids(TfrmReport* r) {
        Lines out;
        for (const auto& row : r->mdlMessages->Rows()) out.push_back(row.Id);
        return out;
    }
    static std::string Cell(TfrmReport* r, int row, int column) {
        return S(r->mdlMessages->index(row, column).data().toString());
    }

    std::unique_ptr<TestDatabase> database;
};

class ReportSQLite : public Report {
  protected:
    Backend Kind() const override { return Backend::SQLite; }
};

// Each TEST_P runs twice, once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, Report, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         BackendParamName());

std::string Delivered() { return TSMSUtil::GetDeliveryStateText(1); }
std::string NotDelivered() { return TSMSUtil::GetDeliveryStateText(2); }

TEST_P(Report, CountsMatchSeededRowsAcrossSolarHijriMonthBoundaries) {
    // 1402/12/29 is 2024-03-19, the last day of that year; 1403/01/01 is 2024-03-20;
    // 1403/01/31 is 2024-04-19 and 1403/02/01 is 2024-04-20.
    Insert({
        {"1", "09121110001", "a", "Mar 18 2024 11:59PM", "1"},  // 1402/12/28: before the range
        {"2", "09121110002", "b", "Mar 19 2024 12:00AM", "1"},
        {"3", "09121110003", "c", "Mar 19 2024 11:59PM", "2"},
        {"4", "09351110004", "d", "Mar 20 2024 12:01AM", "1"},
        {"5", "09351110005", "e", "2024-03-20 10:00:00", "NULL"},
        {"6", "09121110006", "f", "Apr 19 2024  9:05AM", "1"},
        {"7", "09121110007", "g", "Apr 20 2024  9:05PM", "2"},
        {"8", "09121110008", "h", "Apr 21 2024  1:00AM", "1"},  // 1403/02/02: after the range
    });
    TfrmReport* r = Open();
    ASSERT_NE(r, nullptr);
    // Range 1402/12/29 to 1403/02/01: rows 2 to 7 fall inside it. Row 1 falls on 1402/12/28 and
    // row 8 on 1403/02/02.
    r->dtFrom->setDate(Jalali(1402, 12, 29));
    r->dtTo->setDate(Jalali(1403, 2, 1));
    EXPECT_EQ(S(r->dtFrom->text()), "1402/12/29");
    Click(r, "btnShow");

    // One bar a day: 1402/12/29, the 31 days of Farvardin, 1403/02/01.
    ASSERT_EQ(r->barDaily->count(), 33);
    std::vector<double> expected(33, 0.0);
    // Bar 0 holds rows 2 and 3, and bar 1 holds rows 4 and 5. Bar 31 is 1403/01/31 with row 6, and
    // bar 32 is 1403/02/01 with row 7.
    expected[0] = 2;   // 1402/12/29
    expected[1] = 2;   // 1403/01/01
    expected[31] = 1;  // 1403/01/31
    expected[32] = 1;  // 1403/02/01
    for (int i = 0; i < 33; ++i) EXPECT_EQ(r->barDaily->at(i), expected[i]) << i;
    EXPECT_EQ(S(r->axDays->categoriesLabels().front()), "02/12/29");
    EXPECT_EQ(r->Summary().Total, 6);
    EXPECT_EQ(S(r->lblTotal->text()), "جمع: 6 پیامک");
    // Rows 2, 4 and 6 are delivered, rows 3 and 7 are not delivered, and row 5 has a NULL state.
    EXPECT_EQ(States(r),
              (std::map<std::string, std::int64_t>{
                  {Delivered(), 3}, {NotDelivered(), 2}, {tooltexts::kReportNoState, 1}}));
    EXPECT_EQ(Ids(r), (Lines{"2", "3", "4", "5", "6", "7"}));
    // "12:00AM" is midnight, so row 2 shows 00:00; row 7's "9:05PM" shows 21:05.
    EXPECT_EQ(Cell(r, 0, panel::TReportRowsModel::SendDate), "1402/12/29 00:00");
    EXPECT_EQ(Cell(r, 3, panel::TReportRowsModel::SendDate), "1403/01/01 10:00");
    EXPECT_EQ(Cell(r, 5, panel::TReportRowsModel::SendDate), "1403/02/01 21:05");
    EXPECT_EQ(Cell(r, 5, panel::TReportRowsModel::Delivery), NotDelivered());

    // The recipient filter, typed in Persian digits, and the state filter: the chart and
    // the table follow both, the breakdown by state only the number.
    r->edNumber->setText(QString::fromUtf8("۰۹۱۲"));
    r->cmbDelivery->setCurrentIndex(r->cmbDelivery->findData(1));
    EXPECT_EQ(S(r->cmbDelivery->currentText()), Delivered());
    Click(r, "btnShow");
    EXPECT_EQ(Ids(r), (Lines{"2", "6"}));
    EXPECT_EQ(r->barDaily->at(0), 1);
    EXPECT_EQ(r->barDaily->at(31), 1);
    EXPECT_EQ(r->Summary().Total, 2);
    EXPECT_EQ(States(r),
              (std::map<std::string, std::int64_t>{{Delivered(), 2}, {NotDelivered(), 2}}));

    r->edNumber->clear();
    // Index 1 selects rows without a delivery state; only row 5 has none.
    r->cmbDelivery->setCurrentIndex(1);  // no delivery report yet
    Click(r, "btnShow");
    EXPECT_EQ(Ids(r), (Lines{"5"}));
}

// IDs are three times the row number (3, 6, … 3702), so a page found by position and not by key
// would fail the ID checks. Pages hold 500 rows; the last one holds 1234 - 1000 = 234.
TEST_P(Report, PagesThroughTheRowsByKey) {
    std::vector<Seed> rows;
    for (int i = 1; i <= 1234; ++i)
        rows.push_back({std::to_string(i * 3), "0912", "m", "Mar 20 2024 10:00AM", "1"});
    Insert(rows);
    TfrmReport* r = Open();
    ASSERT_NE(r, nullptr);
    r->dtFrom->setDate(Jalali(1403, 1, 1));
    r->dtTo->setDate(Jalali(1403, 1, 1));
    Click(r, "btnShow");

    struct Step {
        const char* button;
        std::int64_t first, last;
    };
    const Step steps[] = {
        {"btnShow", 1, 500},    {"btnNext", 501, 1000}, {"btnNext", 1001, 1234},
        {"btnPrev", 501, 1000}, {"btnLast", 735, 1234}, {"btnPrev", 235, 734},
        {"btnFirst", 1, 500},
    };
    for (const Step& s : steps) {
        if (std::string(s.button) != "btnShow") Click(r, s.button);
        EXPECT_EQ(r->FirstRowNumber(), s.first) << s.button;
        const auto& page = r->mdlMessages->Rows();
        ASSERT_EQ(static_cast<std::int64_t>(page.size()), s.last - s.first + 1) << s.button;
        EXPECT_EQ(page.front().Id, std::to_string(s.first * 3)) << s.button;
        EXPECT_EQ(page.back().Id, std::to_string(s.last * 3)) << s.button;
        // Next is enabled only while rows remain after the page, and Prev only while the page does
        // not start at row 1.
        EXPECT_EQ(r->btnNext->isEnabled(), s.last < 1234) << s.button;
        EXPECT_EQ(r->btnPrev->isEnabled(), s.first > 1) << s.button;
    }
    // After btnFirst the label shows rows 1 to 500 of 1234, the total formatted in the current
    // locale.
    EXPECT_EQ(S(r->lblPage->text()),
              S(QString::fromUtf8(tooltexts::kReportPage)
                    .arg(QStringLiteral("1"), QStringLiteral("500"), QLocale().toString(1234))));
}

// Row 1 has a NULL date, row 2 an unreadable one, and row 4 an unpadded one: these 3 are undated.
// Rows 3, 5 and k7 fall between 2024-11-30 and 2024-12-03 and are counted.
TEST_F(ReportSQLite, OddValuesAreShownAndCountedWithoutHarm) {
    Insert({
        {"1", "NULL", "NULL", "NULL", "NULL"},
        {"2", "0912", "x", "not a date", "42"},
        {"3", "0912", "x", "Dec  1 2024  9:05AM", "'abc'"},
        {"4", "0912", "x", "Dec 1 2024 9:05AM", "1"},  // not the server's padded form
        {"'k7'", "0912", "x", "Dec  2 2024 10:00PM", "7"},
    });
    // Written directly, because Insert quotes every message as text. X'E0FF41' is an SQLite blob
    // literal, so Message holds these raw bytes.
    Db().Execute(
        "INSERT INTO Sent_Item (ID, Message, Send_Date) VALUES (5, X'E0FF41', 'Dec  1 2024  "
        "9:06AM')");
    TfrmReport* r = Open();
    ASSERT_NE(r, nullptr);
    r->dtFrom->setDate(QDate(2024, 11, 30));
    r->dtTo->setDate(QDate(2024, 12, 3));
    Click(r, "btnShow");
    EXPECT_EQ(r->Summary().Total, 3);
    EXPECT_EQ(r->Summary().Undated, 3);
    EXPECT_TRUE(r->lblReportState->text().contains(QStringLiteral("3 ")));
    EXPECT_EQ(States(r),
              (std::map<std::string, std::int64_t>{{"کد ناشناخته abc", 1},
                                                   {tooltexts::kReportNoState, 1},
                                                   {TSMSUtil::GetDeliveryStateText(7), 1}}));
    // Integer IDs first, then the text one; the bytes that are no UTF-8 shown replaced.
    EXPECT_EQ(Ids(r), (Lines{"3", "5", "k7"}));
    // The two bytes that are not valid UTF-8 each become U+FFFD; 0x41 stays "A".
    EXPECT_EQ(Cell(r, 1, panel::TReportRowsModel::Message),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "A");
    EXPECT_EQ(Cell(r, 1, panel::TReportRowsModel::Delivery), tooltexts::kReportNoState);
    // The last page, read backwards from the text ID, holds the same rows.
    r->btnLastClick();
    QTRY_VERIFY_WITH_TIMEOUT(!r->Busy(), 30000);
    EXPECT_EQ(Ids(r), (Lines{"3", "5", "k7"}));
}

// Both filters are refused before any statement runs: the window is not busy right after the
// click, and the message is already set.
TEST_F(ReportSQLite, BadFiltersAreRefusedWithAClearMessage) {
    TfrmReport* r = Open();
    ASSERT_NE(r, nullptr);
    struct Case {
        QDate from, to;
        const char* number;
        const char* message;
    };
    const Case cases[] = {
        {Jalali(1403, 2, 1), Jalali(1403, 1, 31), "", tooltexts::kReportEndBeforeStart},
        {Jalali(1403, 1, 1), Jalali(1403, 1, 31), "0912%'--", tooltexts::kReportBadNumber},
    };
    for (const Case& c : cases) {
        r->dtFrom->setDate(c.from);
        r->dtTo->setDate(c.to);
        r->edNumber->setText(QString::fromUtf8(c.number));
        r->btnShow->click();
        EXPECT_FALSE(r->Busy());
        EXPECT_EQ(S(r->lblReportState->text()), c.message);
    }
}

TEST_F(ReportSQLite, UnreachableDatabaseShowsItsErrorAndThePanelStaysUsable) {
    // The settings name a database that was never created.
    WriteSettings("Missing");
    TfrmReport* r = Open();
    ASSERT_NE(r, nullptr);
    Click(r, "btnShow");
    const std::string state = S(r->lblReportState->text());
    // The state starts with kReportDbError and carries more text after it; no message box is
    // shown.
    EXPECT_EQ(state.rfind(tooltexts::kReportDbError, 0), 0u) << state;
    EXPECT_GT(state.size(), std::string(tooltexts::kReportDbError).size());
    EXPECT_TRUE(boxes.empty());

    // The panel goes on, and once the settings name a database that is there, so does
    // the report.
    w->edDBName->setText(QStringLiteral("Kavar_SMS"));
    // Saving the settings shows a single message box, which the handler answers with OK.
    // Triggering pmReport again brings back the same window that r points to.
    w->btnSaveSetting->click();
    ASSERT_EQ(boxes.size(), 1u);
    Insert({{"1", "0912", "a", "Mar 20 2024 10:00AM", "1"}});
    w->pmReport->trigger();
    r->dtFrom->setDate(Jalali(1403, 1, 1));
    r->dtTo->setDate(Jalali(1403, 1, 1));
    Click(r, "btnShow");
    EXPECT_EQ(r->Summary().Total, 1);
    EXPECT_EQ(S(r->lblReportState->text()), "");
}

TEST_P(Report, CsvHoldsTheFilteredRowsWithPersianTextIntact) {
    const std::string tricky = "سلام، \"مشتری\" گرامی\r\nسطر دوم";
    // Row 4 (2024-03-25) is outside the range and must not reach the file.
    Insert({
        {"1", "09121110001", "پیامک یکم", "Mar 20 2024 10:00AM", "1"},
        {"2", "09121110002", tricky, "Mar 20 2024 11:00AM", "NULL"},
        {"3", "09121110003", "=HYPERLINK(\"x\")", "Mar 21 2024 10:00AM", "2"},
        {"4", "09121110004", "out of range", "Mar 25 2024 10:00AM", "1"},
    });
    TfrmReport* r = Open();
    ASSERT_NE(r, nullptr);
    r->dtFrom->setDate(Jalali(1403, 1, 1));
    r->dtTo->setDate(Jalali(1403, 1, 2));
    const std::string out = dir.File("report.csv");
    // The suggested name carries the range as Solar Hijri dates. Returning a path answers the save
    // dialog without showing it.
    panel::SetSaveFileHandler([&](const panel::TSaveFileRequest& q) {
        EXPECT_TRUE(q.FileName.endsWith(QStringLiteral("Sent_Item_14030101_14030102.csv")));
        return std::optional<QString>(Q(out));
    });
    Click(r, "btnExport");
    panel::SetSaveFileHandler({});
    EXPECT_TRUE(boxes.empty());

    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file starts with the UTF-8 byte order mark.
    ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    // Columns that were not seeded (customer code, tries, delivery time) are empty, and a NULL
    // state leaves its code empty. A field with a comma, quote or line break is quoted, with its
    // inner quotes doubled. A text starting with "=" gets a leading apostrophe.
    std::string expected =
        "\xEF\xBB\xBF"
        "شناسه,کد مشتری,شماره گیرنده,متن پیامک,تاریخ ارسال,Send_Date,تعداد تلاش,"
        "کد وضعیت تحویل,وضعیت تحویل,زمان تحویل\r\n"
        "1,,09121110001,پیامک یکم,1403/01/01 10:00,Mar 20 2024 10:00AM,,1," +
        Delivered() +
        ",\r\n"
        "2,,09121110002,\"سلام، \"\"مشتری\"\" گرامی\r\nسطر دوم\",1403/01/01 11:00,Mar 20 2024 "
        "11:00AM,,," +
        std::string(tooltexts::kReportNoState) +
        ",\r\n"
        "3,,09121110003,\"'=HYPERLINK(\"\"x\"\")\",1403/01/02 10:00,Mar 21 2024 10:00AM,,2," +
        NotDelivered() + ",\r\n";
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(S(r->lblReportState->text()),
              S(QString::fromUtf8(tooltexts::kReportSaved).arg(QStringLiteral("3"), Q(out))));

    // A folder that cannot be written to: a clear message, and no file.
    const std::string blocked = dir.File("plain-file");
    std::ofstream(blocked) << "x";
    r->Export(Q(blocked + "/report.csv"));
    QTRY_VERIFY_WITH_TIMEOUT(!r->Busy(), 30000);
    ASSERT_EQ(boxes.size(), 1u);
    // Only the start of the message is compared, up to where the error detail begins; the second
    // argument of kReportSaveFailed is left empty.
    EXPECT_EQ(boxes[0].rfind(S(QString::fromUtf8(tooltexts::kReportSaveFailed)
                                   .arg(Q(blocked + "/report.csv"), QString())),
                             0),
              0u)
        << boxes[0];
    EXPECT_FALSE(fs::exists(blocked + "/report.csv"));
}

// The day a stored date falls on must be the same in SQL (counts, ranges) and in the
// window (the shown dates): both read the server's padded form and ISO dates only.
TEST_P(Report, SqlAndWindowReadTheSameDays) {
    // Dates that both readers accept are the padded server form and ISO with or without a time.
    // Unpadded, unknown or garbled months, empty text, compact digits and trailing characters all
    // yield 0.
    const std::pair<const char*, int> cases[] = {
        {"Dec  1 2024  9:05AM", 20241201},
        {"Jan 31 2025 12:00PM", 20250131},
        {"2024-03-20 10:00:00", 20240320},
        {"2024-03-20", 20240320},
        {"Dec 1 2024 9:05AM", 0},
        {"Foo  1 2024  9:05AM", 0},
        {"anF  1 2024  9:05AM", 0},
        {"", 0},
        {"20240320", 0},
        {"Dec  1 2024  9:05AMX", 0},
    };
    for (const auto& [text, day] : cases) {
        // The SQL expression runs on a one-row derived table, so it is tested without Sent_Item.
        auto rs =
            Db().Query("SELECT " + report::DayOfSendDate(Db().GetDialect()) +
                       " AS d FROM (SELECT " + outbox::QuotedStr(text) + " AS Send_Date) AS t");
        // A NULL day from SQL counts as 0, the same as a text the window cannot parse.
        const int sqlDay = rs.FieldAt(0).IsNull() ? 0 : rs.FieldAt(0).AsInteger();
        report::TDateParts p;
        const int shownDay =
            report::ParseServerDate(text, p) ? p.Year * 10000 + p.Month * 100 + p.Day : 0;
        EXPECT_EQ(sqlDay, day) << text;
        EXPECT_EQ(shownDay, day) << text;
    }
}

// Only the text of the T-SQL statements is checked; no server runs them.
TEST(ReportSql, TSqlStatementsReadTheTextDatesAndPageWithTop) {
    report::TFilter f;
    f.FromDay = 20240320;
    f.ToDay = 20240419;
    f.Number = "0912";
    f.Delivery = report::TFilter::State::Code;
    f.DeliveryCode = 1;
    // COALESCE keeps the first conversion that succeeds, trying style 100 (the padded server form)
    // and then style 120 (ISO). Style 112 then gives yyyymmdd as char(8), which is turned into an
    // int.
    const std::string day =
        "CONVERT(int, CONVERT(char(8), COALESCE(TRY_CONVERT(datetime, Send_Date, 100), "
        "TRY_CONVERT(datetime, Send_Date, 120)), 112))";
    EXPECT_EQ(report::DayOfSendDate(db::Dialect::TSql), day);
    // Keyed paging: TOP (500) rows with ID above 42 in ID order. The number filter becomes LIKE
    // '%0912%'.
    EXPECT_EQ(
        report::PageSql(db::Dialect::TSql, f, report::TPageFrom::After, "42", 500),
        "SELECT TOP (500) ID, CustomerID, Mobile_Number, Message, Send_Date, Sent_Number_Try, "
        "Delivery_Status, Delivery_Date FROM Sent_Item WHERE (" +
            day +
            ") BETWEEN 20240320 AND 20240419 AND Mobile_Number LIKE '%0912%' AND "
            "Delivery_Status = 1 AND ID > 42 ORDER BY ID");
    // The counts apply only the number filter, neither the dates nor the state. Each group keeps
    // its smallest and largest ID.
    EXPECT_EQ(report::CountsSql(db::Dialect::TSql, f),
              "SELECT d AS Day, s AS State, COUNT(*) AS Cnt, MIN(i) AS MinId, MAX(i) AS MaxId FROM "
              "(SELECT " +
                  day +
                  " AS d, Delivery_Status AS s, ID AS i FROM Sent_Item WHERE "
                  "Mobile_Number LIKE '%0912%') AS t GROUP BY d, s");
}

}  // namespace
