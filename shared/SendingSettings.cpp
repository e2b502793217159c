/*
 * Reads and writes the [Sending] section through one table, kKeys. Each entry names a key and
 * points at either an integer member with its allowed range or a boolean member. Reading starts
 * from the struct's defaults and overrides each key the file holds. Writing leaves default values
 * out of files that lack them.
 */
#include "shared/SendingSettings.h"

#include <climits>

namespace kavar {

namespace {

constexpr char kSending[] = "Sending";
// Not a value anyone writes: tells a missing key from a present one.
constexpr char kMissing[] = "\x01";

struct TKey {
    const char* name;
    // Exactly one of number and flag is set. A flag's range is never checked.
    std::int32_t TSendingSetting::*number;  // or
    bool TSendingSetting::*flag;
    std::int32_t low, high;
};

// RefusalPauseSec must stay before RefusalPauseMaxSec, because the cap's lower bound is the pause
// read so far.
const TKey kKeys[] = {
    {"Parallel", &TSendingSetting::Parallel, nullptr, 1, 256},
    {"MaxPerSecond", &TSendingSetting::MaxPerSecond, nullptr, 0, 100000},
    {"ReuseConnections", nullptr, &TSendingSetting::ReuseConnections, INT32_MIN, INT32_MAX},
    {"StopOnAccountRefusal", nullptr, &TSendingSetting::StopOnAccountRefusal, INT32_MIN, INT32_MAX},
    {"RefusalPauseSec", &TSendingSetting::RefusalPauseSec, nullptr, 0, 86400},
    {"RefusalPauseMaxSec", &TSendingSetting::RefusalPauseMaxSec, nullptr, 0, 7 * 86400},
    {"MaxTries", &TSendingSetting::MaxTries, nullptr, 0, INT32_MAX},
};

// Builds the start of a log line, for example "[Sending] Parallel=abc in KavarConfig.ini ", to
// which the caller adds the verdict.
std::string Said(const TKey& key, const std::string& text) {
    return std::string("[") + kSending + "] " + key.name + "=" + text + " in KavarConfig.ini ";
}

std::string ValueText(const TSendingSetting& s, const TKey& key) {
    if (key.flag) return s.*key.flag ? "1" : "0";
    return std::to_string(s.*key.number);
}

}  // namespace

TSendingSetting ReadSendingSetting(const profile::IniFile& ini) {
    const TSendingSetting defaults;
    TSendingSetting s;
    for (const TKey& key : kKeys) {
        const std::string text = ini.ReadString(kSending, key.name, kMissing);
        // A missing key keeps its default, with no log line.
        if (text == kMissing) continue;
        std::int32_t v = 0;
        if (!profile::TryParseInteger(text, v)) {
            TSMSUtil::Logger(Said(key, text) + "is not a whole number; the default " +
                             ValueText(defaults, key) + " is used.");
            continue;
        }
        if (key.flag) {
            // Any nonzero whole number turns a flag on.
            s.*key.flag = v != 0;
            continue;
        }
        // The pause's cap is never below the first pause.
        const std::int32_t low =
            key.number == &TSendingSetting::RefusalPauseMaxSec ? s.RefusalPauseSec : key.low;
        if (v < low || v > key.high) {
            // Example: RefusalPauseSec=60 with RefusalPauseMaxSec=30 gives a low of 60, so 60 is
            // kept and logged. Parallel=0 is raised to 1.
            const std::int32_t kept = v < low ? low : key.high;
            TSMSUtil::Logger(Said(key, text) + "is out of range (" + std::to_string(low) + " to " +
                             std::to_string(key.high) + "); " + std::to_string(kept) + " is used.");
            v = kept;
        }
        s.*key.number = v;
    }
    // Covers a cap that was missing or unreadable, and so kept its default, falling below a pause
    // read from the file. This raise is not logged.
    if (s.RefusalPauseMaxSec < s.RefusalPauseSec) s.RefusalPauseMaxSec = s.RefusalPauseSec;
    return s;
}

void WriteSendingSetting(profile::IniFile& ini, const TSendingSetting& setting) {
    const TSendingSetting defaults;
    for (const TKey& key : kKeys) {
        const std::string value = ValueText(setting, key);
        // A key already in the file is rewritten even at its default value, so an explicit entry
        // follows the new setting.
        if (value != ValueText(defaults, key) ||
            ini.ReadString(kSending, key.name, kMissing) != kMissing)
            ini.WriteString(kSending, key.name, value);
    }
}

}  // namespace kavar
