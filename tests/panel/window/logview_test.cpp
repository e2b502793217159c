// The tools menu's view of today's service log: the real window offscreen, driven by
// object name, over real files in a temporary program folder.
#include <QProcess>
#include <QScrollBar>
#include <filesystem>
#include <fstream>

#include "ToolWindowFixture.h"
#include "panel/LogFile.h"
#include "panel/ToolTexts.h"
#include "panel/frmLogView.h"
#include "platform/codepage/codepage.h"
#include "platform/formats/formats.h"

using namespace kavar;
using namespace kavar::test;
using kavar::panel::TfrmLogView;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
namespace tooltexts = kavar::panel::tooltexts;

namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtOnlyEnvironment);

class LogView : public ToolWindow {
  protected:
    std::string TodayLog() {
        fs::create_directories(dir.File("Log"));
        return dir.File("Log/SVCKavarSMS_" + formats::FormatDateTime("yyyy_MM_dd", formats::Now()) +
                        ".LOG");
    }
    // Lines in UTF-8, written as the service writes them: code page bytes, CR LF.
    void WriteLog(const Lines& lines, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream out(TodayLog(), std::ios::binary | mode);
        for (const auto& l : lines) out << codepage::FromUtf8(l) << "\r\n";
    }
    TfrmLogView* Open() { return OpenTool<TfrmLogView>("pmVELMOLog", "frmLogView"); }
    // What the list shows, top to bottom.
    static Lines Shown(TfrmLogView* v) {
        Lines out;
        auto* model = v->lvLog->model();
        for (int r = 0; r < model->rowCount(); ++r)
            out.push_back(S(model->index(r, 0).data().toString()));
        return out;
    }
    // The newest row is in view.
    static bool AtNewest(TfrmLogView* v) {
        QCoreApplication::processEvents();
        const int rows = v->lvLog->model()->rowCount();
        if (rows == 0) return false;
        QRect last = v->lvLog->visualRect(v->lvLog->model()->index(rows - 1, 0));
        return v->lvLog->viewport()->rect().intersects(last);
    }
};

// A morning of the service's log with every kind of line the error rule must tell apart.
const Lines kMorning = {
    "08:00:00 : VELMO STARTED",
    "08:00:58 : SMSDataset_High.RecordCount : 2",
    "08:00:59 : ارسال با موفقيت انجام شد",
    "SmsId = 1000231",
    "08:01:00 : (TSendSmsWS.SendSms) خطا در ارتباط با سرويس دهنده - Timeout was reached",
    "08:01:01 : اعتبار کافي نيست",
    "08:01:02 : FinalizedSMS Failed. (Outbox_High_Auto,17)Error = database is locked",
    "08:01:03 : Exception in open  ADO Connection.Kavar_SMS : ",
    "[unixODBC][Driver Manager]Data source name not found",
    "08:01:04 : ID : (18 ) mobile number is invalid.",
    "08:01:05 : Error = Cannot open file /opt/kavar/Log/x.LOG: Permission denied",
    "08:01:06 : (SMSTimer) NO INTERNET CONNECTION",
    "08:01:07 : ----------------------------------",
    "08:01:08 : Failure words inside a normal entry are not errors: retry policy is fine",
};

TEST_F(LogView, ShowsTheEmptyStateThenFollowsALogThatAnotherProcessAppendsTo) {
    TfrmLogView* v = Open();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->stkLog->currentWidget(), v->lblLogEmpty);
    EXPECT_EQ(S(v->lblLogEmpty->text()), tooltexts::kLogMissing);

    // Another process creates today's file and appends 40 entries, one every 50 ms; one
    // of them in Persian, written in the code page's bytes (خطا is CE D8 C7).
    const std::string file = TodayLog();
    QProcess writer;
    writer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("i=0; while [ $i -lt 40 ]; do "
                                 "if [ $i -eq 20 ]; then printf '10:00:%02d : \\316\\330\\307 "
                                 "%d\\r\\n' $i $i >> \"$1\";"
                                 " else printf '10:00:%02d : entry %d\\r\\n' $i $i >> \"$1\"; fi; "
                                 "i=$((i+1)); sleep 0.05; done"),
                  QStringLiteral("sh"), Q(file)});
    ASSERT_TRUE(writer.waitForStarted());
    // Halfway the view already shows what is there, and keeps the newest row in view.
    QTRY_VERIFY_WITH_TIMEOUT(v->lvLog->model()->rowCount() >= 10, 30000);
    EXPECT_EQ(v->stkLog->currentWidget(), v->lvLog);
    QTRY_VERIFY_WITH_TIMEOUT(AtNewest(v), 5000);
    ASSERT_TRUE(writer.waitForFinished(60000));
    QTRY_COMPARE_WITH_TIMEOUT(v->lvLog->model()->rowCount(), 40, 30000);

    Lines shown = Shown(v);
    EXPECT_EQ(shown.front(), "10:00:00 : entry 0");
    EXPECT_EQ(shown[20], "10:00:20 : خطا 20");
    EXPECT_EQ(shown.back(), "10:00:39 : entry 39");
    QTRY_VERIFY_WITH_TIMEOUT(AtNewest(v), 5000);
    EXPECT_EQ(S(v->lblLogState->text()), "40 سطر");
}

