// The provider's rate limit: at most MaxPerSecond requests started in any second, whoever
// makes them. One bucket per process, shared by every provider call: the blocking calls of
// TSendSmsWS wait for their turn by themselves; a caller that keeps many requests in flight
// (the outbox dispatcher) asks with TryTake and starts a request only when it is granted.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kavar::sendsms {

class TAbandon;

// A token bucket one token deep, refilled at the rate: requests are spaced 1/rate apart.
// A request that comes late does not move the schedule (its lateness is made up by the
// next ones, up to one interval), so the rate over any longer span is the set rate
// however the taker's wake-ups fall; in any one second at most rate + 1 start.
class TRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // Requests per second; 0 (or less) lifts the limit. A new rate starts a new schedule.
    void SetRate(std::int32_t perSecond);
    std::int32_t Rate() const;

    // Takes a turn when one is due at `now` and returns true; otherwise false with `next`,
    // when the next turn falls due.
    bool TryTake(Clock::time_point now, Clock::time_point& next);
    // Whether a turn is due at `now`, without taking it: a caller that would rather not
    // wait asks before a blocking call, which then takes the turn at once.
    bool Due(Clock::time_point now) const;
    // Waits for a turn and takes it. False (nothing taken) when `abandon` falls due first.
    bool Take(const TAbandon* abandon = nullptr);

  private:
    mutable std::mutex mutex_;
    std::int32_t rate_ = 0;
    Clock::duration interval_{};
    Clock::time_point due_{};  // when the next turn is due; one interval early is allowed
};

// The bucket of this process.
TRateLimiter& ProviderRateLimiter();

}  // namespace kavar::sendsms
