// The outbox dispatcher: the send cycle that turns the pending rows of Outbox_High_Auto
// into provider calls, writes each outcome back, flags rows that can never be sent and
// moves accepted rows to Sent_Item. One implementation for both programs; what differs
// between the service and the panel comes through TOutboxHost.
//
// On a database with the send journal (Send_Journal, made by the installer) every message
// goes out once: a row is claimed in the journal before its request leaves, a row whose
// request may have reached the provider without a known outcome is settled with the
// provider's list of sent messages before it is sent again, and an accepted outcome the
// database refuses is kept (in the journal, else in Journal/outcomes) until it can be
// written. Without the journal the cycle is the system's own, but for one mend: a cycle
// whose outcome write fails ends at that row. docs/database.md has the whole design.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outbox/LeaseKeeper.h"
#include "outbox/SenderLock.h"
#include "platform/db/db.h"
#include "shared/uSendSmsWSDetail.h"
#include "shared/uSmsUtils.h"

namespace kavar::outbox {

struct TDoubt;

// The fixed texts and switches of one program's copy of the cycle.
struct TOutboxHostTraits {
    std::string InvalidAccountText;
    std::string InvalidSenderText;
    std::string InvalidMessageText;  // follows "ID : (" and the row's ID
    std::string InvalidNumberText;   // likewise
    bool ReportRowCount = false;     // "SMSDataset_High.RecordCount : " + rows
    std::string InitializeSuccessText;
    bool DashAfterFailedMove = false;
    // Initialise the component runtime around the database work. Linux has none; the
    // scopes stay so the structure of the service's copy is kept.
    bool ComGuard = false;
    // Keep the embedded database's sender lock from the first cycle until the connection
    // is closed (the service); otherwise it is held only while a cycle runs (the panel,
    // which sends only while the service does not).
    bool KeepSenderLock = false;
    // The one line of a cycle that [Sending] StopOnAccountRefusal ended: the provider
    // refused the account ({code}), or could not be reached for several rows in a row;
    // {rows} rows were left for later. PauseText follows when the next cycles wait {pause}
    // seconds.
    std::string StopAccountText;
    std::string StopUnreachableText;
    std::string PauseText;
};
const TOutboxHostTraits& ServiceTraits();
const TOutboxHostTraits& PanelTraits();

// Everything the cycle needs from the program that runs it.
class TOutboxHost {
  public:
    virtual ~TOutboxHost() = default;
    virtual const TOutboxHostTraits& Traits() const = 0;
    // A report: the text, and when AddLine the line of 34 dashes after it. May throw
    // (a log that cannot be written); the error then ends the cycle.
    virtual void AddResult(const std::string& msg, bool AddLine) = 0;
    // The settings in force; the database values are read when the connection opens.
    virtual TAppSetting GetAppSetting() = 0;
    // The account used to validate and to send.
    virtual std::string GetPanelUser() = 0;
    virtual std::string GetPanelPass() = 0;
    virtual std::string GetActiveNumber() = 0;
    virtual bool GetIsFlash() = 0;
    // Lets the host's thread handle its pending messages once (ticks, input). A tick
    // handled here cannot start a second cycle.
    virtual void ProcessMessages() = 0;

