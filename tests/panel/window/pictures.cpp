// Saves a picture of each page of the real window and of the tools menu's two windows:
// pictures <output folder>. Run by scripts/pictures.sh under a virtual X server. Not a test;
// the windows are shown with sample settings, a day of the service's log and a month of
// sent messages in a temporary program folder.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "outbox/Schema.h"
#include "panel/Dialogs.h"
#include "panel/frmLogView.h"
#include "panel/frmReport.h"
#include "panel/uMain.h"
#include "platform/codepage/codepage.h"
#include "platform/db/db.h"
#include "shared/ServiceStatus.h"

// The process's environment, handed to posix_spawn so the sample service starts with the same
// variables as this program.
extern char** environ;

using namespace kavar;

namespace {

// A morning of the service's log: start, three send cycles, a failed call and a refusal.
void WriteSampleLog(const std::string& file) {
    // The lines are written here in UTF-8 and turned into the code page's bytes only when they are
    // written out; a line with no time, such as "SmsId = …", continues the entry above it.
    const char* const lines[] = {
        "07:59:58 : Initialize",
        "07:59:58 : InitializeDatabase",
        "07:59:58 : SetTimer : ==> TimerIsActived = True",
        "07:59:58 : VELMO STARTED",
        "07:59:59 : ServiceExecute",
        "07:59:59 : ----------------------------------",
        "08:00:58 : SMSDataset_High.RecordCount : 3",
        "08:00:58 : ----------------------------------",
        "08:00:59 : ارسال با موفقيت انجام شد",
        "SmsId = 1000231",
        "08:00:59 : ----------------------------------",
        "08:01:00 : ارسال با موفقيت انجام شد",
        "SmsId = 1000232",
        "08:01:00 : ----------------------------------",
        "08:01:01 : ID : (1913 ) mobile number is invalid.",
        "08:01:01 : ----------------------------------",
        "08:01:58 : SMSDataset_High.RecordCount : 2",
        "08:01:58 : ----------------------------------",
        "08:02:28 : (TSendSmsWS.SendSms) خطا در ارتباط با سرويس دهنده - Timeout was reached",
        "08:02:28 : خطا در ارتباط با سرويس دهنده",
        "08:02:28 : ----------------------------------",
        "08:02:29 : اعتبار کافي نيست",
        "08:02:29 : ----------------------------------",
        "08:02:58 : SMSDataset_High.RecordCount : 2",
        "08:02:58 : ----------------------------------",
        "08:02:59 : ارسال با موفقيت انجام شد",
        "SmsId = 1000233",
        "08:02:59 : ----------------------------------",
        "08:03:00 : FinalizedSMS Failed. (Outbox_High_Auto,1915)Error = database is locked",
        "08:03:00 : ----------------------------------",
        "08:03:00 : ارسال با موفقيت انجام شد",
        "SmsId = 1000234",
        "08:03:00 : ----------------------------------",
        "08:03:58 : SMSDataset_High.RecordCount : 0",
        "08:03:58 : ----------------------------------",
    };
    // The whole file is built in memory: each line is converted by codepage::FromUtf8 and ended
    // with CR LF. Binary mode keeps the CR LF exactly as written, as the service writes it.
    std::string bytes;
    for (const char* line : lines) bytes += codepage::FromUtf8(line) + "\r\n";
    std::ofstream(file, std::ios::binary) << bytes;
}

// Thirty days of sent messages ending today, a few hundred a day, with delivery states.
void FillSentItems(db::Connection& c) {
    const char* const texts[] = {"مشتری گرامی، سفارش شما ثبت شد.", "کد تایید شما: 48213",
                                 "یادآوری نوبت: فردا ساعت ۱۰ صبح",
                                 "پرداخت شما با موفقیت انجام شد. سپاس از خرید شما"};
    // Mostly delivered, the rest over the other states: a fixed pseudo-random sequence.
    std::uint32_t seed = 12345;
    // A fixed seed gives the same sequence on every run, so each run's pictures show the same
    // figures. Each call updates seed and returns bits 16 to 30, a value from 0 to 32767.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFFu;
    };
    // A single transaction holds all of the month's inserts, a few thousand of them.
    c.Execute("BEGIN");
    const std::int64_t now = std::time(nullptr);
    int id = 1000000;
    for (int day = 29; day >= 0; --day) {
        // Rows per day: for day 29, 29*37 % 90 = 83, giving 203. For day 5, 5*37 % 90 = 5 and 5 %
        // 7 == 5, so 120 + 5 - 80 = 45. Days with day % 7 == 5 form the low bars of the chart.
        const int count = 120 + (day * 37) % 90 + (day % 7 == 5 ? -80 : 0);
        for (int i = 0; i < count; ++i) {
            ++id;
            // Messages of a day are 97 s apart and the last one is 97 s before that day's copy of
            // the current time. With count = 120, the first message is 11640 s (about 3 h 14 min)
            // earlier.
            const std::int64_t at = now - day * 86400 - (count - i) * 97;
            // roll is in 0..99. Codes: 0..77 give state 1 (78 %), 78..85 give 2, 86..90 give 0,
            // 91..93 give 5, 94..95 give 6, 96..97 give 4, and 98..99 give 10.
            const unsigned roll = next() % 100;
            const int state = roll < 78   ? 1
                              : roll < 86 ? 2
                              : roll < 91 ? 0
                              : roll < 94 ? 5
                              : roll < 96 ? 6
                              : roll < 98 ? 4
                                          : 10;
            // Two 15-bit draws joined into a 30-bit number, reduced modulo 8999999 and offset by
            // 1000000, give seven digits from 1000000 to 9999998. After "0912" that is an 11-digit
            // number.
            const std::string mobile =
                "0912" + std::to_string(1000000 + (next() * 32768u + next()) % 8999999u);
            // The elements of a braced list are evaluated left to right, so the next() calls in it
            // always run in the same order and the data stays reproducible. Today's last 19 rows
            // (i > count - 20) get an empty delivery state.
            c.Execute(
                "INSERT INTO Sent_Item (ID, CustomerID, Mobile_Number, Message, Sent_Number_Try, "
                "Send_Date, Delivery_Status, Delivery_Date, Auto_Send, ServiceLine, ResultCode, "
                "SmsID) VALUES (?, ?, ?, ?, 1, ?, ?, ?, 1, 1, 0, ?)",
                {std::to_string(id), std::to_string(200 + next() % 37), mobile, texts[next() % 4],
                 outbox::ServerDateTimeText(at),
                 day == 0 && i > count - 20 ? "" : std::to_string(state),
                 outbox::ServerDateTimeText(at + 95), std::to_string(id)});
        }
    }
    // All bound values are texts, so the rows without a delivery report are written with '' first
    // and set to NULL here, together with their delivery date.
    c.Execute(
        "UPDATE Sent_Item SET Delivery_Status = NULL, Delivery_Date = NULL WHERE Delivery_Status = "
        "''");
    c.Execute("COMMIT");
}

