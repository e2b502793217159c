// The dispatcher's send journal, one row's steps: the claim, its release, a row put in
// doubt, an accepted outcome the database refused. The pass before a cycle's rows is in
// JournalPass.cpp. See docs/database.md.
#include <algorithm>
#include <climits>
#include <ctime>

#include "outbox/Dispatcher.h"
#include "outbox/JournalInternal.h"
#include "outbox/JournalSql.h"
#include "outbox/OutcomeFile.h"
#include "outbox/SenderIdentity.h"
#include "outbox/Settlement.h"
#include "platform/profile/profile.h"

namespace kavar::outbox {

const char* const kProtectionOffText =
    "Crash protection is off: the database has no send journal (table Send_Journal). Running "
    "the database installer turns it on.";

using sendsms::TReach;

using namespace journal;

void TOutboxDispatcher::DetectJournal() {
    const TJournalSql* sql = FindJournalSql(connection_.GetDialect());
    // A dialect without the journal's statements works as a database without the journal.
    journal_ = sql != nullptr && connection_.Query(sql->Exists).RecordCount() > 0;
    const std::string ini = TSMSUtil::ApplicationExeName + "/KavarConfig.ini";
    settleAfterSec_ = std::max(0, profile::ReadInteger(ini, "Sending", "SettleAfterSec", 15));
    leaseSec_ = std::max(3, profile::ReadInteger(ini, "Sending", "LeaseSec", 30));
    // The embedded database has one sender (its lock proves a sender dead); a server may
    // have several, which go by the leases.
    if (journal_ && connection_.GetDialect() != db::Dialect::SQLite)
        leaseKeeper_.Start(ConnectionSettingsOf(host_.GetAppSetting()), Owner(), leaseSec_,
                           sql->RenewAll);
    else
        leaseKeeper_.Stop();
}

void TOutboxDispatcher::RefreshJournal() {
    std::lock_guard lock(mutex_);
    if (connection_.Connected()) DetectJournal();
}

void TOutboxDispatcher::SayJournalMissing() {
    if (journal_ || journalMissingSaid_) return;
    journalMissingSaid_ = true;
    Report(kProtectionOffText, false);
}

const std::string& TOutboxDispatcher::Owner() {
    if (owner_.empty())
        owner_ = ThisSender(TSMSUtil::CallerProg, TSMSUtil::ApplicationExeName).Text();
    return owner_;
}

std::string TOutboxDispatcher::DatabaseKey() const {
    const TAppSetting setting = host_.GetAppSetting();
    return setting.SQL_ServerName + "|" + setting.SQL_DBName;
}

int TOutboxDispatcher::LeaseSeconds() const {
    if (leaseKeeper_.Running()) return leaseSec_;
    // Not renewed while a claim is held: longer than a claim is needed for, from the insert
    // to the end of the call.
    return static_cast<int>(sendsms::ExchangeTimeoutMs() / 1000) + 120;
}

std::int64_t TOutboxDispatcher::SettleAfterFor(std::int64_t began, bool answerCame) const {
    if (answerCame) return NowUtc() + settleAfterSec_;
    // No answer: the provider may still be working on it, as long again as the call could
    // have taken, and then it needs its time to list it.
    const std::int64_t timeout = sendsms::ExchangeTimeoutMs() / 1000;
    return began + timeout + std::max<std::int64_t>(settleAfterSec_, timeout);
}

bool TOutboxDispatcher::AcquireSender() {
    if (connection_.GetDialect() != db::Dialect::SQLite) return true;
    const db::ConnectionTarget target =
        db::ResolveTarget(ConnectionSettingsOf(host_.GetAppSetting()));
    if (target.kind != db::ConnectionTarget::Kind::SQLiteFile) return true;
    std::string why;
    if (senderLock_.Acquire(target.SQLitePath, Owner(), why)) {
        senderRefusal_.clear();
        return true;
    }
    if (why != senderRefusal_) {
        senderRefusal_ = why;
        Report("Another sender is sending from this database (" + why +
                   "); this program sends nothing while it does.",
               true);
    }
    return false;
}

TOutboxDispatcher::TClaim TOutboxDispatcher::Claim(TRow& row, const std::string& sender,
                                                   std::string& why) {
    std::lock_guard lock(mutex_);
    const TJournalSql& sql = JournalSqlFor(connection_.GetDialect());
    row.Began = NowUtc();
    const std::vector<std::string> values = {Text(row.RowID),
                                             row.ID,
                                             row.Mobile,
                                             row.Message,
                                             sender,
                                             Text(row.Began),
                                             Text(SettleAfterFor(row.Began, false)),
                                             Text(row.Tries),
                                             Owner(),
                                             Text(LeaseSeconds()),
                                             Text(row.RowID),
                                             Text(row.ReadTries)};
    // The claim inserted a row; or the outbox row is held by another sender, locked by
    // another session, or changed since the cycle read it.
    const auto claimed = [&](std::int64_t inserted) {
        own_.erase(row.RowID);
        return inserted == 1 ? TClaim::Claimed : NotClaimed(row, why);
    };
    if (pendingReleases_.size() == 1 && !sql.ReleaseAndClaim.empty()) {
        const TRow done = pendingReleases_.front();
        std::vector<std::string> both = {Text(done.RowID), Owner()};
        both.insert(both.end(), values.begin(), values.end());
        try {
            const std::int64_t inserted = connection_.Execute(sql.ReleaseAndClaim, both);
            pendingReleases_.clear();
            own_.erase(done.RowID);
            return claimed(inserted);
        } catch (const std::exception& E) {
            NoteFailure(E);
            if (broken_) {
                why = E.what();
                return TClaim::Failed;
            }
        }
        FlushRelease();
    } else if (!pendingReleases_.empty()) {
        // The releases of the rows done with and this claim in one commit: a commit each
        // costs more than all the statements together.
        std::int64_t inserted = 0;
        try {
            connection_.Execute(sql.Begin, {});
            try {
                for (const TRow& done : pendingReleases_)
                    connection_.Execute(sql.Release, {Text(done.RowID), Owner()});
                inserted = connection_.Execute(sql.Claim, values);
                connection_.Execute(sql.Commit, {});
            } catch (...) {
                try {
                    connection_.Execute(sql.Rollback);
                } catch (const std::exception&) {
                    // The first error is the one that counts; the claim is tried alone below.
                }
                throw;
            }
            for (const TRow& done : pendingReleases_) own_.erase(done.RowID);
            pendingReleases_.clear();
            return claimed(inserted);
        } catch (const std::exception& E) {
            NoteFailure(E);
            if (broken_) {
                why = E.what();
                return TClaim::Failed;
            }
        }
        FlushRelease();
    }
    try {
        return claimed(connection_.Execute(sql.Claim, values));
    } catch (const std::exception& E) {
        NoteFailure(E);
        why = E.what();
    }
    // A key that is taken is another sender's claim; anything else keeps the row unsent.
    try {
        db::Recordset holder = connection_.Query(sql.HolderPrefix + Text(row.RowID));
        if (holder.RecordCount() > 0) {
            why = holder.Value(0, 0).AsString();
            return TClaim::Held;
        }
    } catch (const std::exception& E) {
        NoteFailure(E);
    }
    return TClaim::Failed;
}

TOutboxDispatcher::TClaim TOutboxDispatcher::ClaimFor(TRow& row, std::string& sender,
                                                      std::string& why) {
    // A claim made ahead for another row is not this one's: let go.
    if (prefetch_.Made && prefetch_.Row.RowID != row.RowID) DropPrefetch();
    if (!prefetch_.Made) return Claim(row, sender, why);
    const TPrefetch made = prefetch_;
    prefetch_ = {};
    // Held, locked or changed then; it may be free now.
    if (!made.Claimed) return Claim(row, sender, why);
    own_.erase(row.RowID);
    row.Began = made.Row.Began;
    sender = made.Sender;
    return TClaim::Claimed;
}

bool TOutboxDispatcher::NextToClaim(TRow& next) {
    const int fID = dataset_.FindField("ID"), fRowID = dataset_.FindField("RowID"),
              fMessage = dataset_.FindField("Message"),
              fMobile = dataset_.FindField("Mobile_Number"),
              fTry = dataset_.FindField("Send_Number_Try");
    for (int at = dataset_.RecNo(); at < dataset_.RecordCount(); ++at) {
        TRow row;
        try {
            row.RowID = dataset_.Value(at, fRowID).AsInteger();
            row.ReadTries = row.Tries = dataset_.Value(at, fTry).AsInteger();
        } catch (const db::EDatabaseError&) {
            return false;
        }
        row.Message = dataset_.Value(at, fMessage).AsString();
        row.Mobile = dataset_.Value(at, fMobile).AsString();
        // The validators' own rule, checked without their report: a row they refuse is
        // reported in its turn, after this row's lines.
        if (Trim(row.Message).empty() || Trim(row.Mobile).empty()) return false;
        if (blocked_.count(row.RowID)) continue;
        if (row.Tries != INT32_MAX) ++row.Tries;
        row.ID = dataset_.Value(at, fID).AsString();
        next = row;
        return true;
    }
    return false;
}

bool TOutboxDispatcher::WriteOutcomeTogether(const TRow& row, std::int32_t SmsId,
                                             std::int32_t StatusCode, const std::string& sender) {
    std::lock_guard lock(mutex_);
    if (!connection_.Connected() || connection_.GetDialect() != db::Dialect::PostgreSQL || broken_)
        return false;
    const TJournalSql& sql = JournalSqlFor(connection_.GetDialect());
    std::vector<db::Connection::Statement> batch;
    for (const TRow& done : pendingReleases_)
        batch.push_back({sql.Release, {Text(done.RowID), Owner()}});
    // Bound, as the statement runs alone: prepared once, not planned for every row.
    batch.push_back({FinalizedSMSBoundSql(kOutboxTable),
                     {Text(SmsId), Text(StatusCode), Text(row.Tries), Text(row.RowID)}});
    if (StatusCode == 0) batch.push_back({SendedSMSMoveToSendItemSql(kOutboxTable, row.RowID), {}});
    TRow next;
    // Rows in flight are claimed as their turn comes: none is claimed ahead of them.
    // A row already claimed ahead (its call may be out) is not claimed twice.
    const bool ahead = !pipelined_ && !stopRequested_ && !prefetch_.Made && NextToClaim(next);
    const std::int64_t began = NowUtc();
    next.Began = began;
    if (ahead) {
        batch.push_back(
            {sql.ReleaseAndClaim,
             {Text(row.RowID), Owner(), Text(next.RowID), next.ID, next.Mobile, next.Message,
              sender, Text(began), Text(SettleAfterFor(began, false)), Text(next.Tries), Owner(),
              Text(LeaseSeconds()), Text(next.RowID), Text(next.ReadTries)}});
    } else {
        batch.push_back({sql.Release, {Text(row.RowID), Owner()}});
    }
    std::int64_t claimed = 0;
    try {
        claimed = connection_.ExecuteBatch(batch);
    } catch (const std::exception& E) {
        // Nothing of it was written: the statements run again one by one, each reporting
        // its own failure as always.
        NoteFailure(E);
        return false;
    }
    for (const TRow& done : pendingReleases_) own_.erase(done.RowID);
    pendingReleases_.clear();
    own_.erase(row.RowID);
    if (ahead) {
        prefetch_ = {true, claimed == 1, next, sender};
        // Let go by a later cycle if this one ends before the row's turn.
        if (claimed == 1) own_[next.RowID] = {TOwnRow::TState::Released, next, 0};
    }
    return true;
}

void TOutboxDispatcher::DropPrefetch() {
    const TPrefetch made = prefetch_;
    prefetch_ = {};
    if (made.Made && made.Claimed) DeferRelease(made.Row);
}

TOutboxDispatcher::TClaim TOutboxDispatcher::NotClaimed(const TRow& row, std::string& why) {
    const TJournalSql& sql = JournalSqlFor(connection_.GetDialect());
    try {
        db::Recordset holder = connection_.Query(sql.HolderPrefix + Text(row.RowID));
        if (holder.RecordCount() > 0) {
            why = holder.Value(0, 0).AsString();
            return TClaim::Held;
        }
        if (connection_.Query(UnchangedRowSql(row.RowID, row.ReadTries)).RecordCount() > 0)
            return TClaim::Locked;
    } catch (const std::exception& E) {
        NoteFailure(E);
    }
    return TClaim::Gone;
}

void TOutboxDispatcher::DeferRelease(const TRow& row) { pendingReleases_.push_back(row); }

void TOutboxDispatcher::FlushRelease() {
    std::vector<TRow> rows;
    rows.swap(pendingReleases_);
    for (const TRow& row : rows) Release(row);
}

void TOutboxDispatcher::Release(const TRow& row) {
    std::lock_guard lock(mutex_);
    try {
        connection_.Execute(JournalSqlFor(connection_.GetDialect()).Release,
                            {Text(row.RowID), Owner()});
        own_.erase(row.RowID);
    } catch (const std::exception& E) {
        NoteFailure(E);
        // Kept back until the journal lets go of it.
        own_[row.RowID] = {TOwnRow::TState::Released, row, 0};
        Report(Row(row.ID) + "stays claimed in the send journal (" + E.what() +
                   "); it is let go in a later cycle.",
               true);
    }
}

void TOutboxDispatcher::KeepInDoubt(const TRow& row, const sendsms::TSendDetail& detail) {
    std::lock_guard lock(mutex_);
    const bool answerCame = detail.Reach == TReach::AnswerLost;
    try {
        connection_.Execute(
            JournalSqlFor(connection_.GetDialect()).MarkDoubt,
            {Text(SettleAfterFor(row.Began, answerCame)), Text(row.RowID), Owner()});
        own_.erase(row.RowID);
    } catch (const std::exception& E) {
        NoteFailure(E);
        // The claim holds the row in any case; this sender remembers why.
        own_[row.RowID] = {TOwnRow::TState::InDoubt, row, 0};
    }
    const std::string why = answerCame         ? "its answer could not be read"
                            : detail.Abandoned ? "the call was abandoned at a stop"
                                               : "no answer came";
    Report(Row(row.ID) + "is in doubt: the provider may have received it (" + why +
               "). It is settled with the provider's list of sent messages before it "
               "is sent again.",
           true);
}

void TOutboxDispatcher::KeepAccepted(const TRow& row, std::int32_t smsId) {
    std::lock_guard lock(mutex_);
    std::string where;
    try {
        if (connection_.Execute(JournalSqlFor(connection_.GetDialect()).RecordAccepted,
                                {Text(smsId), Text(row.RowID), Owner()}) == 1)
            where = "the send journal";
    } catch (const std::exception& E) {
        NoteFailure(E);
    }
    if (where.empty()) {
        TOutcomeFile file(TSMSUtil::ApplicationExeName);
        try {
            file.Append({DatabaseKey(), row.RowID, row.ID, smsId, row.Tries});
            where = file.Path();
        } catch (const std::exception& E) {
            where = std::string("this program's memory only (") + E.what() + ")";
            // This process never sends it again; its claim (or, with this process gone,
            // the settlement of that claim) keeps others from it.
            own_[row.RowID] = {TOwnRow::TState::Accepted, row, smsId};
        }
    }
    Report(Row(row.ID) + "was accepted (SmsId = " + Text(smsId) +
               ") but the database did not take the outcome; it is kept in " + where +
               " and written once the database takes writes again.",
           true);
}

bool TOutboxDispatcher::RecordAccepted(const TRow& row, std::int32_t smsId) {
    if (!TryFinalizedSMS(kOutboxTable, row.RowID, smsId, 0, row.Tries)) return false;
    TryMove(kOutboxTable, row.RowID);
    std::lock_guard lock(mutex_);
    try {
        connection_.Execute(JournalSqlFor(connection_.GetDialect()).Forget, {Text(row.RowID)});
        own_.erase(row.RowID);
    } catch (const std::exception& E) {
        NoteFailure(E);
        own_[row.RowID] = {TOwnRow::TState::Released, row, 0};
    }
    return true;
}

}  // namespace kavar::outbox