    // For the host's figures, on the cycle's thread; must not throw. The rows the cycle
    // found pending, then what each row came to: the provider's answer time in
    // milliseconds, -1 when no answer came.
    enum class TRowOutcome { Sent, Refused, Invalid };
    virtual void RowsFound(int /*rows*/) {}
    virtual void RowDone(TRowOutcome /*outcome*/, double /*answerMs*/) {}
};

// Said once, at the first cycle, on a database without the send journal.
extern const char* const kProtectionOffText;

// The statement texts, byte for byte as the server receives them.
extern const char* const kOutboxQuery;
extern const char* const kOutboxTable;  // "Outbox_High_Auto"
std::string SetSMStoIsNotValidSql(const std::string& SrcTblName, std::int32_t RowID);
std::string FinalizedSMSSql(const std::string& SrcTblName, std::int32_t RowID, std::int32_t SmsId,
                            std::int32_t ResultCode, std::int32_t Send_Number_Try);
// FinalizedSMS with its values as "?" markers, bound in the order SmsId, ResultCode,
// Send_Number_Try, RowID.
std::string FinalizedSMSBoundSql(const std::string& SrcTblName);
std::string SendedSMSMoveToSendItemSql(const std::string& SrcTblName, std::int32_t SrcID);

// The connection values of the settings, with the ODBC driver from the optional key
// [DATABASE] SQL_OdbcDriver of KavarConfig.ini in TSMSUtil::ApplicationExeName, and
// that folder as the home of the embedded database.
db::ConnectionSettings ConnectionSettingsOf(const TAppSetting& AppSetting);

class TOutboxDispatcher {
  public:
    explicit TOutboxDispatcher(TOutboxHost& host);
    ~TOutboxDispatcher();
    TOutboxDispatcher(const TOutboxDispatcher&) = delete;
    TOutboxDispatcher& operator=(const TOutboxDispatcher&) = delete;

    // Opens the connection when it is not open and re-runs the outbox query (only opens
    // it when ConnectOnly). Reports and returns false on failure.
    bool InitializeDatabase(bool ConnectOnly = false);
    // One send cycle. Sets TimerIsActived at its end, whichever way it ends. Returns at
    // once, touching nothing, while another cycle runs (on any thread, or further up
    // this thread's stack).
    void MultiSendSMS();
    void SetSMStoIsNotValid(const std::string& SrcTblName, std::int32_t RowID);
    void FinalizedSMS(const std::string& SrcTblName, std::int32_t RowID, std::int32_t SmsId,
                      std::int32_t ResultCode, std::int32_t Send_Number_Try);
    void SendedSMSMoveToSendItem(const std::string& SrcTblName, std::int32_t SrcID);

    // The host's cycle flag: true while a cycle may start.
    bool TimerIsActived() const { return timerIsActived_; }
    void SetTimerIsActived(bool value) { timerIsActived_ = value; }
    // The last step of a send-timer tick: when TimerIsActived and no cycle runs, clear
    // the flag and run a cycle. Returns whether a cycle ran.
    bool RunCycleIfActive();
    bool CycleRunning() const { return cycleRunning_; }

    // Closes the connection; safe from any thread. A cycle running on another thread
    // ends after its current row and the call waits for it; a provider call still running
    // kStopGrace after the request is abandoned (its row is then in doubt). Called from
    // inside a cycle (re-entrantly) it ends that cycle after the current row and closes
    // then.
    void CloseConnection();
    static constexpr std::chrono::milliseconds kStopGrace{2000};
    // Whether the open database has the send journal; RefreshJournal looks again (the
    // installer has just made it).
    bool JournalPresent() const { return journal_; }
    void RefreshJournal();
    // Waits for a cycle running on another thread.
    bool Connected();
    // The connection, for the installer's statements on the panel's thread.
    db::Connection& Connection() { return connection_; }

  private:
    class TComScope;
    class TRowDivert;
    // One outbox row as the cycle read it.
    struct TRow {
        std::int32_t RowID = 0;
        std::string ID;
        std::string Mobile;
        std::string Message;
        std::int32_t Tries = 0;      // Send_Number_Try to record with the outcome
        std::int32_t ReadTries = 0;  // Send_Number_Try as the cycle read it
        std::int64_t Began = 0;      // when its send began (seconds, UTC): the claim's time
    };
    // A row's reports kept back until the rows before it have written theirs: log entries
    // (the shared code's own lines) and the host's reports, in the order they came.
    struct TReport {
        bool ToLog = false;  // TSMSUtil::Logger, else the host's AddResult
        std::string Text;
        bool AddLine = false;
    };
    struct TSlot {
        TRow Row;
        std::string Sender;                               // the number its claim recorded
        std::chrono::steady_clock::time_point Started{};  // when its request went out
        bool Done = false;
        std::vector<TReport> Reports;
    };
    enum class TRead { Send, Skip, End };
    // Why StopOnAccountRefusal ended this cycle.
    enum class TStop { None, Account, Unreachable };
    // What this sender knows of one of its journal rows that the database may not know
    // yet (a write that failed).
    struct TOwnRow {
        enum class TState { Released, InDoubt, Accepted } State = TState::Released;
        TRow Row;
        std::int32_t SmsId = 0;
    };
    // Locked: another session holds the outbox row's lock. Gone: the row is no longer the
    // pending row the cycle read (another sender finished it).
    enum class TClaim { Claimed, Held, Locked, Gone, Failed };

