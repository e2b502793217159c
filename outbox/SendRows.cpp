// The rows of a send cycle: reading them from the snapshot, sending them one at a time,
// and what each answer does to its row and to the cycle. Many rows in flight at once are
// Pipeline.cpp's; both record outcomes here. See docs/database.md.
#include <algorithm>
#include <climits>

#include "outbox/Dispatcher.h"
#include "outbox/JournalInternal.h"

namespace kavar::outbox {

using journal::AnswerMs;
using journal::kProviderFailed;
using journal::Row;

namespace {

// Refusals that concern the whole account, not the row: wrong password, account blocked,
// public lines, daily limit, no credit, provider updating, web service off.
bool AccountRefusal(std::int32_t code) {
    return code == 1 || code == 2 || code == 3 || code == 4 || code == 8 || code == 9 || code == 10;
}

// Those of them that pass with time, so the next cycles wait before they ask again.
bool PassingRefusal(std::int32_t code) { return code == 4 || code == 8 || code == 9 || code == 10; }

// HTTP statuses by which a service says that this request itself is bad.
bool RequestAtFault(long status) { return status == 400 || status == 413 || status == 422; }

// The call did not get through to the provider: no connection, no answer, an HTTP error
// that is not about this request. A stop's abandoned call says nothing of the provider.
bool Unreachable(std::int32_t code, const sendsms::TSendDetail& d) {
    if (code != -1 || d.InputRefused || d.Abandoned) return false;
    if (d.Reach == sendsms::TReach::NotSent || d.Reach == sendsms::TReach::NoAnswer) return true;
    return d.HttpStatus >= 400 && !RequestAtFault(d.HttpStatus);
}

// A failure that is the row's own: the provider turned this message down, not the account
// and not for being out of reach. Only these count towards MaxTries.
bool RowsOwnFailure(std::int32_t code, const sendsms::TSendDetail& d) {
    if (d.Reach == sendsms::TReach::Answered) return code != 0 && !AccountRefusal(code);
    return code == -1 && RequestAtFault(d.HttpStatus);
}

std::string Filled(std::string text, const char* name, const std::string& value) {
    const std::string key = std::string("{") + name + "}";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), value), at += value.size();
    return text;
}

}  // namespace

TOutboxDispatcher::TRead TOutboxDispatcher::ReadRow(TRow& row) {
    if (dataset_.Eof()) return TRead::End;
    const TOutboxHostTraits& traits = host_.Traits();
    std::string log;  // the validators' texts; they log them themselves
    struct TAdvance {
        TOutboxDispatcher& d;
        ~TAdvance() {
            d.dataset_.Next();
            ++d.rowsRead_;
        }
    } advance{*this};

    // All of the row is read before the send: its outcome must be recordable.
    row = TRow{};
    row.ID = dataset_.FieldAt(fields_.ID).AsString();
    try {
        row.RowID = dataset_.FieldAt(fields_.RowID).AsInteger();
        row.ReadTries = row.Tries = dataset_.FieldAt(fields_.Tries).AsInteger();
    } catch (const db::EDatabaseError& E) {
        // A value no server column could hold (the embedded database does not enforce
        // column types, and other programs write the outbox): this row's outcome could
        // not be recorded, so it is not sent, and it must not hold up the rows after it.
        Report("ID : (" + row.ID + " ) " + E.what(), true);
        return TRead::Skip;
    }
    if (row.Tries != INT32_MAX) ++row.Tries;
    row.Message = dataset_.FieldAt(fields_.Message).AsString();
    row.Mobile = dataset_.FieldAt(fields_.Mobile).AsString();

    if (!TSMSUtil::ValidateMessage(row.Message, log)) {
        SetSMStoIsNotValid(kOutboxTable, row.RowID);
        Report("ID : (" + row.ID + traits.InvalidMessageText, true);
        return TRead::Skip;
    }
    if (!TSMSUtil::ValidateNumbers(row.Mobile, log)) {
        SetSMStoIsNotValid(kOutboxTable, row.RowID);
        Report("ID : (" + row.ID + traits.InvalidNumberText, true);
        return TRead::Skip;
    }
    // In doubt, claimed by another sender, or accepted with its outcome still to be
    // written: not this cycle's to send.
    if (blocked_.count(row.RowID)) return TRead::Skip;
    return TRead::Send;
}

TOutboxDispatcher::TRead TOutboxDispatcher::NextRow(TRow& row) {
    const TRead read = ReadRow(row);
    if (read != TRead::Send) return read;
    host_.ProcessMessages();
    if (stopRequested_) {
        --rowsRead_;  // not tried
        return TRead::End;
    }
    return TRead::Send;
}

void TOutboxDispatcher::SendSerially() {
    for (;;) {
        // A lost connection cannot record what is sent now; the rest waits for the
        // next cycle, which reconnects. A stop request ends the cycle the same way.
        if (broken_ || stopRequested_) break;
        TRow row;
        const TRead read = NextRow(row);
        if (read == TRead::End) break;
        if (read == TRead::Skip) continue;
        bool endCycle = false;
        SendRow(row, host_.GetActiveNumber(), endCycle);
        if (endCycle) break;
    }
}

