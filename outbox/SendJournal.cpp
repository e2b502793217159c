// The dispatcher's send journal: claims, rows in doubt and their settlement, outcomes the
// database refused, accepted rows left in the outbox. See docs/database.md.
#include <algorithm>
#include <climits>
#include <ctime>

#include "outbox/Dispatcher.h"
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

namespace {

std::int64_t NowUtc() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Text(std::int64_t v) { return std::to_string(v); }

std::string Row(const std::string& id) { return "ID : (" + id + " ) "; }

std::int64_t Int64(const db::Field& f) {
    const std::string text = f.AsString();
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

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
    host_.AddResult(kProtectionOffText, false);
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
        host_.AddResult("Another sender is sending from this database (" + why +
                            "); this program sends nothing while it does.",
                        true);
    }
    return false;
}

TOutboxDispatcher::TClaim TOutboxDispatcher::Claim(const TRow& row, const std::string& sender,
                                                   std::string& why) {
    std::lock_guard lock(mutex_);
    const TJournalSql& sql = JournalSqlFor(connection_.GetDialect());
    claimBegan_ = NowUtc();
    const std::vector<std::string> values = {Text(row.RowID),
                                             row.ID,
                                             row.Mobile,
                                             row.Message,
                                             sender,
                                             Text(claimBegan_),
                                             Text(SettleAfterFor(claimBegan_, false)),
                                             Text(row.Tries),
                                             Owner(),
                                             Text(LeaseSeconds())};
    if (releasePending_) {
        // The previous row's release and this claim in one commit: a commit each costs more
        // than both statements together.
        try {
            connection_.Execute(sql.Begin, {});
            try {
                connection_.Execute(sql.Release, {Text(pendingRelease_.RowID), Owner()});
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
            releasePending_ = false;
            own_.erase(pendingRelease_.RowID);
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

void TOutboxDispatcher::DeferRelease(const TRow& row) {
    FlushRelease();
    pendingRelease_ = row;
    releasePending_ = true;
}

void TOutboxDispatcher::FlushRelease() {
    if (!releasePending_) return;
    releasePending_ = false;
    Release(pendingRelease_);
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
        host_.AddResult(Row(row.ID) + "stays claimed in the send journal (" + E.what() +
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
            {Text(SettleAfterFor(claimBegan_, answerCame)), Text(row.RowID), Owner()});
        own_.erase(row.RowID);
    } catch (const std::exception& E) {
        NoteFailure(E);
        // The claim holds the row in any case; this sender remembers why.
        own_[row.RowID] = {TOwnRow::TState::InDoubt, row, 0};
    }
    const std::string why = answerCame         ? "its answer could not be read"
                            : detail.Abandoned ? "the call was abandoned at a stop"
                                               : "no answer came";
    host_.AddResult(Row(row.ID) + "is in doubt: the provider may have received it (" + why +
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
    host_.AddResult(Row(row.ID) + "was accepted (SmsId = " + Text(smsId) +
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

void TOutboxDispatcher::ReplayOutcomes() {
    TOutcomeFile file(TSMSUtil::ApplicationExeName);
    const std::string database = DatabaseKey();
    std::vector<TOutcomeRecord> records = file.Load(database);
    for (const auto& [rowId, own] : own_) {
        if (own.State != TOwnRow::TState::Accepted) continue;
        if (std::none_of(records.begin(), records.end(),
                         [&](const TOutcomeRecord& r) { return r.RowID == rowId; }))
            records.push_back({database, rowId, own.Row.ID, own.SmsId, own.Row.Tries});
    }
    std::vector<std::int32_t> done;
    for (const TOutcomeRecord& r : records) blocked_.insert(r.RowID);
    for (const TOutcomeRecord& r : records) {
        TRow row;
        row.RowID = r.RowID;
        row.ID = r.ID;
        row.Tries = r.Tries;
        // The database still refuses: the others wait as well.
        if (!RecordAccepted(row, r.SmsId)) break;
        host_.AddResult(Row(r.ID) + "was accepted (SmsId = " + Text(r.SmsId) +
                            "); its outcome, kept while the database did not take it, is "
                            "recorded now.",
                        true);
        // Still in this cycle's snapshot of the outbox: it stays blocked.
        done.push_back(r.RowID);
    }
    if (done.empty()) return;
    try {
        file.Remove(database, done);
    } catch (const std::exception& E) {
        // Replayed once more later, which writes the same values again.
        host_.AddResult(
            std::string("The kept outcomes cannot be dropped from the file: ") + E.what(), true);
    }
}

bool TOutboxDispatcher::JournalPass() {
    FlushRelease();
    ReplayOutcomes();
    if (broken_) return false;

    const TJournalSql& sql = JournalSqlFor(connection_.GetDialect());
    db::Recordset rs;
    try {
        std::lock_guard lock(mutex_);
        rs = connection_.Query(sql.List);
    } catch (const std::exception& E) {
        NoteFailure(E);
        // Without it no row can be told free of a claim.
        host_.AddResult(std::string("The send journal cannot be read (") + E.what() +
                            "); this cycle sends nothing.",
                        true);
        return false;
    }

    const std::int64_t now = NowUtc();
    const bool onlySender = senderLock_.Held();
    std::vector<TRow> doubtRows;
    std::vector<TDoubt> doubts;
    std::vector<std::int64_t> settleAfter;
    const int fRowID = rs.FieldIndex("RowID"), fID = rs.FieldIndex("ID"),
              fMobile = rs.FieldIndex("Mobile_Number"), fMessage = rs.FieldIndex("Message"),
              fSender = rs.FieldIndex("Sender"), fBegan = rs.FieldIndex("Began"),
              fSettle = rs.FieldIndex("SettleAfter"), fTries = rs.FieldIndex("Tries"),
              fOwner = rs.FieldIndex("Owner"), fLease = rs.FieldIndex("LeaseUntil"),
              fState = rs.FieldIndex("State"), fSmsID = rs.FieldIndex("SmsID"),
              fOutbox = rs.FieldIndex("OutboxRowID"), fResult = rs.FieldIndex("OutboxResultCode"),
              fOutboxSmsID = rs.FieldIndex("OutboxSmsID"),
              fOutboxTries = rs.FieldIndex("OutboxTries"), fServerNow = rs.FieldIndex("ServerNow");

    for (rs.First(); !rs.Eof() && !broken_; rs.Next()) {
        TRow row;
        std::int32_t state = 0, smsId = 0, outboxSmsId = 0, outboxTries = 0;
        try {
            row.RowID = rs.FieldAt(fRowID).AsInteger();
            row.Tries = rs.FieldAt(fTries).AsInteger();
            state = rs.FieldAt(fState).AsInteger();
            smsId = rs.FieldAt(fSmsID).AsInteger();
            outboxSmsId = rs.FieldAt(fOutboxSmsID).AsInteger();
            outboxTries = rs.FieldAt(fOutboxTries).AsInteger();
        } catch (const db::EDatabaseError&) {
            continue;
        }
        row.ID = rs.FieldAt(fID).AsString();
        row.Mobile = rs.FieldAt(fMobile).AsString();
        row.Message = rs.FieldAt(fMessage).AsString();
        blocked_.insert(row.RowID);
        const std::string owner = rs.FieldAt(fOwner).AsString();
        std::int64_t settle = Int64(rs.FieldAt(fSettle));
        bool wasDoubt = state == static_cast<std::int32_t>(TJournalState::InDoubt);

        // What the outbox row says of this claim's attempt: gone (moved or deleted),
        // accepted, or a refusal recorded for this very attempt (its count has reached the
        // claim's), which needs no settling. A -1 says nothing: it may be a doubt.
        const bool gone = rs.FieldAt(fOutbox).IsNull();
        const std::string result = rs.FieldAt(fResult).AsString();
        const bool accepted = !gone && !rs.FieldAt(fResult).IsNull() && result == "0";
        const bool refused = !gone && !rs.FieldAt(fResult).IsNull() && result != "0" &&
                             result != "-1" && outboxTries >= row.Tries;

        if (owner == Owner()) {
            const auto own = own_.find(row.RowID);
            if (own != own_.end() && own->second.State == TOwnRow::TState::Released) {
                std::lock_guard lock(mutex_);
                try {
                    connection_.Execute(sql.Release, {Text(row.RowID), Owner()});
                    own_.erase(own);
                    blocked_.erase(row.RowID);
                } catch (const std::exception& E) {
                    NoteFailure(E);
                }
                continue;
            }
            if (own != own_.end() && own->second.State == TOwnRow::TState::InDoubt) wasDoubt = true;
        } else {
            // Another sender's row becomes this one's only when that sender stopped: at
            // once when it is known to be gone (on the embedded database, holding the
            // sender lock proves it), else when its lease has run out.
            const TSenderLife life = onlySender ? TSenderLife::Dead : LifeOf(owner);
            if (life == TSenderLife::Alive) continue;
            if (life == TSenderLife::Elsewhere &&
                Int64(rs.FieldAt(fLease)) >= Int64(rs.FieldAt(fServerNow)))
                continue;
            if (life == TSenderLife::Dead && !wasDoubt)
                settle = std::min(settle, now + settleAfterSec_);
            std::int64_t changed = 0;
            try {
                std::lock_guard lock(mutex_);
                changed = connection_.Execute(
                    life == TSenderLife::Dead ? sql.TakeOverDead : sql.TakeOverExpired,
                    {Owner(), Text(LeaseSeconds()), Text(settle), Text(row.RowID), owner});
            } catch (const std::exception& E) {
                NoteFailure(E);
            }
            if (changed != 1) continue;  // another sender was quicker
            if (state != static_cast<std::int32_t>(TJournalState::Accepted) && !gone && !accepted &&
                !refused) {
                wasDoubt = true;
                host_.AddResult(Row(row.ID) + "is in doubt: the sender that was sending it (" +
                                    owner + ") stopped before its outcome was known.",
                                true);
            }
        }

        // The row is this sender's now.
        if (gone || refused) {
            // Nothing is left to send, or the refusal is recorded and the row is tried
            // again as any refused row is.
            std::lock_guard lock(mutex_);
            try {
                connection_.Execute(sql.Forget, {Text(row.RowID)});
                own_.erase(row.RowID);
                if (refused) blocked_.erase(row.RowID);
                if (gone && wasDoubt)
                    host_.AddResult(Row(row.ID) +
                                        "was in doubt and has left the outbox; there is "
                                        "nothing to settle.",
                                    true);
            } catch (const std::exception& E) {
                NoteFailure(E);
            }
            continue;
        }
        if (accepted) {
            // Its acceptance reached the outbox row; only the move and the claim are left.
            TryMove(kOutboxTable, row.RowID);
            std::lock_guard lock(mutex_);
            try {
                connection_.Execute(sql.Forget, {Text(row.RowID)});
                own_.erase(row.RowID);
            } catch (const std::exception& E) {
                NoteFailure(E);
            }
            if (owner != Owner())
                host_.AddResult(Row(row.ID) + "was accepted (SmsId = " + Text(outboxSmsId) +
                                    ") before its sender stopped; it is moved to Sent_Item now.",
                                true);
            continue;
        }
        if (state == static_cast<std::int32_t>(TJournalState::Accepted)) {
            if (RecordAccepted(row, smsId)) {
                host_.AddResult(Row(row.ID) + "was accepted (SmsId = " + Text(smsId) +
                                    "); its outcome, kept in the send journal, is recorded now.",
                                true);
            }
            continue;
        }
        TDoubt doubt;
        doubt.RowID = row.RowID;
        doubt.ID = row.ID;
        doubt.Mobile = row.Mobile;
        doubt.Message = row.Message;
        doubt.Sender = rs.FieldAt(fSender).AsString();
        doubt.Began = Int64(rs.FieldAt(fBegan));
        doubtRows.push_back(row);
        doubts.push_back(doubt);
        settleAfter.push_back(settle);
    }
    if (broken_) return false;
    if (!doubts.empty()) SettleDoubts(doubtRows, doubts, settleAfter);
    MoveStranded();
    for (const auto& [rowId, own] : own_) blocked_.insert(rowId);
    return !broken_;
}

void TOutboxDispatcher::SettleDoubts(const std::vector<TRow>& rows,
                                     const std::vector<TDoubt>& doubts,
                                     const std::vector<std::int64_t>& settleAfter) {
    const TJournalSql& sql = JournalSqlFor(connection_.GetDialect());
    std::set<std::string> senders;
    for (const TDoubt& d : doubts) senders.insert(d.Sender);
    std::size_t waiting = 0;
    std::string failure;
    for (const std::string& sender : senders) {
        std::vector<std::size_t> group;
        std::vector<TDoubt> groupDoubts;
        std::int64_t since = INT64_MAX;
        for (std::size_t i = 0; i < doubts.size(); ++i) {
            if (doubts[i].Sender != sender) continue;
            group.push_back(i);
            groupDoubts.push_back(doubts[i]);
            since = std::min(since, doubts[i].Began);
        }
        std::vector<sendsms::TListedMessage> listed;
        std::set<std::int32_t> used;
        std::string why;
        bool read = ReadSentList(host_.GetPanelUser(), host_.GetPanelPass(), sender, since, listed,
                                 why, &abandon_);
        if (read && !listed.empty()) {
            std::vector<std::int32_t> ids;
            for (const auto& m : listed)
                if (m.Info.MessageId > 0) ids.push_back(m.Info.MessageId);
            try {
                std::lock_guard lock(mutex_);
                db::Recordset taken = connection_.Query(UsedIdsSql(sql, ids));
                for (taken.First(); !taken.Eof(); taken.Next())
                    if (!taken.FieldAt(0).IsNull()) used.insert(taken.FieldAt(0).AsInteger());
            } catch (const std::exception& E) {
                NoteFailure(E);
                read = false;
                why = E.what();
            }
        }
        if (!read) {
            waiting += group.size();
            failure = why;
            continue;
        }
        const std::vector<int> match = MatchDoubts(groupDoubts, listed, used);
        const std::int64_t now = NowUtc();
        for (std::size_t k = 0; k < group.size(); ++k) {
            const std::size_t i = group[k];
            const TRow& row = rows[i];
            if (match[k] < 0 && now < settleAfter[i]) continue;  // the provider may list it yet
            // Acting on the row needs the claim still to be this sender's.
            std::int64_t held = 0;
            try {
                std::lock_guard lock(mutex_);
                held = connection_.Execute(sql.Renew,
                                           {Text(LeaseSeconds()), Text(row.RowID), Owner()});
            } catch (const std::exception& E) {
                NoteFailure(E);
            }
            if (held != 1) continue;
            if (match[k] >= 0) {
                std::int32_t id = listed[static_cast<std::size_t>(match[k])].Info.MessageId;
                // Without an identifier of the provider's the row gets one that no provider
                // gives: it is still a key of Sent_Item.
                if (id <= 0) id = -row.RowID;
                if (RecordAccepted(row, id)) {
                    host_.AddResult(
                        Row(row.ID) + "in doubt, settled: the provider lists it as sent (SmsId = " +
                            Text(id) + "); it is recorded as accepted.",
                        true);
                } else {
                    KeepAccepted(row, id);
                }
            } else {
                Release(row);
                if (own_.count(row.RowID)) continue;
                blocked_.erase(row.RowID);
                host_.AddResult(Row(row.ID) +
                                    "in doubt, settled: the provider does not list it; it is "
                                    "sent again.",
                                true);
            }
        }
    }
    if (waiting > 0)
        host_.AddResult(Text(static_cast<std::int64_t>(waiting)) +
                            (waiting == 1 ? " row" : " rows") +
                            " in doubt wait: the provider's list of sent messages cannot be "
                            "read (" +
                            failure + ").",
                        true);
}

void TOutboxDispatcher::MoveStranded() {
    db::Recordset rs;
    try {
        std::lock_guard lock(mutex_);
        rs = connection_.Query(JournalSqlFor(connection_.GetDialect()).Stranded);
    } catch (const std::exception& E) {
        NoteFailure(E);
        return;
    }
    for (rs.First(); !rs.Eof() && !broken_; rs.Next()) {
        std::int32_t rowId = 0, taken = 0;
        try {
            rowId = rs.FieldByName("RowID").AsInteger();
            taken = rs.FieldByName("Taken").AsInteger();
        } catch (const db::EDatabaseError&) {
            continue;
        }
        const std::string id = rs.FieldByName("ID").AsString();
        const db::Field smsId = rs.FieldByName("SmsID");
        if (smsId.IsNull() || taken > 0) {
            // Fails for good: reported once, and counted by KavarSetup outbox.
            if (strandedSaid_.insert(rowId).second)
                host_.AddResult(Row(id) + "was accepted but cannot be moved to Sent_Item: " +
                                    (smsId.IsNull() ? std::string("it has no SmsID")
                                                    : "its SmsID " + smsId.AsString() +
                                                          " is in Sent_Item already") +
                                    ". It stays in the outbox.",
                                true);
            continue;
        }
        if (TryMove(kOutboxTable, rowId))
            host_.AddResult(Row(id) + "was accepted earlier (SmsId = " + smsId.AsString() +
                                "); it is moved to Sent_Item now.",
                            true);
    }
}

}  // namespace kavar::outbox
