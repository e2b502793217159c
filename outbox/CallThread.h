// One provider call at a time on a thread of its own, so that the cycle's thread can write
// the previous row's outcome while the next row's request is out (SendAhead.cpp). The call
// is sendsms::SendSmsDetailed, the same request and the same failure texts as a call on the
// cycle's thread; the log entries it makes are handed back, not written, so that the cycle
// writes them where they belong among its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/uSendSmsWSDetail.h"

namespace kavar::outbox {

class TCallThread {
  public:
    struct TCall {
        std::string User, Password, Mobile, Sender, Message;
        bool Flash = false;
    };
    struct TResult {
        std::int32_t Code = -1;
        std::int32_t SmsId = 0;
        sendsms::TSendDetail Detail;
        double AnswerMs = -1;  // as journal::AnswerMs
        bool Raised = false;   // the call raised; Failure is its text
        std::string Failure;
        std::vector<std::string> LogLines;  // the call's own log entries, in order
    };

    explicit TCallThread(const sendsms::TAbandon* abandon);
    // Waits for a call under way (a stop's abandon ends it within its grace).
    ~TCallThread();
    TCallThread(const TCallThread&) = delete;
    TCallThread& operator=(const TCallThread&) = delete;

    // Starts a call; the previous one must have been waited for.
    void Start(TCall call);
    // Waits for the call started last and hands back its result.
    TResult Wait();

  private:
    void Run();

    const sendsms::TAbandon* abandon_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TCall> call_;
    std::optional<TResult> result_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace kavar::outbox