    void RunCycle();
    // A report of the cycle: to the host, or kept with the row being handled (pipeline).
    void Report(const std::string& msg, bool AddLine);
    // ---- the rows (SendRows.cpp)
    // Reads the next row of the snapshot. Rows that can never be sent are flagged and
    // reported, rows this cycle must not send are passed over (both Skip).
    TRead ReadRow(TRow& row);
    // ReadRow, then the host's messages before the row's send; End also at a stop (the row
    // read is then not counted as tried).
    TRead NextRow(TRow& row);
    void SendSerially();
    void SendRow(TRow& row, std::string sender, bool& endCycle);
    // The claim of a row about to go out (with the journal); false when it must not go out.
    // `sender` becomes the number the claim recorded (a claim made ahead keeps its own).
    bool ClaimRow(TRow& row, std::string& sender, bool& endCycle);
    // What the provider's answer does to the row: its outcome, its report, its move, its
    // claim; and what it does to the cycle (StopOnAccountRefusal, MaxTries).
    // answerMs: how long the provider took to answer; -1 when it did not.
    void RecordOutcome(const TRow& row, const std::string& sender, std::int32_t StatusCode,
                       std::int32_t SmsId, const sendsms::TSendDetail& detail, double answerMs,
                       bool& endCycle);
    void NoteForStop(std::int32_t StatusCode, const sendsms::TSendDetail& detail, bool& endCycle);
    void EndStoppedCycle();
    // ---- rows one at a time, the next call out while an outcome is written (SendAhead.cpp)
    void SendAhead();
    // Whether the row the cycle reads next is the one claimed ahead, claimed.
    bool NextClaimedAhead();
    // Claims the row after the one being sent, while its call is out (none claimed ahead).
    void ClaimAhead(const std::string& sender);
    // ---- many rows in flight (Pipeline.cpp)
    void SendPipelined();
    void WriteReports(std::deque<TSlot>& slots);
    bool NoteFailure(const std::exception& e);
    bool TryFinalizedSMS(const std::string& SrcTblName, std::int32_t RowID, std::int32_t SmsId,
                         std::int32_t ResultCode, std::int32_t Send_Number_Try);
    bool TryMove(const std::string& SrcTblName, std::int32_t SrcID);
    // An accepted row's update and move in one transaction (embedded database); EndOutcome
    // commits when `keep`, else rolls back, and says whether the outcome was committed.
    bool BeginOutcome();
    bool EndOutcome(const TRow& row, bool keep);
    // The transaction left open by an error that ends the cycle: committed if it can be.
    void CloseOutcome() noexcept;
    // On a server that takes statements together (PostgreSQL), an answered row's outcome
    // (and an accepted row's move), its release and the claim of the next row to send, in
    // one round trip; false (nothing written) where they cannot go together or failed.
    bool WriteOutcomeTogether(const TRow& row, std::int32_t SmsId, std::int32_t StatusCode,
                              const std::string& sender);
    // The next row of this cycle's snapshot that will be sent, when nothing is reported
    // before its send (a row that cannot be read or validated ends the look).
    bool NextToClaim(TRow& next);

