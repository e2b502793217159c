/*
 * Keeps the service's live figures in one TServiceStatus guarded by a single mutex, and turns each
 * change into a rewrite of the status file through WriteLocked, which every caller runs with the
 * lock already held. Open must come first: until it sets the path, every write is skipped and
 * earlier calls only change memory. RollDay resets the daily counters whenever the local date
 * differs from the stored day, and it is checked before each count and each write. The free
 * functions list the settings that keep the service idle, and record a dead child process in the
 * file it left.
 */
#include "service/VelmoStatus.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "platform/formats/formats.h"
#include "platform/profile/profile.h"

namespace kavar::service {

namespace {

// Wall-clock seconds since the epoch. Every timestamp in the status comes from here, so the file's
// times and the day rollover follow the system clock.
std::int64_t NowUtc() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

void TStatusKeeper::Open(const std::string& folder, std::int64_t pid) {
    std::lock_guard lock(mutex_);
    path_ = status::StatusFileName(folder);
    // The last error of the previous run stays until a new one comes: it may be what ended
    // that run (the supervisor writes a fatal signal here before it starts the service again).
    status::TServiceStatus previous;
    std::string unreadable;
    // A missing or unparsable previous file leaves hadOne false, so the new run starts with no
    // last error.
    const bool hadOne = status::ReadStatusFile(path_, previous, unreadable);
    // Every other figure, counters included, starts from the struct's defaults. RollDay then
    // stamps today's date.
    status_ = {};
    if (hadOne) {
        status_.LastError = previous.LastError;
        status_.LastErrorAt = previous.LastErrorAt;
    }
    status_.Pid = pid;
    status_.Started = NowUtc();
    status_.State = "starting";
    RollDay(status_.Started);
    WriteLocked();
}

void TStatusKeeper::SetState(const std::string& state) {
    std::lock_guard lock(mutex_);
    status_.State = state;
    WriteLocked();
}

void TStatusKeeper::SetIdle(std::vector<std::string> reasons) {
    std::lock_guard lock(mutex_);
    status_.Idle = std::move(reasons);
    WriteLocked();
}

// Only memory changes here; the flag reaches the file with the next write.
void TStatusKeeper::SetDeliveryPoll(bool on) {
    std::lock_guard lock(mutex_);
    status_.DeliveryPoll = on;
}

void TStatusKeeper::CycleStarted() {
    std::lock_guard lock(mutex_);
    status_.CycleStarted = NowUtc();
    ++status_.Cycles;
    // -1 marks that the outbox has not been read yet this cycle. CycleEnded then keeps the
    // previous pending figure if RowsFound never comes.
    foundThisCycle_ = -1;
    doneThisCycle_ = 0;
    WriteLocked();
}

void TStatusKeeper::RowsFound(int rows) {
    std::lock_guard lock(mutex_);
    foundThisCycle_ = rows;
}

void TStatusKeeper::RowSent(bool accepted, double answerMs) {
    std::lock_guard lock(mutex_);
    RollDay(NowUtc());
    if (accepted) {
        ++status_.SentToday;
        // Only an accepted row is subtracted from the pending figure; a refused one is not.
        ++doneThisCycle_;
    } else {
        ++status_.RefusedToday;
    }
    // A negative answer time is not added to the latency window.
    if (answerMs >= 0) answers_.Add(answerMs);
}

void TStatusKeeper::RowInvalid() {
    std::lock_guard lock(mutex_);
    RollDay(NowUtc());
    ++status_.InvalidToday;
    // An invalid row counts as done for the pending figure, like an accepted one.
    ++doneThisCycle_;
}

void TStatusKeeper::CycleEnded(std::int64_t inDoubt, std::int64_t stranded) {
    std::lock_guard lock(mutex_);
    // Example: 10 rows found, 6 accepted and 1 invalid give a pending figure of 3. More done than
    // found is held at 0.
    status_.CycleEnded = NowUtc();
    // Rows found minus rows that left the pending set; a cycle that ended before reading
    // the outbox keeps the last figure.
    if (foundThisCycle_ >= 0)
        status_.Pending = std::max<std::int64_t>(0, foundThisCycle_ - doneThisCycle_);
    // Both leftover figures are taken together only when inDoubt is at least -1 and stranded is
    // not negative; otherwise the previous pair stays.
    if (inDoubt >= -1 && stranded >= 0) {
        status_.InDoubt = inDoubt;
        status_.Stranded = stranded;
    }
    WriteLocked();
}

void TStatusKeeper::DeliveryAsked(bool final, double answerMs) {
    std::lock_guard lock(mutex_);
    RollDay(NowUtc());
    ++status_.DeliveryAskedToday;
    if (final) ++status_.DeliveryFinalToday;
    // Every delivery answer time joins the same window as the send answer times, so the provider
    // figures mix both kinds of call.
    answers_.Add(answerMs);
}

void TStatusKeeper::Error(const std::string& text, bool writeNow) {
    std::lock_guard lock(mutex_);
    status_.LastError = text;
    status_.LastErrorAt = NowUtc();
    // Without writeNow the error waits in memory for the next write, such as a cycle's end or a
    // heartbeat.
    if (writeNow) WriteLocked();
}

void TStatusKeeper::Heartbeat() {
    std::lock_guard lock(mutex_);
    // Every write sets lastWrite_, so a state change or a cycle restarts this countdown.
    if (NowUtc() - lastWrite_ >= status::kHeartbeatSec) WriteLocked();
}

// Builds the same view that WriteLocked writes, but neither touches the file nor rolls the day.
// The copy is made under the lock, so the figures are consistent with each other.
status::TServiceStatus TStatusKeeper::Snapshot() const {
    std::lock_guard lock(mutex_);
    status::TServiceStatus s = status_;
    s.ProviderCalls = static_cast<std::int64_t>(answers_.Count());
    s.ProviderMedianMs = answers_.Percentile(50);
    s.ProviderP95Ms = answers_.Percentile(95);
    s.Updated = NowUtc();
    return s;
}

// Compares local date strings, so the counts reset on the first call after local midnight. The
// same day leaves everything untouched.
void TStatusKeeper::RollDay(std::int64_t now) {
    const std::string day = status::LocalDay(now);
    if (day == status_.Day) return;
    status_.Day = day;
    status_.SentToday = status_.RefusedToday = status_.InvalidToday = 0;
    status_.DeliveryAskedToday = status_.DeliveryFinalToday = 0;
}

void TStatusKeeper::WriteLocked() {
    // Before Open there is no path, and nothing is written.
    if (path_.empty()) return;
    RollDay(NowUtc());
    status::TServiceStatus s = status_;
    s.ProviderCalls = static_cast<std::int64_t>(answers_.Count());
    s.ProviderMedianMs = answers_.Percentile(50);
    s.ProviderP95Ms = answers_.Percentile(95);
    // lastWrite_ moves even when the write then fails, so Heartbeat tries again only after another
    // kHeartbeatSec.
    s.Updated = lastWrite_ = NowUtc();
    try {
        status::WriteStatusFile(path_, status::FormatStatus(s));
        // A success re-arms the message, so the next failure is logged again.
        writeErrorSaid_ = false;
    } catch (const std::exception& e) {
        // Sending goes on without the file; the log says why once, not every cycle.
        if (writeErrorSaid_) return;
        writeErrorSaid_ = true;
        // A failing logger must not turn a status write into an exception for the caller.
        try {
            TSMSUtil::Logger(e.what());
        } catch (const std::exception&) {
        }
    }
}

// An empty list means nothing keeps the service from sending. A missing or unreadable settings
// file returns its single reason at once; otherwise every reason that applies is collected.
std::vector<std::string> IdleReasons(const std::string& iniPath, const TAppSetting& setting) {
    std::vector<std::string> reasons;
    const profile::IniFile ini(iniPath);
    if (!ini.Exists()) {
        reasons.push_back("the settings file " + iniPath + " is missing: nothing is sent");
        return reasons;
    }
    if (!ini.LoadError().empty()) {
        reasons.push_back("the settings file cannot be read (" + ini.LoadError() +
                          "): nothing is sent");
        return reasons;
    }
    if (!setting.SVCKAVARSMS) reasons.push_back("SVCKAVARSMS is 0: the service does not send");
    if (!setting.AutoSendSMS) reasons.push_back("AutoSendSMS is 0: the service does not send");
    // The TimerDelay reason is given only when both switches are on; a switched-off service
    // already has its reason.
    if (setting.SVCKAVARSMS && setting.AutoSendSMS && setting.TimerDelay <= 0)
        reasons.push_back("TimerDelay is " + std::to_string(setting.TimerDelay) +
                          ": a timer of 0 or less never ticks, nothing is sent");
    try {
        // The scan stops at the first minute that CheckActiveTimeAt finds open. Each time is
        // passed as a fraction of a day at the 30th second of its minute, so minute 600 (10:00) is
        // 36030/86400, about 0.417.
        bool opens = false;
        // Every minute of a day, read as the send timer reads the clock.
        for (int minute = 0; minute < 24 * 60 && !opens; ++minute)
            opens = CheckActiveTimeAt(setting, (minute * 60 + 30) / 86400.0);
        if (!opens)
            reasons.push_back("the sending window " + setting.ActiveTimeStart + " - " +
                              setting.ActiveTimeEnd + " never opens: nothing is sent");
    } catch (const std::exception& e) {
        // An exception from any minute's check ends the scan, and this reason takes the place of
        // the never-opens one.
        reasons.push_back("the sending window " + setting.ActiveTimeStart + " - " +
                          setting.ActiveTimeEnd + " cannot be read (" + e.what() +
                          "): every tick fails, nothing is sent");
    }
    return reasons;
}

// Acts only on a status file that exists and parses; without one nothing is written. A write
// failure is ignored.
void RecordProcessDied(const std::string& folder, const std::string& text) {
    const std::string path = status::StatusFileName(folder);
    status::TServiceStatus s;
    std::string error;
    if (!status::ReadStatusFile(path, s, error)) return;
    s.State = "restarting";
    s.LastError = text;
    s.LastErrorAt = s.Updated = NowUtc();
    try {
        status::WriteStatusFile(path, status::FormatStatus(s));
    } catch (const std::exception&) {
        // The event log and the daily log have it.
    }
}

}  // namespace kavar::service
