#include "outbox/Dispatcher.h"

#include <algorithm>
#include <climits>

#include "outbox/JournalSql.h"
#include "outbox/Schema.h"
#include "platform/profile/profile.h"

using kavar::sendsms::TReach;

namespace kavar::outbox {

const char* const kOutboxQuery =
    "SELECT * FROM Outbox_High_Auto WHERE IsNull(ResultCode,-1) <> 0   AND ISNULL(IsNotValid,0) = "
    "0 ORDER BY ID";
const char* const kOutboxTable = "Outbox_High_Auto";

namespace {

const char* const kInitOpenFailed = "Exception in open  ADO Connection.";
const char* const kInitQueryFailed =
    "(InitializeDatabase) خطا در برقراری ارتباط با بانک اطلاعاتی - ";
const char* const kProviderFailed = "خطا در ارتباط با سرويس دهنده - ";

}  // namespace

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
    };
    return traits;
}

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
    };
    return traits;
}

std::string SetSMStoIsNotValidSql(const std::string& SrcTblName, std::int32_t RowID) {
    return "UPDATE " + SrcTblName + " SET IsNotValid = 1 WHERE RowID = " + std::to_string(RowID);
}

namespace {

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

std::string FinalizedSMSBoundSql(const std::string& SrcTblName) {
    return FinalizedSMSText(SrcTblName, "?", "?", "?", "?");
}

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
    host_.AddResult(host_.Traits().InitializeSuccessText, false);
    return result;
}

