/*
 * Runs the outbox's send cycle against Outbox_High_Auto and writes each row's outcome back through
 * the SQL built here: marking a row invalid, storing the row's SmsId, ResultCode and try count,
 * and moving a sent row into Sent_Item. Two trait sets give the texts and switches of the service
 * host and the panel host. MultiSendSMS holds mutex_ for a whole cycle and lets a scope-end object
 * clean up on every exit. The per-row methods take mutex_ as well. NoteFailure marks a lost
 * connection in broken_, and the connection is closed at the cycle's end. CloseConnection either
 * closes at once or, when called inside the cycle's own thread, leaves the closing to that
 * cleanup.
 */
#include "outbox/Dispatcher.h"

#include <algorithm>
#include <climits>

#include "outbox/JournalSql.h"
#include "outbox/Schema.h"
#include "platform/profile/profile.h"
#include "shared/RateLimit.h"

using kavar::sendsms::TReach;

namespace kavar::outbox {

// Pending rows: a NULL ResultCode counts as -1 and is included, a ResultCode of 0 is left out, and
// so are rows marked IsNotValid.
const char* const kOutboxQuery =
    "SELECT * FROM Outbox_High_Auto WHERE IsNull(ResultCode,-1) <> 0   AND ISNULL(IsNotValid,0) = "
    "0 ORDER BY ID";
const char* const kOutboxTable = "Outbox_High_Auto";

namespace {

const char* const kInitOpenFailed = "Exception in open  ADO Connection.";
const char* const kInitQueryFailed =
    "(InitializeDatabase) خطا در برقراری ارتباط با بانک اطلاعاتی - ";

}  // namespace

// Built once on the first call. The values are positional, so their order must follow the field
// order of TOutboxHostTraits. The texts carry {code}, {rows} and {pause} placeholders.
const TOutboxHostTraits& ServiceTraits() {
    static const TOutboxHostTraits traits{
        "sms panel username or password is invalid.",
        "sms panel sender number is invlid.",
        " ) sms message is invalid.",
        " ) mobile number is invalid.",
        true,
        "InitializeDatabase Successfully",
        false,
        true,
        true,
        "Sending stops for this cycle: the provider refused the account (ResultCode {code}). "
        "Rows not tried: {rows}.",
        "Sending stops for this cycle: the provider could not be reached for 3 rows in a row. "
        "Rows not tried: {rows}.",
        " The next cycle tries again in {pause} s.",
    };
    return traits;
}

// The same fields as ServiceTraits, in the same order, with the panel's texts and its own
// switches.
const TOutboxHostTraits& PanelTraits() {
    static const TOutboxHostTraits traits{
        "نام کاربری یا کلمه عبور نادرست است.",
        "شماره خط نامعتبر است.",
        " ) متن پیام نامعتبر است.",
        " ) شماره موبایل نامعتبر است.",
        false,
        "InitializeDatabase",
        true,
        false,
        false,
        "ارسال این نوبت متوقف شد: سرویس‌دهنده حساب کاربری را "
        "نپذیرفت "
        "(کد "
        "{code}). "
        "پیامک‌های ارسال‌نشده: {rows}.",
        "ارسال این نوبت متوقف شد: سرویس‌دهنده برای 3 پیامک پیاپی "
        "در "
        "دسترس "
        "نبود. "
        "پیامک‌های ارسال‌نشده: {rows}.",
        " ارسال پس از {pause} ثانیه از سر گرفته می‌شود.",
    };
    return traits;
}

// Only the table name enters the text as given; RowID is formatted as a number.
std::string SetSMStoIsNotValidSql(const std::string& SrcTblName, std::int32_t RowID) {
    return "UPDATE " + SrcTblName + " SET IsNotValid = 1 WHERE RowID = " + std::to_string(RowID);
}

namespace {

// Shared by the literal and the bound form. The order of the values in the text is SmsId,
// ResultCode, Send_Number_Try, RowID, and the bound call in TryFinalizedSMS must pass its values
// in that order.
std::string FinalizedSMSText(const std::string& SrcTblName, const std::string& RowID,
                             const std::string& SmsId, const std::string& ResultCode,
                             const std::string& Send_Number_Try) {
    return "UPDATE " + SrcTblName + " SET " + "   SmsId = " + SmsId +
           " , ResultCode = " + ResultCode + " , Send_Number_Try = " + Send_Number_Try +
           " WHERE RowID = " + RowID;
}

}  // namespace

std::string FinalizedSMSSql(const std::string& SrcTblName, std::int32_t RowID, std::int32_t SmsId,
                            std::int32_t ResultCode, std::int32_t Send_Number_Try) {
    return FinalizedSMSText(SrcTblName, std::to_string(RowID), std::to_string(SmsId),
                            std::to_string(ResultCode), std::to_string(Send_Number_Try));
}

// Four "?" placeholders, filled positionally by Execute.
std::string FinalizedSMSBoundSql(const std::string& SrcTblName) {
    return FinalizedSMSText(SrcTblName, "?", "?", "?", "?");
}

// QuotedStr turns the table name into a string literal for the procedure's first argument.
std::string SendedSMSMoveToSendItemSql(const std::string& SrcTblName, std::int32_t SrcID) {
    return "EXEC [dbo].[SendedSMSMoveToSendItem] " + QuotedStr(SrcTblName) + "," +
           std::to_string(SrcID);
}

db::ConnectionSettings ConnectionSettingsOf(const TAppSetting& AppSetting) {
    db::ConnectionSettings s;
    s.ServerName = AppSetting.SQL_ServerName;
    s.User = AppSetting.SQL_User;
    s.Password = AppSetting.SQL_Pass;
    s.Database = AppSetting.SQL_DBName;
    s.DefaultFolder = TSMSUtil::ApplicationExeName;
    // The driver name comes from KavarConfig.ini under ApplicationExeName. When the key is
    // missing, the default chosen from the server name is used.
    s.OdbcDriver =
        profile::ReadString(TSMSUtil::ApplicationExeName + "/KavarConfig.ini", "DATABASE",
                            "SQL_OdbcDriver", db::DefaultOdbcDriver(AppSetting.SQL_ServerName));
    return s;
}

// The component runtime's initialise/release pair of the service's copy; Linux has no
// such runtime, so the scope is empty.
class TOutboxDispatcher::TComScope {
  public:
    explicit TComScope(bool) {}
};

TOutboxDispatcher::TOutboxDispatcher(TOutboxHost& host) : host_(host) {}

TOutboxDispatcher::~TOutboxDispatcher() = default;

bool TOutboxDispatcher::Connected() {
    std::lock_guard lock(mutex_);
    return connection_.Connected();
}

// Only a database error that reports a lost connection sets broken_. The flag stays set until the
// cycle's end or InitializeDatabase clears it, so the return value also reflects earlier failures.
bool TOutboxDispatcher::NoteFailure(const std::exception& e) {
    auto* dbError = dynamic_cast<const db::EDatabaseError*>(&e);
    if (dbError && dbError->ConnectionLost()) broken_ = true;
    return broken_;
}

bool TOutboxDispatcher::InitializeDatabase(bool ConnectOnly) {
    std::lock_guard lock(mutex_);
    TComScope com(host_.Traits().ComGuard);
    bool result = false;
    if (!connection_.Connected()) {
        const TAppSetting setting = host_.GetAppSetting();
        try {
            // Closing first clears whatever a half-opened earlier attempt left behind before
            // opening again.
            connection_.Close();
            connection_.Open(ConnectionSettingsOf(setting), db::Connection::OpenMode::ForWriting);
            PrepareConnection(connection_);
            DetectJournal();
        } catch (const std::exception& E) {
            connection_.Close();
            host_.AddResult(
                std::string(kInitOpenFailed) + setting.SQL_DBName + " : " + "\r" + E.what(), true);
            return false;
        }
    }
    if (connection_.Connected()) {
        try {
            // With ConnectOnly the pending rows are not queried, and the existing dataset_ is left
            // as it was.
            if (!ConnectOnly) {
                dataset_.Clear();
                dataset_ = connection_.Query(kOutboxQuery);
                SayJournalMissing();
            }
            result = true;
        } catch (const std::exception& E) {
            // A connection lost under us (a server restart) would otherwise fail every
            // later cycle the same way; closed, the next cycle opens it afresh.
            if (NoteFailure(E)) {
                connection_.Close();
                broken_ = false;
            }
            host_.AddResult(std::string(kInitQueryFailed) + E.what(), true);
            return false;
        }
    }
    // Reached only by the paths that did not return false, so the success line follows a usable
    // connection.
    host_.AddResult(host_.Traits().InitializeSuccessText, false);
    return result;
}

void TOutboxDispatcher::SetSMStoIsNotValid(const std::string& SrcTblName, std::int32_t RowID) {
    std::lock_guard lock(mutex_);
    try {
        // The row is counted as invalid before the UPDATE runs, so it stays counted even when the
        // UPDATE fails.
        host_.RowDone(TOutboxHost::TRowOutcome::Invalid, -1);
        connection_.Execute(SetSMStoIsNotValidSql(SrcTblName, RowID));
    } catch (const std::exception& E) {
        NoteFailure(E);
        Report("SetSMStoIsNotValid Failed. (" + SrcTblName + "," + std::to_string(RowID) +
                   ")Error = " + E.what(),
               true);
    }
}

void TOutboxDispatcher::FinalizedSMS(const std::string& SrcTblName, std::int32_t RowID,
                                     std::int32_t SmsId, std::int32_t ResultCode,
                                     std::int32_t Send_Number_Try) {
    TryFinalizedSMS(SrcTblName, RowID, SmsId, ResultCode, Send_Number_Try);
}

bool TOutboxDispatcher::TryFinalizedSMS(const std::string& SrcTblName, std::int32_t RowID,
                                        std::int32_t SmsId, std::int32_t ResultCode,
                                        std::int32_t Send_Number_Try) {
    std::lock_guard lock(mutex_);
    try {
        // On other dialects the statement is bound with parameters. On T-SQL the values are
        // written into the text.
        if (connection_.GetDialect() != db::Dialect::TSql) {
            // The same statement with its values bound: parsed once per cycle, not per row.
            connection_.Execute(FinalizedSMSBoundSql(SrcTblName),
                                {std::to_string(SmsId), std::to_string(ResultCode),
                                 std::to_string(Send_Number_Try), std::to_string(RowID)});
        } else {
            connection_.Execute(
                FinalizedSMSSql(SrcTblName, RowID, SmsId, ResultCode, Send_Number_Try));
        }
        return true;
    } catch (const std::exception& E) {
        NoteFailure(E);
        Report("FinalizedSMS Failed. (" + SrcTblName + "," + std::to_string(RowID) +
                   ")Error = " + E.what(),
               true);
        return false;
    }
}

void TOutboxDispatcher::SendedSMSMoveToSendItem(const std::string& SrcTblName, std::int32_t SrcID) {
    TryMove(SrcTblName, SrcID);
}

bool TOutboxDispatcher::TryMove(const std::string& SrcTblName, std::int32_t SrcID) {
    std::lock_guard lock(mutex_);
    TComScope com(host_.Traits().ComGuard);
    try {
        connection_.Execute(SendedSMSMoveToSendItemSql(SrcTblName, SrcID));
        return true;
    } catch (const std::exception& E) {
        NoteFailure(E);
        // Whether a line follows the failed move's message depends on the host's traits.
        Report(std::string("SendedSMSMoveToSendItem Failed. Error = ") + E.what(),
               host_.Traits().DashAfterFailedMove);
        return false;
    }
}

bool TOutboxDispatcher::RunCycleIfActive() {
    // exchange(false) consumes the timer flag, so only one caller starts a cycle. CycleEnd sets
    // the flag again. The return value says whether a cycle ran.
    if (cycleRunning_ || !timerIsActived_.exchange(false)) return false;
    MultiSendSMS();
    return true;
}

void TOutboxDispatcher::MultiSendSMS() {
    // The host's flag alone cannot keep cycles apart: the panel re-arms it when the
    // settings are saved, possibly from inside a cycle's message processing.
    if (cycleRunning_.exchange(true)) return;
    // Its destructor runs on every exit from RunCycle, exceptions included. Declared after the
    // lock, it runs while mutex_ is still held, so the cleanup cannot interleave with another
    // thread's use of the connection.
    struct CycleEnd {
        TOutboxDispatcher& d;
        ~CycleEnd() {
            d.dataset_.Clear();
            // Closed after a lost connection or a stop asked for inside the cycle, so the next
            // cycle opens a fresh connection.
            if (d.broken_ || d.closeAfterCycle_) d.connection_.Close();
            if (d.closeAfterCycle_) d.leaseKeeper_.Stop();
            // The sender lock is kept only when the host's traits ask for it and the connection is
            // still open.
            if (!d.host_.Traits().KeepSenderLock || !d.connection_.Connected())
                d.senderLock_.Release();
            d.abandon_.Reset();
            if (d.closeAfterCycle_) d.stopRequested_ = false;
            d.broken_ = false;
            d.closeAfterCycle_ = false;
            d.cycleThread_ = std::thread::id();
            // timerIsActived_ is set again before cycleRunning_ is cleared, so the next
            // RunCycleIfActive finds both flags ready.
            d.timerIsActived_ = true;
            d.cycleRunning_ = false;
        }
    };
    std::lock_guard lock(mutex_);
    cycleThread_ = std::this_thread::get_id();
    CycleEnd end{*this};
    TComScope com(host_.Traits().ComGuard);
    RunCycle();
}

void TOutboxDispatcher::RunCycle() {
    const TOutboxHostTraits& traits = host_.Traits();
    std::string log;  // the validators' texts; they log them themselves

    sending_ = host_.GetAppSetting().Sending;
    // A cycle that StopOnAccountRefusal ended said how long the next ones wait (unless the
    // setting has been turned off since).
    if (sending_.StopOnAccountRefusal && std::chrono::steady_clock::now() < pausedUntil_) return;
    // Set every cycle, so a changed MaxPerSecond takes effect from the next cycle on.
    sendsms::ProviderRateLimiter().SetRate(sending_.MaxPerSecond);

    if (!TSMSUtil::ValidateUser(host_.GetPanelUser(), host_.GetPanelPass(), log)) {
        host_.AddResult(traits.InvalidAccountText, true);
        return;
    }
    if (!TSMSUtil::ValidateSenderNumber(host_.GetActiveNumber(), log)) {
        host_.AddResult(traits.InvalidSenderText, true);
        return;
    }
    if (!InitializeDatabase(false)) return;
    if (traits.ReportRowCount)
        host_.AddResult("SMSDataset_High.RecordCount : " + std::to_string(dataset_.RecordCount()),
                        false);
    host_.RowsFound(dataset_.RecordCount());
    // With the journal the rows that wait for something (an outcome to be written, a
    // settlement) are looked after even when nothing is pending.
    blocked_.clear();
    // With the journal, the sender must be acquired and the journal pass must succeed before any
    // row is sent; otherwise the cycle ends here.
    if (journal_ && (!AcquireSender() || !JournalPass())) return;
    if (dataset_.RecordCount() == 0) return;

    // Every column is found before the first send: a table without one of them must
    // not cost a provider call whose outcome cannot be written back.
    fields_.ID = dataset_.FieldIndex("ID");
    fields_.RowID = dataset_.FieldIndex("RowID");
    fields_.Message = dataset_.FieldIndex("Message");
    fields_.Mobile = dataset_.FieldIndex("Mobile_Number");
    fields_.Tries = dataset_.FieldIndex("Send_Number_Try");
    dataset_.First();
    rowsRead_ = 0;
    rowsAnswered_ = 0;
    stop_ = TStop::None;
    unreachableRun_ = 0;
    // Pipelined when Parallel is above 1 or connections are reused. Otherwise SendAhead runs with
    // the journal on a non-T-SQL connection, and anything else is sent one row at a time.
    pipelined_ = sending_.Parallel > 1 || sending_.ReuseConnections;
    if (pipelined_)
        SendPipelined();
    else if (journal_ && connection_.GetDialect() != db::Dialect::TSql)
        SendAhead();
    else
        SendSerially();
    // Prefetched rows are dropped and releases flushed only while the connection is still usable.
    if (journal_ && !broken_) {
        DropPrefetch();
        FlushRelease();
    }
    EndStoppedCycle();
}

// While slot_ is set, messages are queued in that slot instead of going straight to the host.
void TOutboxDispatcher::Report(const std::string& msg, bool AddLine) {
    if (slot_ != nullptr)
        slot_->Reports.push_back({false, msg, AddLine});
    else
        host_.AddResult(msg, AddLine);
}

// A transaction is opened only on SQLite. A false return means each statement commits on its own.
bool TOutboxDispatcher::BeginOutcome() {
    std::lock_guard lock(mutex_);
    if (!connection_.Connected() || connection_.GetDialect() != db::Dialect::SQLite) return false;
    try {
        connection_.Execute(JournalSqlFor(db::Dialect::SQLite).Begin, {});
        return true;
    } catch (const std::exception& E) {
        // The statements then run on their own, as on a server.
        NoteFailure(E);
        return false;
    }
}

// Tries to commit, then rolls back if that fails, and swallows both errors.
void TOutboxDispatcher::CloseOutcome() noexcept {
    std::lock_guard lock(mutex_);
    const TJournalSql& sql = JournalSqlFor(db::Dialect::SQLite);
    // Another error is on its way up; this one would only hide it.
    try {
        connection_.Execute(sql.Commit, {});
        return;
    } catch (const std::exception&) {
    }
    try {
        connection_.Execute(sql.Rollback, {});
    } catch (const std::exception&) {
    }
}

// Returns true only when the commit succeeds. A failed commit is reported and then rolled back,
// just like keep == false.
bool TOutboxDispatcher::EndOutcome(const TRow& row, bool keep) {
    std::lock_guard lock(mutex_);
    const TJournalSql& sql = JournalSqlFor(db::Dialect::SQLite);
    if (keep) {
        try {
            connection_.Execute(sql.Commit, {});
            return true;
        } catch (const std::exception& E) {
            NoteFailure(E);
            Report("ID : (" + row.ID + " ) its outcome could not be committed (" + E.what() + ").",
                   true);
        }
    }
    try {
        connection_.Execute(sql.Rollback, {});
    } catch (const std::exception&) {
        // A failed statement may have ended the transaction already.
    }
    return false;
}

// Arms the abandon with kStopGrace, so a provider call in flight ends within that grace.
void TOutboxDispatcher::CloseConnection() {
    stopRequested_ = true;
    abandon_.AbandonAfter(kStopGrace);
    if (cycleRunning_ && cycleThread_.load() == std::this_thread::get_id()) {
        // Called from inside this thread's own cycle: closing now would pull the
        // connection from under it.
        std::lock_guard lock(mutex_);
        closeAfterCycle_ = true;
        return;
    }
    {
        // Taking mutex_ waits for a cycle running on another thread to finish before the lease,
        // journal releases and connection are torn down.
        std::lock_guard lock(mutex_);  // waits for a cycle on another thread
        leaseKeeper_.Stop();
        if (connection_.Connected() && journal_) FlushRelease();
        connection_.Close();
        dataset_.Clear();
        senderLock_.Release();
        abandon_.Reset();
    }
    // Cleared only after the teardown, so a cycle starting meanwhile still sees the stop.
    stopRequested_ = false;
}

}  // namespace kavar::outbox