TEST_F(LogView, OpensALargeFileAtItsNewestLine) {
    Lines lines;
    for (int i = 0; i < 200000; ++i)
        lines.push_back("09:" + std::to_string(10 + i % 50) +
                        ":00 : SMSDataset_High.RecordCount : " + std::to_string(i));
    WriteLog(lines);
    TfrmLogView* v = Open();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->lvLog->model()->rowCount(), 200000);
    EXPECT_TRUE(AtNewest(v));
    EXPECT_EQ(v->lvLog->verticalScrollBar()->value(), v->lvLog->verticalScrollBar()->maximum());
    EXPECT_EQ(S(v->lvLog->model()->index(199999, 0).data().toString()), lines.back());
    EXPECT_EQ(S(v->lvLog->model()->index(0, 0).data().toString()), lines.front());
}

TEST_F(LogView, ErrorFilterAndSearchKeepWholeEntries) {
    WriteLog(kMorning);
    TfrmLogView* v = Open();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Shown(v), kMorning);

    v->chkErrorsOnly->setChecked(true);
    EXPECT_EQ(Shown(v), (Lines{kMorning[4], kMorning[5], kMorning[6], kMorning[7], kMorning[8],
                               kMorning[9], kMorning[10], kMorning[11]}));
    EXPECT_EQ(S(v->lblLogState->text()), "8 سطر از 14 سطر");

    struct Case {
        const char* search;
        bool errorsOnly;
        Lines expected;
    };
    const Case cases[] = {
        // ASCII letters in either case; a continuation line finds its whole entry.
        {"smsid", false, {kMorning[2], kMorning[3]}},
        {"DATA SOURCE", true, {kMorning[7], kMorning[8]}},
        // Typed with the Persian yeh, found where the log holds the Arabic one.
        {"موفقیت", false, {kMorning[2], kMorning[3]}},
        {"خطا", true, {kMorning[4]}},
        {"VELMO", true, {}},
    };
    for (const Case& c : cases) {
        v->chkErrorsOnly->setChecked(c.errorsOnly);
        v->edSearch->setText(QString::fromUtf8(c.search));
        v->ApplyFilter();
        EXPECT_EQ(Shown(v), c.expected) << c.search;
    }
    EXPECT_EQ(S(v->lblLogState->text()), tooltexts::kLogNoMatch);

    // While filtered, an error entry whose second line comes with a later look is shown
    // whole, and a plain entry after it is not.
    v->edSearch->clear();
    v->ApplyFilter();
    WriteLog({"08:02:00 : SetSMStoIsNotValid Failed. (Outbox_High_Auto,19)Error = "},
             std::ios::app);
    v->Poll();
    WriteLog({"disk I/O error", "08:02:01 : SMSDataset_High.RecordCount : 0"}, std::ios::app);
    v->Poll();
    Lines shown = Shown(v);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(Lines(shown.end() - 2, shown.end()),
              (Lines{"08:02:00 : SetSMStoIsNotValid Failed. (Outbox_High_Auto,19)Error = ",
                     "disk I/O error"}));
}

TEST_F(LogView, BytesTheCodePageLacksShowAsReplacementsAndAreReported) {
    const std::string before = codepage::Current();
    codepage::SetCurrent("windows-1252");
    struct Restore {
        std::string page;
        ~Restore() { codepage::SetCurrent(page); }
    } restore{before};
    // 0x81 and 0x9D are undefined in windows-1252; the entry after them must survive.
    std::ofstream(TodayLog(), std::ios::binary)
        << "11:00:00 : caf\xE9 \x81 ok\r\n11:00:01 : \x9D\r\n11:00:02 : next\r\n";
    TfrmLogView* v = Open();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Shown(v), (Lines{"11:00:00 : café \xEF\xBF\xBD ok", "11:00:01 : \xEF\xBF\xBD",
                               "11:00:02 : next"}));
    QTRY_VERIFY(v->lblLogState->text().contains(QStringLiteral("windows-1252")));
}

TEST(LogFile, IndexesLineBreaksAsTheyArriveAndReadsAReplacedFileAnew) {
    TempDir dir;
    const std::string path = dir.File("a.LOG");
    panel::TLogFile f;
    EXPECT_FALSE(f.Open(path));
    EXPECT_EQ(f.Error(), "");
    std::ofstream(path, std::ios::binary) << "one\r\ntw";
    ASSERT_EQ(f.Refresh(), panel::TLogFile::Change::Reloaded);
    EXPECT_EQ(f.LineCount(), 2u);
    EXPECT_EQ(f.Line(1), "tw");

    // The last line grows, then a line break and a new line arrive.
    std::ofstream(path, std::ios::binary | std::ios::app) << "o\r\nthree\r\n";
    EXPECT_EQ(f.Refresh(), panel::TLogFile::Change::Appended);
    EXPECT_TRUE(f.LastLineGrew());
    EXPECT_EQ(f.LineCount(), 3u);
    EXPECT_EQ(f.Line(1), "two");
    EXPECT_EQ(f.Line(2), "three");
    EXPECT_EQ(f.Refresh(), panel::TLogFile::Change::None);

    // Replaced by a shorter file; then gone.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << "new\n";
    EXPECT_EQ(f.Refresh(), panel::TLogFile::Change::Reloaded);
    EXPECT_EQ(f.LineCount(), 1u);
    EXPECT_EQ(f.Line(0), "new");
    fs::remove(path);
    EXPECT_EQ(f.Refresh(), panel::TLogFile::Change::Gone);
    EXPECT_EQ(f.LineCount(), 0u);
}

}  // namespace