void TOutboxDispatcher::SetSMStoIsNotValid(const std::string& SrcTblName, std::int32_t RowID) {
    std::lock_guard lock(mutex_);
    try {
        host_.RowDone(TOutboxHost::TRowOutcome::Invalid, -1);
        connection_.Execute(SetSMStoIsNotValidSql(SrcTblName, RowID));
    } catch (const std::exception& E) {
        NoteFailure(E);
        host_.AddResult("SetSMStoIsNotValid Failed. (" + SrcTblName + "," + std::to_string(RowID) +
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
        host_.AddResult("FinalizedSMS Failed. (" + SrcTblName + "," + std::to_string(RowID) +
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
        host_.AddResult(std::string("SendedSMSMoveToSendItem Failed. Error = ") + E.what(),
                        host_.Traits().DashAfterFailedMove);
        return false;
    }
}

bool TOutboxDispatcher::RunCycleIfActive() {
    if (cycleRunning_ || !timerIsActived_.exchange(false)) return false;
    MultiSendSMS();
    return true;
}

void TOutboxDispatcher::MultiSendSMS() {
    // The host's flag alone cannot keep cycles apart: the panel re-arms it when the
    // settings are saved, possibly from inside a cycle's message processing.
    if (cycleRunning_.exchange(true)) return;
    struct CycleEnd {
        TOutboxDispatcher& d;
        ~CycleEnd() {
            d.dataset_.Clear();
            if (d.broken_ || d.closeAfterCycle_) d.connection_.Close();
            if (d.closeAfterCycle_) d.leaseKeeper_.Stop();
            if (!d.host_.Traits().KeepSenderLock || !d.connection_.Connected())
                d.senderLock_.Release();
            d.abandon_.Reset();
            if (d.closeAfterCycle_) d.stopRequested_ = false;
            d.broken_ = false;
            d.closeAfterCycle_ = false;
            d.cycleThread_ = std::thread::id();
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
    if (journal_ && (!AcquireSender() || !JournalPass())) return;
    if (dataset_.RecordCount() == 0) return;

    // Every column is found before the first send: a table without one of them must
    // not cost a provider call whose outcome cannot be written back.
    const int fID = dataset_.FieldIndex("ID");
    const int fRowID = dataset_.FieldIndex("RowID");
    const int fMessage = dataset_.FieldIndex("Message");
    const int fMobile = dataset_.FieldIndex("Mobile_Number");
    const int fTry = dataset_.FieldIndex("Send_Number_Try");

    for (dataset_.First(); !dataset_.Eof(); dataset_.Next()) {
        // A lost connection cannot record what is sent now; the rest waits for the
        // next cycle, which reconnects. A stop request ends the cycle the same way.
        if (broken_ || stopRequested_) break;

        // All of the row is read before the send, for the same reason.
        TRow row;
        row.ID = dataset_.FieldAt(fID).AsString();
        try {
            row.RowID = dataset_.FieldAt(fRowID).AsInteger();
            row.ReadTries = row.Tries = dataset_.FieldAt(fTry).AsInteger();
        } catch (const db::EDatabaseError& E) {
            // A value no server column could hold (the embedded database does not enforce
            // column types, and other programs write the outbox): this row's outcome could
            // not be recorded, so it is not sent, and it must not hold up the rows after it.
            host_.AddResult("ID : (" + row.ID + " ) " + E.what(), true);
            continue;
        }
        if (row.Tries != INT32_MAX) ++row.Tries;
        row.Message = dataset_.FieldAt(fMessage).AsString();
        row.Mobile = dataset_.FieldAt(fMobile).AsString();

        if (!TSMSUtil::ValidateMessage(row.Message, log)) {
            SetSMStoIsNotValid(kOutboxTable, row.RowID);
            host_.AddResult("ID : (" + row.ID + traits.InvalidMessageText, true);
            continue;
        }
        if (!TSMSUtil::ValidateNumbers(row.Mobile, log)) {
            SetSMStoIsNotValid(kOutboxTable, row.RowID);
            host_.AddResult("ID : (" + row.ID + traits.InvalidNumberText, true);
            continue;
        }
        // In doubt, claimed by another sender, or accepted with its outcome still to be
        // written: not this cycle's to send.
        if (blocked_.count(row.RowID)) continue;
        host_.ProcessMessages();
        if (stopRequested_) break;

        bool endCycle = false;
        SendRow(row, host_.GetActiveNumber(), endCycle);
        if (endCycle) break;
    }
    if (journal_ && !broken_) {
        DropPrefetch();
        FlushRelease();
    }
}

void TOutboxDispatcher::SendRow(const TRow& row, const std::string& activeNumber, bool& endCycle) {
    std::string sender = activeNumber;
    if (journal_) {
        std::string why;
        switch (ClaimFor(row, sender, why)) {
            case TClaim::Claimed:
                break;
            case TClaim::Gone:
                return;
            case TClaim::Locked:
                host_.AddResult("ID : (" + row.ID +
                                    " ) is locked by another session of the database; it is "
                                    "tried again in the next cycle.",
                                true);
                return;
            case TClaim::Held:
                host_.AddResult("ID : (" + row.ID + " ) is being sent by another sender (" + why +
                                    "); it is left to that sender.",
                                true);
                return;
            case TClaim::Failed:
                // What cannot be recorded is not sent.
                host_.AddResult("ID : (" + row.ID +
                                    " ) was not sent: the send journal cannot record it (" + why +
                                    "). The cycle ends here.",
                                true);
                endCycle = true;
                return;
        }
    }

    // Each row records its own outcome only: a call that leaves SmsId alone (no
    // answer) or raises must not inherit the previous row's identifier or code.
    std::int32_t SmsId = 0;
    std::int32_t StatusCode = -1;
    sendsms::TSendDetail detail;
    const auto began = std::chrono::steady_clock::now();
    try {
        const ArrayOfString arToNumbers{row.Mobile};
        StatusCode = sendsms::SendSmsDetailed(host_.GetPanelUser(), host_.GetPanelPass(),
                                              arToNumbers, sender, row.Message, host_.GetIsFlash(),
                                              SmsId, detail, &abandon_);
    } catch (const std::exception& E) {
        StatusCode = -1;
        SmsId = 0;
        detail = {};
        host_.AddResult(std::string(kProviderFailed) + E.what(), true);
    }
    const bool doubt = StatusCode != 0 && sendsms::InDoubt(detail.Reach);
    host_.RowDone(
        StatusCode == 0 ? TOutboxHost::TRowOutcome::Sent : TOutboxHost::TRowOutcome::Refused,
        detail.Reach == TReach::Answered || detail.Reach == TReach::Refused
            ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                  .count()
            : -1);

    std::string sMessage = TSMSUtil::GetMessageStatusText(StatusCode);
    if (StatusCode == 0) sMessage += "\r\nSmsId = " + std::to_string(SmsId);
    // On the embedded database an accepted row's outcome and its move are one commit: half
    // the cost of two, and nothing can leave the row accepted but unmoved between them.
    const bool together = journal_ && StatusCode == 0 && BeginOutcome();
    // A report that fails (a log that cannot be written) ends the cycle by an exception:
    // what was written is committed then, and the row is looked after by the next cycle.
    struct TOpenOutcome {
        TOutboxDispatcher* d;
        ~TOpenOutcome() {
            if (d) d->CloseOutcome();
        }
    } open{together ? this : nullptr};
    const bool writtenTogether =
        journal_ && !doubt && !together && WriteOutcomeTogether(row, SmsId, StatusCode, sender);
    bool recorded =
        writtenTogether || TryFinalizedSMS(kOutboxTable, row.RowID, SmsId, StatusCode, row.Tries);
    host_.AddResult(sMessage, true);
    if (together) {
        if (recorded) TryMove(kOutboxTable, row.RowID);
        open.d = nullptr;
        recorded = EndOutcome(row, recorded);
    }

    if (!journal_) {
        if (StatusCode == 0) SendedSMSMoveToSendItem(kOutboxTable, row.RowID);
        // Sending on would cost a message whose outcome cannot be written either, in every
        // cycle, once per row.
        if (!recorded) endCycle = true;
        return;
    }
    if (doubt) {
        KeepInDoubt(row, detail);
    } else if (StatusCode == 0 && !recorded) {
        KeepAccepted(row, SmsId);
    } else {
        if (writtenTogether) return;
        if (StatusCode == 0 && !together) TryMove(kOutboxTable, row.RowID);
        DeferRelease(row);
    }
}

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

bool TOutboxDispatcher::EndOutcome(const TRow& row, bool keep) {
    std::lock_guard lock(mutex_);
    const TJournalSql& sql = JournalSqlFor(db::Dialect::SQLite);
    if (keep) {
        try {
            connection_.Execute(sql.Commit, {});
            return true;
        } catch (const std::exception& E) {
            NoteFailure(E);
            host_.AddResult(
                "ID : (" + row.ID + " ) its outcome could not be committed (" + E.what() + ").",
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
        std::lock_guard lock(mutex_);  // waits for a cycle on another thread
        leaseKeeper_.Stop();
        if (connection_.Connected() && journal_) FlushRelease();
        connection_.Close();
        dataset_.Clear();
        senderLock_.Release();
        abandon_.Reset();
    }
    stopRequested_ = false;
}

}  // namespace kavar::outbox