// A process under the service's name and its status file: the settings page shows the
// figures of a running service beside its indicator. Returns the process to end.
pid_t StartSampleService(const std::string& folder) {
    // A copy of /bin/sleep under the service's name, so that a process with that name exists while
    // the pictures are taken. It sleeps for 120 s unless it is killed at the end of main.
    const std::string exe = folder + "/Velmo";
    QFile::copy(QStringLiteral("/bin/sleep"), QString::fromStdString(exe));
    std::string a0 = exe, a1 = "120";
    // posix_spawn takes non-const char*; a0 and a1 own the strings and live until the call
    // returns.
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = 0;
    // On failure 0 is returned; main kills only a pid above 0, so nothing is signalled.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    status::TServiceStatus st;
    st.State = "running";
    st.Pid = pid;
    st.Updated = std::time(nullptr);
    // The figures the settings page shows: started three hours ago, last cycle 20 s ago, with the
    // day's counts. The status file goes into the same folder as the sample executable.
    st.Started = st.Updated - 3 * 3600;
    st.CycleStarted = st.CycleEnded = st.Updated - 20;
    st.Cycles = 180;
    st.Day = status::LocalDay(st.Updated);
    st.SentToday = 412;
    st.RefusedToday = 3;
    st.InvalidToday = 1;
    st.Pending = 6;
    st.InDoubt = st.Stranded = 0;
    st.ProviderCalls = 100;
    st.ProviderMedianMs = 182;
    st.ProviderP95Ms = 431;
    status::WriteStatusFile(status::StatusFileName(folder), status::FormatStatus(st));
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the output folder; anything else prints the usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // The application must exist before any widget is made.
    panel::TKavarApplication app(argc, argv);
    // Both temporary folders are removed when main returns, together with the database, log and
    // settings made in them.
    QTemporaryDir folder;
    QTemporaryDir scmRoot;
    if (!folder.isValid() || !scmRoot.isValid()) {
        std::fprintf(stderr, "pictures: cannot make a temporary folder\n");
        return 1;
    }
    setenv("KAVAR_SCM_ROOT", scmRoot.path().toLocal8Bit().constData(), 1);
    std::string program = folder.filePath(QStringLiteral("KavarSMS")).toStdString();

    TAppSetting s;
    s.SMS_PanelUser = "kavar";
    s.SMS_PanelPass = "secret";
    s.SMS_NormalNumber = "30001234";
    s.SMS_ServiceNumber = "10000100000";
    s.SMS_ActiveServerNumber = true;
    s.SQL_ServerName = "sqlite:";
    s.SQL_User = "sa";
    s.SQL_Pass = "secret";
    s.SQL_DBName = "Kavar_SMS";
    s.AutoSendSMS = true;
    s.TimerDelay = 60;
    s.ActiveTimeStart = "08:00";
    s.ActiveTimeEnd = "20:00";
    // Settings, schema, a month of rows and the log are prepared before any window opens. Any
    // std::exception on the way ends the program with 1 and a message.
    try {
        TSMSUtil::ApplicationExeName = folder.path().toStdString();
        TSMSUtil::SaveSetting(program, s);
        db::Connection c;
        c.OpenSQLite(folder.filePath(QStringLiteral("Kavar_SMS.sqlite")).toStdString(),
                     db::Connection::OpenMode::CreateIfMissing);
        outbox::InstallSchema(c);
        FillSentItems(c);
        QDir().mkpath(folder.filePath(QStringLiteral("Log")));
        // The file name carries today's date, so the log view opens it as the current day's log.
        WriteSampleLog(folder.filePath(QStringLiteral("Log/SVCKavarSMS_%1.LOG"))
                           .arg(QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd")))
                           .toStdString());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pictures: %s\n", e.what());
        return 1;
    }

    // Started before the window is built, so the status file and the process are already in place
    // for ShowServiceRunning and ShowServiceStatus.
    const pid_t velmo = StartSampleService(folder.path().toStdString());
    panel::TfrmMain w(QString::fromStdString(program));
    w.show();
    w.ShowServiceRunning();
    w.ShowServiceStatus();
    w.lbxToNumbers->addItems({QStringLiteral("09121234567"), QStringLiteral("09351234567")});
    w.memMessage->setPlainText(QString::fromUtf8("سلام؛ این یک پیامک آزمایشی است."));
    w.edSmsId->setText(QStringLiteral("4711"));
    w.AddResult(TSMSUtil::GetMessageStatusText(0) + "\r\nSmsId = 4711", true);
    w.AddResult(TSMSUtil::GetCreditStateTextByStr("12500"), true);

    int status = 0;
    // The first timer fires 500 ms after the event loop starts, so the window is laid out before
    // it is grabbed. processEvents after each page change lets the page paint before grab().
    QTimer::singleShot(500, [&] {
        const char* names[] = {"settings", "send", "guide"};
        QDir out(QString::fromLocal8Bit(argv[1]));
        for (int i = 0; i < 3; ++i) {
            w.PageControl->setCurrentIndex(i);
            QCoreApplication::processEvents();
            QString file = out.filePath(QStringLiteral("panel-%1.png").arg(names[i]));
            // A failed save sets the exit status to 1 but does not stop the run; the remaining
            // pictures are still taken.
            if (!w.grab().save(file)) {
                std::fprintf(stderr, "pictures: cannot write %s\n", qPrintable(file));
                status = 1;
            }
        }
        w.pmVELMOLogClick();
        w.frmLogView->resize(760, 470);
        w.pmReportClick();
        // 29 days back to today covers the 30 days that FillSentItems wrote.
        w.frmReport->dtFrom->setDate(QDate::currentDate().addDays(-29));
        w.frmReport->btnShowClick();
        w.frmReport->btnShow->setFocus();
        // A second, fixed delay of 1.5 s gives the log view and the report's statement time to
        // show their contents before they are grabbed.
        QTimer::singleShot(1500, [&] {
            QDir out(QString::fromLocal8Bit(argv[1]));
            const std::pair<QWidget*, const char*> windows[] = {{w.frmLogView, "log"},
                                                                {w.frmReport, "report"}};
            for (auto [window, name] : windows) {
                // raise() brings each window to the top before it is grabbed.
                window->raise();
                QCoreApplication::processEvents();
                QString file =
                    out.filePath(QStringLiteral("panel-%1.png").arg(QLatin1String(name)));
                if (!window->grab().save(file)) {
                    std::fprintf(stderr, "pictures: cannot write %s\n", qPrintable(file));
                    status = 1;
                }
            }
            // Closing the window and quitting makes app.exec() return.
            w.close();
            QCoreApplication::quit();
        });
    });
    app.exec();
    // The sample service is killed and reaped after the event loop ends.
    if (velmo > 0) {
        ::kill(velmo, SIGKILL);
        ::waitpid(velmo, nullptr, 0);
    }
    return status;
}
