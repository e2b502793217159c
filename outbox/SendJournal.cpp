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
    // Longer than a claim is needed for, from the insert to the end of the call.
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
                                             Text(LeaseSeconds())};
    if (!pendingReleases_.empty()) {
        // The releases of the rows done with and this claim in one commit: a commit each
        // costs more than all the statements together.
        try {
            connection_.Execute(sql.Begin, {});
            try {
                for (const TRow& done : pendingReleases_)
                    connection_.Execute(sql.Release, {Text(done.RowID), Owner()});
                connection_.Execute(sql.Claim, values);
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
            own_.erase(row.RowID);
            return TClaim::Claimed;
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
        connection_.Execute(sql.Claim, values);
        own_.erase(row.RowID);
        return TClaim::Claimed;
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
