// A send cycle with several rows in flight ([Sending] Parallel, ReuseConnections): rows
// are taken in ID order, at most Parallel requests are open at once, and each row's outcome
// is recorded as soon as its answer arrives. All database work stays on the cycle's thread
// and its one connection (TAsyncSend drives the requests from the same thread), so the
// statements of two rows never interleave, and each row is claimed before its request goes
// out exactly as when rows go one at a time.
//
// The log and the panel's result box read as they do with one row at a time: each row's
// lines together, rows in ID order. A row whose answer comes early keeps its lines (the
// host's reports and the shared code's own log entries) until the rows before it have
// written theirs.
#include <algorithm>
#include <thread>
#include <unordered_map>

#include "outbox/Dispatcher.h"
#include "outbox/JournalInternal.h"
#include "shared/RateLimit.h"
#include "shared/uSendSmsAsync.h"

namespace kavar::outbox {

using journal::kProviderFailed;

namespace {

using Clock = std::chrono::steady_clock;

// How long the cycle's thread may go without handling its messages (ticks, the panel's
// input) while it waits for answers.
constexpr std::chrono::milliseconds kMessageRound{100};

}  // namespace

// The shared code's log entries of the row being handled go with its reports.
class TOutboxDispatcher::TRowDivert : public TLogDivert {
  public:
    explicit TRowDivert(TOutboxDispatcher& d) : d_(d) {}
    bool TakeLogEntry(const std::string& text) override {
        if (d_.slot_ == nullptr) return false;
        d_.slot_->Reports.push_back({true, text, false});
        return true;
    }

  private:
    TOutboxDispatcher& d_;
};

void TOutboxDispatcher::WriteReports(std::deque<TSlot>& slots) {
    while (!slots.empty() && slots.front().Done) {
        // Taken off first: a report that fails (a log that cannot be written) ends the cycle,
        // and this row's lines are not written twice.
        std::vector<TReport> reports = std::move(slots.front().Reports);
        slots.pop_front();
        for (const TReport& r : reports) {
            if (r.ToLog)
                TSMSUtil::Logger(r.Text);
            else
                host_.AddResult(r.Text, r.AddLine);
        }
    }
}

void TOutboxDispatcher::SendPipelined() {
    sendsms::TAsyncSend::TOptions options;
    options.ReuseConnections = sending_.ReuseConnections;
    options.Connections = sending_.Parallel;
    options.Abandon = &abandon_;
    sendsms::TAsyncSend async(options);
    sendsms::TRateLimiter& limiter = sendsms::ProviderRateLimiter();
    const std::size_t width = static_cast<std::size_t>(std::max(1, sending_.Parallel));

    TRowDivert divert(*this);
    TLogDivertScope divertScope(&divert);
    struct TSlotScope {
        TOutboxDispatcher& d;
        ~TSlotScope() { d.slot_ = nullptr; }
    } slotScope{*this};

    std::deque<TSlot> slots;  // rows read whose lines are not written yet, in ID order
    std::unordered_map<std::uint64_t, TSlot*> inFlight;
    std::uint64_t lastTag = 0;
    TSlot* ready = nullptr;  // read and sendable, waiting for its turn of the rate limit
    Clock::time_point turnAt{};
    bool rowsLeft = true;
    bool endCycle = false;
    Clock::time_point lastMessages = Clock::now();
    std::vector<sendsms::TAsyncSend::TResult> done;

    auto ending = [&] { return endCycle || broken_ || stopRequested_; };
    for (;;) {
        // Start rows while there is room.
        while (!ending() && inFlight.size() < width) {
            if (ready == nullptr) {
                if (!rowsLeft) break;
                TSlot& slot = slots.emplace_back();
                slot_ = &slot;
                const TRead read = ReadRow(slot.Row);
                slot_ = nullptr;
                if (read == TRead::End) {
                    slots.pop_back();
                    rowsLeft = false;
                    break;
                }
                if (read == TRead::Skip) {
                    slot.Done = true;
                    continue;
                }
                host_.ProcessMessages();
                lastMessages = Clock::now();
                ready = &slot;
                if (ending()) break;
            }
            if (!limiter.TryTake(Clock::now(), turnAt)) break;
            TSlot& slot = *ready;
            ready = nullptr;
            slot_ = &slot;
            slot.Sender = host_.GetActiveNumber();
            if (!ClaimRow(slot.Row, slot.Sender, endCycle)) {
                slot.Done = true;
                slot_ = nullptr;
                continue;
            }
            try {
                slot.Started = Clock::now();  // Start may already send the request
                async.Start(++lastTag, host_.GetPanelUser(), host_.GetPanelPass(),
                            ArrayOfString{slot.Row.Mobile}, slot.Sender, slot.Row.Message,
                            host_.GetIsFlash());
                inFlight[lastTag] = &slot;
            } catch (const std::exception& E) {
                // As a call that raised: reported, and recorded as a failure to try again.
                Report(std::string(kProviderFailed) + E.what(), true);
                RecordOutcome(slot.Row, slot.Sender, -1, 0, {}, -1, endCycle);
                slot.Done = true;
            }
            slot_ = nullptr;
        }
        WriteReports(slots);
        if (ending() && ready != nullptr) {
            // Read, but never tried: it keeps its state.
            ready->Done = true;
            ready = nullptr;
            --rowsRead_;
        }
        if (inFlight.empty() && ready == nullptr && (!rowsLeft || ending())) break;

        // Wait for answers, for the next turn of the rate limit, or for the next round of
        // the thread's messages, whichever comes first.
        Clock::time_point until = lastMessages + kMessageRound;
        if (ready != nullptr) until = std::min(until, turnAt);
        const auto timeout =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
        done.clear();
        if (async.Pending() > 0)
            async.Wait(timeout, done);
        else
            std::this_thread::sleep_for(timeout);
        for (auto& r : done) {
            const auto it = inFlight.find(r.Tag);
            if (it == inFlight.end()) continue;
            TSlot& slot = *it->second;
            inFlight.erase(it);
            slot_ = &slot;
            if (!r.LogLine.empty()) TSMSUtil::Logger(r.LogLine);
            RecordOutcome(slot.Row, slot.Sender, r.Result, r.SmsId, r.Detail,
                          journal::AnswerMs(r.Detail, slot.Started), endCycle);
            slot.Done = true;
            slot_ = nullptr;
        }
        if (Clock::now() - lastMessages >= kMessageRound) {
            host_.ProcessMessages();
            lastMessages = Clock::now();
        }
    }
    WriteReports(slots);
}

}  // namespace kavar::outbox