    // ---- the send journal (SendJournal.cpp)
    // After a connection opened: whether the journal is there; says once when it is not.
    void DetectJournal();
    void SayJournalMissing();
    const std::string& Owner();
    std::string DatabaseKey() const;
    // The embedded database's one-sender lock; false (reported) when another sender has it.
    bool AcquireSender();
    // Before the rows: outcomes waiting to be written, claims of senders that stopped, rows
    // in doubt, accepted rows left in the outbox. Fills blocked_; false (reported) when the
    // cycle must send nothing.
    bool JournalPass();
    void ReplayOutcomes();
    void SettleDoubts(const std::vector<TRow>& rows, const std::vector<TDoubt>& doubts,
                      const std::vector<std::int64_t>& settleAfter);
    void MoveStranded();
    // Records an accepted outcome that the journal or the file kept, then moves the row.
    bool RecordAccepted(const TRow& row, std::int32_t smsId);
    TClaim Claim(TRow& row, const std::string& sender, std::string& why);
    // The claim made ahead with the previous row's outcome, when it was this row's; else
    // Claim. `sender` becomes the number the claim recorded.
    TClaim ClaimFor(TRow& row, std::string& sender, std::string& why);
    TClaim NotClaimed(const TRow& row, std::string& why);
    // A claim made ahead that was not used (the cycle ended before its row) is let go.
    void DropPrefetch();
    void Release(const TRow& row);
    // A row done with: its claim goes with the next claim's commit, or at the cycle's end.
    void DeferRelease(const TRow& row);
    void FlushRelease();
    void KeepInDoubt(const TRow& row, const sendsms::TSendDetail& detail);
    void KeepAccepted(const TRow& row, std::int32_t smsId);
    std::int64_t SettleAfterFor(std::int64_t began, bool answerCame) const;
    int LeaseSeconds() const;

    TOutboxHost& host_;
    db::Connection connection_;
    db::Recordset dataset_;  // SMSDataset_High: the rows of the last query
    std::recursive_mutex mutex_;
    std::atomic<bool> timerIsActived_{false};
    std::atomic<bool> cycleRunning_{false};
    std::atomic<std::thread::id> cycleThread_{};
    std::atomic<bool> stopRequested_{false};
    bool closeAfterCycle_ = false;
    bool broken_ = false;  // the connection was lost during this cycle
    sendsms::TAbandon abandon_;
    std::vector<TRow> pendingReleases_;  // done with; released with the next claim
    // The claim made ahead, with the previous row's outcome (rows one at a time only).
    struct TPrefetch {
        bool Made = false;
        bool Claimed = false;  // else the row was held, locked or changed
        TRow Row;
        std::string Sender;
    } prefetch_;
    bool pipelined_ = false;  // several rows in flight this cycle

    // ---- the cycle's [Sending] settings and what they decided
    TSendingSetting sending_;
    struct {
        int ID = 0, RowID = 0, Message = 0, Mobile = 0, Tries = 0;
    } fields_;               // the columns of the snapshot
    TSlot* slot_ = nullptr;  // the row whose reports are kept back (pipeline)
    int rowsRead_ = 0;       // rows of the snapshot read so far
    int rowsAnswered_ = 0;   // rows of this cycle the provider answered
    TStop stop_ = TStop::None;
    std::int32_t stopCode_ = 0;
    int unreachableRun_ = 0;     // rows in a row whose call did not reach the provider
    std::int32_t pauseSec_ = 0;  // the pause after the last stopped cycle; 0: none
    std::chrono::steady_clock::time_point pausedUntil_{};

    bool journal_ = false;  // the open database has Send_Journal
    bool journalMissingSaid_ = false;
    std::string owner_;
    int settleAfterSec_ = 15;
    int leaseSec_ = 30;         // [Sending] LeaseSec: a claim's lease while the keeper renews it
    TLeaseKeeper leaseKeeper_;  // on a server database, where other senders may take over
    TSenderLock senderLock_;
    std::string senderRefusal_;  // the last refusal reported, so it is said once
    std::map<std::int32_t, TOwnRow> own_;
    std::set<std::int32_t> blocked_;  // rows this cycle must not send
    std::set<std::int32_t> strandedSaid_;
};

}  // namespace kavar::outbox
