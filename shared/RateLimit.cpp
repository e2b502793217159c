#include "shared/RateLimit.h"

#include <algorithm>
#include <thread>

#include "shared/uSendSmsWSDetail.h"

namespace kavar::sendsms {

void TRateLimiter::SetRate(std::int32_t perSecond) {
    std::lock_guard lock(mutex_);
    perSecond = std::max<std::int32_t>(perSecond, 0);
    if (perSecond == rate_) return;
    rate_ = perSecond;
    interval_ = rate_ > 0
                    ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate_
                    : Clock::duration{};
    due_ = Clock::time_point{};
}

std::int32_t TRateLimiter::Rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

bool TRateLimiter::TryTake(Clock::time_point now, Clock::time_point& next) {
    std::lock_guard lock(mutex_);
    if (rate_ <= 0) return true;
    // A turn may be taken up to one interval before it is due: the taker wakes a little
    // late now and then, and that lateness must not add up into a lower rate.
    if (now + interval_ < due_) {
        next = due_ - interval_;
        return false;
    }
    due_ = std::max(due_, now) + interval_;
    return true;
}

bool TRateLimiter::Due(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return rate_ <= 0 || now + interval_ >= due_;
}

bool TRateLimiter::Take(const TAbandon* abandon) {
    for (;;) {
        Clock::time_point next;
        if (TryTake(Clock::now(), next)) return true;
        if (abandon != nullptr && abandon->Due()) return false;
        // In slices, so that an abandoned call does not wait out its turn.
        std::this_thread::sleep_until(
            std::min(next, Clock::now() + std::chrono::milliseconds(100)));
    }
}

TRateLimiter& ProviderRateLimiter() {
    static TRateLimiter limiter;
    return limiter;
}

}  // namespace kavar::sendsms
