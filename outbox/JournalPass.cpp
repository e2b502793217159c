// The dispatcher's journal pass, before a cycle's rows: outcomes waiting to be written,
// claims of senders that stopped, rows in doubt settled with the provider's list, accepted
// rows left in the outbox. See docs/database.md.
#include <algorithm>
#include <climits>

#include "outbox/Dispatcher.h"
#include "outbox/JournalInternal.h"
#include "outbox/JournalSql.h"
#include "outbox/OutcomeFile.h"
#include "outbox/SenderIdentity.h"
#include "outbox/Settlement.h"

namespace kavar::outbox {

using namespace journal;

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
    prefetch_ = {};  // a claim made ahead by an earlier cycle is let go through own_
    if (const std::string failure = leaseKeeper_.NewFailure(); !failure.empty())
        host_.AddResult("The leases of this sender's claims cannot be renewed (" + failure +
                            "); another sender may take its rows over once they run out.",
                        true);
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
        } catch (const db::EDatabaseError&) {
            continue;  // no outbox row has such a key
        }
        // Whatever else it holds, a claimed row is not this cycle's to send.
        blocked_.insert(row.RowID);
        try {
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
            // Silent for a whole lease: dead, or cut off from the database, in which case a
            // call it was making still ends by its time-out. Either way the provider then
            // lists what it took within SettleAfterSec.
            if (life == TSenderLife::Elsewhere && !wasDoubt)
                settle = std::min(settle, std::max(now, Int64(rs.FieldAt(fBegan)) +
                                                            sendsms::ExchangeTimeoutMs() / 1000) +
                                              settleAfterSec_);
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