bool TOutboxDispatcher::ClaimRow(TRow& row, std::string& sender, bool& endCycle) {
    if (!journal_) return true;
    std::string why;
    switch (ClaimFor(row, sender, why)) {
        case TClaim::Claimed:
            return true;
        case TClaim::Gone:
            return false;
        case TClaim::Locked:
            Report(Row(row.ID) +
                       "is locked by another session of the database; it is tried again in the "
                       "next cycle.",
                   true);
            return false;
        case TClaim::Held:
            Report(Row(row.ID) + "is being sent by another sender (" + why +
                       "); it is left to that sender.",
                   true);
            return false;
        case TClaim::Failed:
            // What cannot be recorded is not sent.
            Report(Row(row.ID) + "was not sent: the send journal cannot record it (" + why +
                       "). The cycle ends here.",
                   true);
            endCycle = true;
            return false;
    }
    return false;
}

void TOutboxDispatcher::SendRow(TRow& row, std::string sender, bool& endCycle) {
    if (!ClaimRow(row, sender, endCycle)) return;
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
        Report(std::string(kProviderFailed) + E.what(), true);
    }
    RecordOutcome(row, sender, StatusCode, SmsId, detail, AnswerMs(detail, began), endCycle);
}

void TOutboxDispatcher::RecordOutcome(const TRow& row, const std::string& sender,
                                      std::int32_t StatusCode, std::int32_t SmsId,
                                      const sendsms::TSendDetail& detail, double answerMs,
                                      bool& endCycle) {
    const bool doubt = StatusCode != 0 && sendsms::InDoubt(detail.Reach);
    if (detail.Reach == sendsms::TReach::Answered) ++rowsAnswered_;
    host_.RowDone(
        StatusCode == 0 ? TOutboxHost::TRowOutcome::Sent : TOutboxHost::TRowOutcome::Refused,
        answerMs);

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
    // On a server the outcome, the move, the release and the next row's claim are one round
    // trip (rows one at a time) or the first three are (several in flight).
    const bool writtenTogether =
        journal_ && !doubt && !together && WriteOutcomeTogether(row, SmsId, StatusCode, sender);
    bool recorded =
        writtenTogether || TryFinalizedSMS(kOutboxTable, row.RowID, SmsId, StatusCode, row.Tries);
    Report(sMessage, true);
    if (together) {
        if (recorded) TryMove(kOutboxTable, row.RowID);
        open.d = nullptr;
        recorded = EndOutcome(row, recorded);
    }

    // Tried often enough: set aside, where other software sees it as a row not to be sent.
    // Only failures of the row's own count; a provider out of reach or refusing the account
    // is no fault of the message.
    if (sending_.MaxTries > 0 && recorded && !doubt && row.Tries >= sending_.MaxTries &&
        RowsOwnFailure(StatusCode, detail)) {
        SetSMStoIsNotValid(kOutboxTable, row.RowID);
        Report(Row(row.ID) + "failed " + std::to_string(row.Tries) +
                   " times, the last with result " + std::to_string(StatusCode) +
                   (detail.HttpStatus >= 400 ? " (HTTP " + std::to_string(detail.HttpStatus) + ")"
                                             : std::string()) +
                   "; it is not sent again (IsNotValid = 1).",
               true);
    }
    if (sending_.StopOnAccountRefusal) NoteForStop(StatusCode, detail, endCycle);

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

void TOutboxDispatcher::NoteForStop(std::int32_t StatusCode, const sendsms::TSendDetail& detail,
                                    bool& endCycle) {
    if (detail.Reach == sendsms::TReach::Answered && AccountRefusal(StatusCode)) {
        if (stop_ == TStop::None) {
            stop_ = TStop::Account;
            stopCode_ = StatusCode;
        }
        endCycle = true;
        return;
    }
    if (!Unreachable(StatusCode, detail)) {
        unreachableRun_ = 0;
        return;
    }
    // One call that did not get through may be the network's moment; three in a row is
    // the provider.
    if (++unreachableRun_ >= 3) {
        if (stop_ == TStop::None) stop_ = TStop::Unreachable;
        endCycle = true;
    }
}

void TOutboxDispatcher::EndStoppedCycle() {
    if (stop_ == TStop::None) {
        // The provider answered: a later refusal waits the first pause again.
        if (rowsAnswered_ > 0) pauseSec_ = 0;
        return;
    }
    const TOutboxHostTraits& traits = host_.Traits();
    const int left = std::max(0, dataset_.RecordCount() - rowsRead_);
    std::string text = stop_ == TStop::Account
                           ? Filled(traits.StopAccountText, "code", std::to_string(stopCode_))
                           : traits.StopUnreachableText;
    text = Filled(text, "rows", std::to_string(left));
    const bool pause = stop_ == TStop::Unreachable || PassingRefusal(stopCode_);
    if (pause && sending_.RefusalPauseSec > 0) {
        // Doubled while the condition lasts, up to its cap.
        pauseSec_ = pauseSec_ == 0 ? sending_.RefusalPauseSec
                                   : std::min<std::int64_t>(std::int64_t{pauseSec_} * 2,
                                                            sending_.RefusalPauseMaxSec);
        pauseSec_ = std::max(pauseSec_, sending_.RefusalPauseSec);
        pausedUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(pauseSec_);
        text += Filled(traits.PauseText, "pause", std::to_string(pauseSec_));
    }
    stop_ = TStop::None;
    host_.AddResult(text, true);
}

}  // namespace kavar::outbox
