// The send journal's table and statements, per dialect. One row of Send_Journal per outbox
// row that a sender has claimed or that is in doubt, keyed by the outbox row's RowID: the
// claim is the INSERT of that row, so two senders can never hold one row.
//
// Times: Began and SettleAfter are the sender's clock, LeaseUntil the database server's,
// all in seconds since 1970 UTC. "?" marks a bound value; the comment of each statement
// lists them in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace kavar::outbox {

extern const char* const kJournalTable;  // "Send_Journal"

// Values of Send_Journal.State.
enum class TJournalState : std::int32_t {
    Sending = 1,   // claimed; the request may be going out now
    InDoubt = 2,   // the request may have reached the provider; its outcome is unknown
    Accepted = 3,  // accepted (SmsID) but not yet written into the outbox row
};

struct TJournalSql {
    // Query: a row when the table exists.
    std::string Exists;
    // The installer's statements: the table, created when missing.
    std::vector<std::string> Create;
    // Query: one value, the server's clock.
    std::string ServerNow;
    // A transaction around several of the statements below.
    std::string Begin, Commit, Rollback;
    // RowID, ID, Mobile_Number, Message, Sender, Began, SettleAfter, Tries, Owner, lease
    // seconds, then RowID again and the Send_Number_Try the cycle read. Claims the row (one
    // row changed) only while the outbox row is still the pending row the cycle read: none
    // when another sender has sent, moved, flagged or tried it since. A row another sender
    // holds is a duplicate key, or (PostgreSQL) no row claimed.
    std::string Claim;
    // Release's values, then Claim's: both in one statement, where the dialect has one
    // (empty otherwise: the two then run in a transaction).
    std::string ReleaseAndClaim;
    // RowID, Owner.
    std::string Release;
    // RowID: whoever holds it (the row's outcome is known).
    std::string Forget;
    // SettleAfter, RowID, Owner.
    std::string MarkDoubt;
    // SmsID, RowID, Owner.
    std::string RecordAccepted;
    // Lease seconds, RowID, Owner.
    std::string Renew;
    // Lease seconds, Owner: every claim of a sender that runs.
    std::string RenewAll;
    // New Owner, lease seconds, SettleAfter, RowID, old Owner: for an owner known to be dead.
    std::string TakeOverDead;
    // The same, only once the old owner's lease has run out.
    std::string TakeOverExpired;
    // Query: every journal row with its outbox row's RowID (NULL when the row is gone),
    // ResultCode, SmsID and Send_Number_Try (OutboxTries), and the server's clock (ServerNow).
    std::string List;
    // Query: accepted rows left in the outbox without a journal row, with Taken > 0 when
    // their SmsID is already a key of Sent_Item.
    std::string Stranded;
    // Query: which of the identifiers put in place of every "{ids}" (numbers and commas)
    // already belong to a recorded message (Sent_Item, an accepted outbox row, an accepted
    // journal row).
    std::string UsedIds;
    // Query, after the text: a RowID. The row's Owner when it is claimed.
    std::string HolderPrefix;
};

// The statements of a dialect; FindJournalSql gives null for a dialect that has none
// (yet), JournalSqlFor raises std::logic_error.
const TJournalSql* FindJournalSql(db::Dialect dialect);
const TJournalSql& JournalSqlFor(db::Dialect dialect);

// The PostgreSQL forms (unquoted names, as other software writes them, folded to lower case
// by the server); FindJournalSql gives them for that dialect.
TJournalSql PostgreSqlJournalSql();

// Query: the outbox row when it is still pending with the Send_Number_Try a cycle read.
std::string UnchangedRowSql(std::int32_t rowId, std::int32_t readTries);

// UsedIds with the identifiers in place.
std::string UsedIdsSql(const TJournalSql& sql, const std::vector<std::int32_t>& ids);

}  // namespace kavar::outbox
