// Rows one at a time with the send journal (SQLite, PostgreSQL): the provider call of the
// next row goes out while the cycle writes the outcome of the row before it. Per row the
// database's work (outcome, move, release, the claim of a row further on: one round trip on
// PostgreSQL, two commits on SQLite) and the provider call then overlap instead of following
// each other; the provider still sees one request at a time, in ID order, each claimed
// before it goes out. SQL Server keeps SendSerially: it cannot be tried here.
//
// What the overlap asks of the journal: a row's outcome may be written after the next
// row's request has gone out. Should the process die in between, both rows are this
// sender's claims without an outcome, and the next cycle settles them with the provider's
// list as any row in doubt. Only an accepted answer is held back this way; a refusal, a
// failure or a row whose successor is not yet claimed is written before anything else
// happens, as when rows go one at a time, so StopOnAccountRefusal and MaxTries decide
// before the next request. The log reads line for line as without the overlap.
#include <optional>

#include "outbox/CallThread.h"
#include "outbox/Dispatcher.h"
#include "outbox/JournalInternal.h"

namespace kavar::outbox {

using journal::kProviderFailed;

bool TOutboxDispatcher::NextClaimedAhead() {
    TRow next;
    return prefetch_.Made && prefetch_.Claimed && NextToClaim(next) &&
           next.RowID == prefetch_.Row.RowID;
}

void TOutboxDispatcher::ClaimAhead(const std::string& sender) {
    TRow next;
    if (prefetch_.Made || stopRequested_ || broken_ || !NextToClaim(next)) return;
    std::string why;
    const bool claimed = Claim(next, sender, why) == TClaim::Claimed;
    // Held, locked or failed: the row's own turn tries again and says why.
    prefetch_ = {true, claimed, next, sender};
    // Let go by a later cycle if this one ends before the row's turn.
    if (claimed) own_[next.RowID] = {TOwnRow::TState::Released, next, 0};
}

void TOutboxDispatcher::SendAhead() {
    TCallThread calls(&abandon_);
    // An accepted row whose outcome is written while the next row's call is out.
    struct THeld {
        TRow Row;
        std::string Sender;
        TCallThread::TResult Result;
    };
    std::optional<THeld> held;
    bool endCycle = false;

    const auto record = [&](const TRow& row, const std::string& sender,
                            const TCallThread::TResult& r) {
        for (const std::string& line : r.LogLines) TSMSUtil::Logger(line);
        if (r.Raised) Report(std::string(kProviderFailed) + r.Failure, true);
        RecordOutcome(row, sender, r.Code, r.SmsId, r.Detail, r.AnswerMs, endCycle);
    };
    const auto recordHeld = [&] {
        if (!held) return;
        const THeld h = std::move(*held);
        held.reset();
        record(h.Row, h.Sender, h.Result);
    };

    for (;;) {
        if (broken_ || stopRequested_ || endCycle) break;
        // The held row's lines come first: only a row claimed ahead, read without a report,
        // may go out before them.
        if (held && !NextClaimedAhead()) recordHeld();
        if (broken_ || endCycle) break;
        TRow row;
        const TRead read = NextRow(row);
        if (read == TRead::End) break;
        if (read == TRead::Skip) continue;
        std::string sender = host_.GetActiveNumber();
        if (!ClaimRow(row, sender, endCycle)) {
            if (endCycle) break;
            continue;
        }
        TCallThread::TCall call;
        try {
            call.User = host_.GetPanelUser();
            call.Password = host_.GetPanelPass();
            call.Flash = host_.GetIsFlash();
        } catch (const std::exception& E) {
            // As a call that raised, after the held row's lines.
            TCallThread::TResult raised;
            raised.Raised = true;
            raised.Failure = E.what();
            recordHeld();
            record(row, sender, raised);
            continue;
        }
        call.Mobile = row.Mobile;
        call.Sender = sender;
        call.Message = row.Message;
        calls.Start(std::move(call));
        try {
            recordHeld();  // on PostgreSQL its batch claims the row after this one
            ClaimAhead(sender);
        } catch (...) {
            // This row's request is out: its answer is waited for and written before the
            // error goes on up. Its own report then fails the same way, after its outcome
            // is in the database; the first error is the one that ends the cycle.
            const TCallThread::TResult r = calls.Wait();
            try {
                record(row, sender, r);
            } catch (const std::exception&) {
            }
            throw;
        }
        TCallThread::TResult r = calls.Wait();
        if (r.Code == 0 && r.Detail.Reach == sendsms::TReach::Answered && !endCycle && !broken_ &&
            !stopRequested_ && NextClaimedAhead()) {
            held = THeld{std::move(row), std::move(sender), std::move(r)};
            continue;
        }
        record(row, sender, r);
    }
    recordHeld();
}

}  // namespace kavar::outbox
