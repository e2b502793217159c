/*
 * Turns the send journal into what an operator sees and may act on. ListJournal reads every
 * journal row and marks it BeingSent from its state and its owner's life, which Decidable then
 * uses. SendAgain and MarkAsSent act on one listed entry only while its owner still matches.
 * CountLeftovers gives the totals.
 */
#include "outbox/Doubts.h"

#include "outbox/Dispatcher.h"
#include "outbox/JournalSql.h"
#include "outbox/SenderIdentity.h"

namespace kavar::outbox {

namespace {

// A null field, or text std::stoll cannot read, gives 0, so a bad Began or lease time never ends
// the listing.
std::int64_t Int64(const db::Field& f) {
    try {
        return f.IsNull() ? 0 : std::stoll(f.AsString());
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

bool TJournalEntry::Decidable() const {
    return !BeingSent && State != static_cast<std::int32_t>(TJournalState::Accepted);
}

std::vector<TJournalEntry> ListJournal(db::Connection& connection) {
    const TJournalSql* sql = FindJournalSql(connection.GetDialect());
    std::vector<TJournalEntry> entries;
    // No journal statements for this dialect, or an Exists query with no row, means no journal:
    // the list is empty.
    if (sql == nullptr || connection.Query(sql->Exists).RecordCount() == 0) return entries;
    db::Recordset rs = connection.Query(sql->List);
    for (rs.First(); !rs.Eof(); rs.Next()) {
        TJournalEntry e;
        e.RowID = rs.FieldByName("RowID").AsInteger();
        e.ID = rs.FieldByName("ID").AsString();
        e.Mobile = rs.FieldByName("Mobile_Number").AsString();
        e.Message = rs.FieldByName("Message").AsString();
        e.Sender = rs.FieldByName("Sender").AsString();
        e.Owner = rs.FieldByName("Owner").AsString();
        e.Began = Int64(rs.FieldByName("Began"));
        e.State = rs.FieldByName("State").AsInteger();
        e.Tries = rs.FieldByName("Tries").AsInteger();
        const TSenderLife life = LifeOf(e.Owner);
        // A row being sent belongs to its sender; one it has put in doubt waits for it too
        // while it runs, but the operator may decide for it.
        e.BeingSent = e.State == static_cast<std::int32_t>(TJournalState::Sending) &&
                      (life == TSenderLife::Alive ||
                       (life == TSenderLife::Elsewhere &&
                        Int64(rs.FieldByName("LeaseUntil")) >= Int64(rs.FieldByName("ServerNow"))));
        entries.push_back(e);
    }
    return entries;
}

bool SendAgain(db::Connection& connection, const TJournalEntry& entry) {
    return connection.Execute(JournalSqlFor(connection.GetDialect()).Release,
                              {std::to_string(entry.RowID), entry.Owner}) == 1;
}

bool MarkAsSent(db::Connection& connection, const TJournalEntry& entry) {
    const TJournalSql& sql = JournalSqlFor(connection.GetDialect());
    // Taken from its owner first, so that no sender settles it meanwhile.
    const std::string me = ThisSender("APP", "operator").Text();
    // Anything but exactly one row taken over means the entry changed since it was listed; nothing
    // is written then.
    if (connection.Execute(sql.TakeOverDead,
                           {me, "3600", "0", std::to_string(entry.RowID), entry.Owner}) != 1)
        return false;
    // Outcome first, then the move, then the journal row is forgotten; a throw midway leaves the
    // journal row with this operator as owner.
    connection.Execute(FinalizedSMSSql(kOutboxTable, entry.RowID, -entry.RowID, 0, entry.Tries));
    connection.Execute(SendedSMSMoveToSendItemSql(kOutboxTable, entry.RowID));
    connection.Execute(sql.Forget, {std::to_string(entry.RowID)});
    return true;
}

TLeftovers CountLeftovers(db::Connection& connection) {
    TLeftovers counts;
    counts.Stranded = connection.Query("SELECT COUNT(*) FROM Outbox_High_Auto WHERE ResultCode = 0")
                          .FieldAt(0)
                          .AsInteger();
    const TJournalSql* sql = FindJournalSql(connection.GetDialect());
    if (sql == nullptr || connection.Query(sql->Exists).RecordCount() == 0) return counts;
    // Stays -1 unless the journal exists.
    counts.InDoubt = 0;
    db::Recordset rs = connection.Query("SELECT Owner, State FROM Send_Journal");
    for (rs.First(); !rs.Eof(); rs.Next()) {
        const bool sending =
            rs.FieldAt(1).AsInteger() == static_cast<std::int32_t>(TJournalState::Sending) &&
            LifeOf(rs.FieldAt(0).AsString()) != TSenderLife::Dead;
        if (!sending) ++counts.InDoubt;
    }
    return counts;
}

}  // namespace kavar::outbox
