// What an operator sees of the send journal and may decide: the rows no running sender is
// sending (in doubt, or accepted with the outcome still to be written), and for a row in
// doubt the two ways out, send it again or take it as sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace kavar::outbox {

struct TJournalEntry {
    std::int32_t RowID = 0;
    std::string ID;
    std::string Mobile;
    std::string Message;
    std::string Sender;
    std::string Owner;
    std::int64_t Began = 0;  // seconds since 1970 UTC
    std::int32_t State = 0;  // TJournalState
    std::int32_t Tries = 0;  // Send_Number_Try to record with its outcome
    bool BeingSent = false;  // claimed by a sender that runs (or whose lease runs)
    // In doubt and nobody sending it: the operator may decide.
    bool Decidable() const;
};

// Every journal row, in RowID order; none without the journal.
std::vector<TJournalEntry> ListJournal(db::Connection& connection);

// Drops the row's claim (unless it changed since it was listed): the next cycle sends the
// row again. False when it changed.
bool SendAgain(db::Connection& connection, const TJournalEntry& entry);

// Records the row as accepted and moves it to Sent_Item (unless it changed since it was
// listed). Its SmsID is -RowID: the provider's identifier is unknown, and a negative number
// is one no provider gives, so it cannot take another message's key in Sent_Item. False
// when the row changed; a failing statement raises EDatabaseError.
bool MarkAsSent(db::Connection& connection, const TJournalEntry& entry);

// What the operator should know is left over: accepted rows left in the outbox (stranded),
// and journal rows no running sender is sending (in doubt; -1 without the journal).
struct TLeftovers {
    std::int64_t Stranded = 0;
    std::int64_t InDoubt = -1;
};
TLeftovers CountLeftovers(db::Connection& connection);

}  // namespace kavar::outbox
