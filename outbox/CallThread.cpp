/*
 * Runs provider sends one at a time on a worker thread of their own and hands each result back to
 * the cycle's thread. Start puts a call in a one-slot hand-off under the mutex, replacing any call
 * not yet taken, and Run takes it, makes it and posts a TResult that Wait blocks for and consumes.
 * So each Start needs its Wait before the next Start. The destructor sets quit and joins, so a
 * call already started finishes first.
 */
#include "outbox/CallThread.h"

#include "outbox/JournalInternal.h"
#include "shared/uSmsUtils.h"

namespace kavar::outbox {

namespace {

// The call's log entries, kept for the cycle's thread.
class TKeepLines : public TLogDivert {
  public:
    explicit TKeepLines(std::vector<std::string>& lines) : lines_(lines) {}
    // Each entry is kept in order in the result's LogLines, so the entries travel back with the
    // result.
    bool TakeLogEntry(const std::string& text) override {
        lines_.push_back(text);
        return true;
    }

  private:
    std::vector<std::string>& lines_;
};

}  // namespace

TCallThread::TCallThread(const sendsms::TAbandon* abandon)
    : abandon_(abandon), thread_([this] { Run(); }) {}

TCallThread::~TCallThread() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    // Blocks until a call in progress has its answer.
    thread_.join();
}

void TCallThread::Start(TCall call) {
    {
        std::lock_guard lock(mutex_);
        call_ = std::move(call);
        // Drops a stale result so that Wait returns only this call's result.
        result_.reset();
    }
    changed_.notify_all();
}

TCallThread::TResult TCallThread::Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return result_.has_value(); });
    TResult result = std::move(*result_);
    // Emptied so the next Wait blocks until the next call ends.
    result_.reset();
    return result;
}

void TCallThread::Run() {
    for (;;) {
        TCall call;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || call_.has_value(); });
            // A call started is made even when the quit comes with it: its row is claimed.
            if (!call_) return;
            call = std::move(*call_);
            call_.reset();
        }
        TResult r;
        {
            TKeepLines keep(r.LogLines);
            // Only while this scope lives do the call's entries on this thread go into r.LogLines.
            TLogDivertScope divert(&keep);
            const auto began = std::chrono::steady_clock::now();
            try {
                r.Code = sendsms::SendSmsDetailed(
                    call.User, call.Password, ArrayOfString{call.Mobile}, call.Sender, call.Message,
                    call.Flash, r.SmsId, r.Detail, abandon_);
                r.AnswerMs = journal::AnswerMs(r.Detail, began);
            } catch (const std::exception& E) {
                // As a call on the cycle's thread that raised: no result, no identifier.
                r.Code = -1;
                r.SmsId = 0;
                r.Detail = {};
                r.AnswerMs = -1;
                r.Raised = true;
                r.Failure = E.what();
            }
        }
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(r);
        }
        // Notified after the lock is released, so the woken Wait can take the mutex at once.
        changed_.notify_all();
    }
}

}  // namespace kavar::outbox
