// The service's live status: a small file beside Velmo (Velmo.status) that the service
// replaces atomically at its state changes and at each send cycle's start and end, and
// that KavarSetup and the panel read. Key=value lines in UTF-8; a value's backslash, CR
// and LF are written as \\, \r and \n. Unknown keys are ignored, so readers of an older
// format keep working. The same figures in the Prometheus text format: MetricsText.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kavar::status {

struct TServiceStatus {
    std::string State;  // starting, running, stopping, stopped
    std::int64_t Pid = 0;
    // Seconds since 1970 UTC; 0: not yet.
    std::int64_t Updated = 0;
    std::int64_t Started = 0;
    std::int64_t CycleStarted = 0;  // the last cycle's start
    std::int64_t CycleEnded = 0;    // and its end (before CycleStarted while one runs)
    std::int64_t Cycles = 0;        // cycles run since the start
    std::string Day;                // the local day (yyyy-mm-dd) the day's counts are of
    std::int64_t SentToday = 0;
    std::int64_t RefusedToday = 0;  // the provider's answer was not 0, or none came
    std::int64_t InvalidToday = 0;  // flagged IsNotValid by the cycle
    // -1: not known yet.
    std::int64_t Pending = -1;   // outbox rows left after the last cycle
    std::int64_t InDoubt = -1;   // journal rows no running sender is sending
    std::int64_t Stranded = -1;  // accepted rows left in the outbox
    // The provider's answer time over the last calls (sends and delivery queries).
    std::int64_t ProviderCalls = 0;  // how many calls the two figures are of (at most 100)
    double ProviderMedianMs = 0;
    double ProviderP95Ms = 0;
    bool DeliveryPoll = false;
    std::int64_t DeliveryAskedToday = 0;
    std::int64_t DeliveryFinalToday = 0;
    std::string LastError;  // the last error the service met, also one only the event log had
    std::int64_t LastErrorAt = 0;
    // Settings that keep the service from sending without a word in its log.
    std::vector<std::string> Idle;
};

// "<folder>/Velmo.status".
std::string StatusFileName(const std::string& folder);

std::string FormatStatus(const TServiceStatus& status);
// False with a reason for a text that is not a status (no state, a number that is not one).
bool ParseStatus(const std::string& text, TServiceStatus& status, std::string& error);

// Replaces the file atomically (a temporary file beside it, flushed, renamed over it).
// Throws std::runtime_error naming the file.
void WriteStatusFile(const std::string& path, const std::string& text);
// False with a reason when the file is missing or unreadable or not a status.
bool ReadStatusFile(const std::string& path, TServiceStatus& status, std::string& error);

// The status as a reader should take it now: `Alive` when the process that wrote it still
// runs; `Stale` when it runs but has not written for longer than kStaleAfterSec.
struct TStatusReading {
    bool Found = false;
    std::string Error;  // why there is none
    TServiceStatus Status;
    bool Alive = false;
    bool Stale = false;
};
// The service rewrites the file at least this often while it runs.
constexpr std::int64_t kHeartbeatSec = 30;
constexpr std::int64_t kStaleAfterSec = 3 * kHeartbeatSec;
TStatusReading ReadStatus(const std::string& folder, std::int64_t nowUtc);

// The reading for an operator, one "name: value" line each, in English.
std::string DescribeStatus(const TStatusReading& reading, std::int64_t nowUtc);

// The figures in the Prometheus text exposition format (version 0.0.4).
std::string MetricsText(const TServiceStatus& status);

// The answer times of the last kSize calls, for the median and the 95th percentile.
class TLatencyWindow {
  public:
    static constexpr std::size_t kSize = 100;
    void Add(double ms);
    std::size_t Count() const { return samples_.size(); }
    // Nearest-rank percentile (p in 0..100) of the calls kept; 0 without any.
    double Percentile(double p) const;

  private:
    std::deque<double> samples_;
};

// Local date "yyyy-mm-dd" and time "yyyy-mm-dd hh:mm:ss" of an instant (seconds UTC).
std::string LocalDay(std::int64_t utc);
std::string LocalTime(std::int64_t utc);

}  // namespace kavar::status
