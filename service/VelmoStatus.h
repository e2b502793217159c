// The service's live status (shared/ServiceStatus.h): the figures under one lock, written
// to Velmo.status beside the program at state changes, at each cycle's start and end, and
// at least every kHeartbeatSec while the service runs. Thread-safe: the main thread (ticks,
// cycles, delivery), the service thread (start, stop, heartbeat), the framework's error
// handler and the metrics thread all use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ServiceStatus.h"
#include "shared/uSmsUtils.h"

namespace kavar::service {

class TStatusKeeper {
  public:
    // Writes nothing until Open names the folder.
    void Open(const std::string& folder, std::int64_t pid);
    void SetState(const std::string& state);
    void SetIdle(std::vector<std::string> reasons);
    void SetDeliveryPoll(bool on);
    void CycleStarted();
    void RowsFound(int rows);
    void RowSent(bool accepted, double answerMs);
    void RowInvalid();
    // After the cycle: the leftovers when they were counted (-1 keeps the last figures).
    void CycleEnded(std::int64_t inDoubt, std::int64_t stranded);
    void DeliveryAsked(bool final, double answerMs);
    // writeNow: at once (an error outside any cycle); otherwise with the cycle's end.
    void Error(const std::string& text, bool writeNow);
    // Rewrites the file when it is older than kHeartbeatSec (the service thread's loop).
    void Heartbeat();

    status::TServiceStatus Snapshot() const;

  private:
    void RollDay(std::int64_t now);
    void WriteLocked();

    mutable std::mutex mutex_;
    status::TServiceStatus status_;
    status::TLatencyWindow answers_;
    std::string path_;
    std::int64_t foundThisCycle_ = 0;
    std::int64_t doneThisCycle_ = 0;
    std::int64_t lastWrite_ = 0;
    bool writeErrorSaid_ = false;
};

// The settings that keep the service from sending without a word in its log: a
// settings file that is missing or unreadable, sending switched off, a TimerDelay of 0 or
// less, a sending window that never opens or cannot be read.
// In the supervising parent, whose service never started: the death of the service process
// into the status file it left, so the operator sees why the service started again.
void RecordProcessDied(const std::string& folder, const std::string& text);
std::vector<std::string> IdleReasons(const std::string& iniPath, const TAppSetting& setting);

}  // namespace kavar::service
