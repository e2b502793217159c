/*
 * Polls the provider for the delivery state of rows in Sent_Item, one call per Step, and writes
 * the answers back. LoadRound fills queue_ with the candidate rows of one round. Each Step then
 * pops the front row, but only once the gate allows a call, asks the provider for that SmsID, and
 * turns the answer into an UPDATE. The rows left in queue_ and nextRound_ are the only state
 * carried between calls; Reset empties both, so the next Step reloads at once. Send_Date is parsed
 * from either of the server's two text shapes in local time, and Delivery_Date is written back in
 * local time.
 */
#include "outbox/DeliveryPoll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/profile/profile.h"
#include "shared/RateLimit.h"
#include "shared/uSmsUtils.h"

namespace kavar::outbox {

namespace {

// Indexed like tm_mon, with 0 for January. It serves both the parser of the "Dec  1 2024" shape
// and the LIKE patterns, so the names must match the server's text exactly.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kDay = 24 * 3600;
// A week, and a day more for a Send_Date in another time zone than this machine's.
constexpr std::int64_t kLastAskAfter = 8 * kDay;
// The provider's delivery list for one batch; the service sends one number per batch.
constexpr std::int32_t kCount = 100;

// localtime_r fills the caller's tm instead of a shared static buffer, so calls from different
// threads cannot overwrite each other's result.
std::tm LocalTm(std::int64_t utc) {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// mktime with tm_isdst = -1 lets the library decide whether daylight saving applies. It also
// normalises impossible days, so 2024-02-31 comes back as March 2; the tm_mday != day check
// rejects that. A second of 60 is allowed for a leap second.
bool ToUtc(int year, int month, int day, int hour, int minute, int second, std::int64_t& utc) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        year < 1900)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day) return false;
    utc = t;
    return true;
}

// The LIKE patterns that take in every Send_Date of this and the last month: the rows
// worth reading, whatever else Sent_Item holds (years of rows nobody asked about).
std::string RecentSendDates(std::int64_t nowUtc) {
    // Example: in January 2025 the loop gives 'Jan%2025%' OR '2025-01-%' OR 'Dec%2024%' OR
    // '2024-12-%'. The month wraps from -1 to 11 and the year drops by one. Two months always
    // cover the eight-day window of kLastAskAfter.
    const std::tm now = LocalTm(nowUtc);
    std::string where;
    for (int back = 0; back < 2; ++back) {
        int month = now.tm_mon - back, year = now.tm_year + 1900;
        if (month < 0) month += 12, --year;
        char iso[32];
        std::snprintf(iso, sizeof iso, "%04d-%02d-", year, month + 1);
        where += std::string(where.empty() ? "" : " OR ") + "Send_Date LIKE '" + kMonths[month] +
                 "%" + std::to_string(year) + "%' OR Send_Date LIKE '" + iso + "%'";
    }
    return where;
}

}  // namespace

// These codes must stay the same as the NOT IN list in LoadRound's SELECT. Otherwise rows counted
// as final would still be loaded, or unfinished ones would never be.
bool IsFinalDelivery(std::int32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 6:
        case 7:
        case 9:
        case 10:
            return true;
        default:
            return false;
    }
}

// Any non-zero Poll value turns polling on. A missing key keeps the struct's default, and
// IntervalSec is raised to at least 1. CallSpacingMs is not read from the file and keeps its
// default.
TDeliverySettings ReadDeliverySettings(const std::string& iniPath) {
    profile::IniFile ini(iniPath);
    TDeliverySettings s;
    s.Poll = ini.ReadInteger("Delivery", "Poll", 0) != 0;
    s.IntervalSec = std::max(1, ini.ReadInteger("Delivery", "IntervalSec", s.IntervalSec));
    s.FirstAfterSec = std::max(0, ini.ReadInteger("Delivery", "FirstAfterSec", s.FirstAfterSec));
    return s;
}

// %n records how many characters the ISO shape used. The text must end there or go on with a
// fraction: "2024-12-01 09:05:00.123" is accepted and the fraction is dropped, while "2024-12-01
// 09:05:00x" falls through to the second shape.
bool ParseSendDate(const std::string& raw, std::int64_t& utc) {
    const std::string text = Trim(raw);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // 2024-12-01 09:05:00 (a fraction of the second may follow)
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) == 6 &&
        (text[static_cast<std::size_t>(used)] == '\0' ||
         text[static_cast<std::size_t>(used)] == '.'))
        return ToUtc(year, month, day, hour, minute, second, utc);
    // Dec  1 2024  9:05AM
    char name[4] = {};
    char half[3] = {};
    // Trace for "Dec  1 2024  9:05AM": name Dec, day 1, year 2024, hour 9, then %2d takes "05" and
    // %2s takes "AM". Spaces in the format skip any number of blanks, and used must reach the end
    // of the text.
    if (std::sscanf(text.c_str(), "%3s %d %d %d:%2d%2s%n", name, &day, &year, &hour, &minute, half,
                    &used) != 6 ||
        static_cast<std::size_t>(used) != text.size() || hour < 1 || hour > 12)
        return false;
    // A name not in kMonths leaves month at 0, which ToUtc rejects.
    for (int m = 0; m < 12; ++m)
        if (std::strcmp(name, kMonths[m]) == 0) month = m + 1;
    const std::string ampm = half;
    if (ampm != "AM" && ampm != "PM") return false;
    // Turns a 12-hour clock into 24 hours: 12AM gives 0, 12PM gives 12, 9PM gives 21.
    hour = hour % 12 + (ampm == "PM" ? 12 : 0);
    return ToUtc(year, month, day, hour, minute, 0, utc);
}

std::string DeliveryDateText(std::int64_t utc) {
    const std::tm tm = LocalTm(utc);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Only asks whether the process-wide limiter has a turn due now; per the header, the provider call
// made afterwards takes that turn.
bool TRateLimitGate::TryTake() {
    return sendsms::ProviderRateLimiter().Due(std::chrono::steady_clock::now());
}

TDeliveryPoller::TDeliveryPoller(TDeliverySettings settings,
                                 std::function<void(const std::string&)> log, TCallGate& gate)
    : settings_(settings), log_(std::move(log)), gate_(gate) {}

void TDeliveryPoller::Reset() {
    queue_.clear();
    nextRound_ = 0;
}

// The SQL filters what the server can compare as stored. The age window is applied here because
// Send_Date is text. With FirstAfterSec 120, a row sent 90 s ago is skipped now and found again by
// a later round. Rows whose Send_Date has neither shape are skipped without a log line.
void TDeliveryPoller::LoadRound(db::Connection& connection, std::int64_t nowUtc) {
    const std::string sql =
        "SELECT ID, SmsID, Mobile_Number, Send_Date, Delivery_Status FROM Sent_Item WHERE "
        "Delivery_Date IS NULL AND SmsID > 0 AND (Delivery_Status IS NULL OR Delivery_Status NOT "
        "IN (1, 2, 6, 7, 9, 10)) AND (" +
        RecentSendDates(nowUtc) + ") ORDER BY ID";
    db::Recordset rs = connection.Query(sql);
    // Counts rows whose numbers failed to convert, so each round makes one log line instead of one
    // per row.
    int odd = 0;
    for (rs.First(); !rs.Eof(); rs.Next()) {
        std::int64_t sent = 0;
        if (!ParseSendDate(rs.FieldAt(3).AsString(), sent)) continue;
        const std::int64_t age = nowUtc - sent;
        if (age < settings_.FirstAfterSec || age > kLastAskAfter) continue;
        TCandidate c;
        try {
            c.ID = rs.FieldAt(0).AsInteger();
            c.SmsID = rs.FieldAt(1).AsInteger();
            c.HasStatus = !rs.FieldAt(4).IsNull();
            if (c.HasStatus) c.Status = rs.FieldAt(4).AsInteger();
        } catch (const db::EDatabaseError&) {
            // Another program's value no column of the server could hold.
            ++odd;
            continue;
        }
        // Trimmed so it can be compared with the trimmed numbers in the provider's answer.
        c.Mobile = Trim(rs.FieldAt(2).AsString());
        queue_.push_back(std::move(c));
    }
    if (odd > 0)
        log_("Delivery reports: " + std::to_string(odd) +
             " rows of Sent_Item are not asked about: their ID, SmsID or Delivery_Status is not "
             "a whole number.");
}

// nextRound_ is set before LoadRound, so a round that fails or finds nothing still waits a full
// interval. The gate is asked only after a row is known to exist, and the row stays at the front
// when the gate says no.
TDeliveryStep TDeliveryPoller::Step(db::Connection& connection, const std::string& user,
                                    const std::string& password, std::int64_t nowUtc,
                                    const sendsms::TAbandon* abandon) {
    TDeliveryStep step;
    try {
        if (queue_.empty()) {
            if (nowUtc < nextRound_) return step;
            nextRound_ = nowUtc + settings_.IntervalSec;
            LoadRound(connection, nowUtc);
            if (queue_.empty()) return step;
        }
        if (!gate_.TryTake()) return step;
        // Popped before the call: whatever the answer or failure, the row leaves this round and
        // comes back only if the next round's load finds it again.
        const TCandidate row = queue_.front();
        queue_.pop_front();

        ArrayOfString numbers;
        ArrayOfInteger states;
        const auto began = std::chrono::steady_clock::now();
        // Asks for the batch's list from position 1, up to kCount entries.
        const std::int32_t result = sendsms::GetDeliveryDetailed(user, password, row.SmsID, numbers,
                                                                 states, 1, kCount, abandon);
        step.Asked = true;
        step.CallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
        const std::string id = std::to_string(row.ID);
        std::string answeredAt(1, '\'');
        // The answer's time is the step's now plus the call's length, truncated to whole seconds:
        // a call of 2700 ms adds 2 s.
        answeredAt += DeliveryDateText(nowUtc + static_cast<std::int64_t>(step.CallMs / 1000));
        answeredAt += '\'';

        // COALESCE keeps the state already stored and writes the code only when there was none.
        // "Delivery_Date IS NULL" leaves alone a row that was finished in the meantime.
        if (result == -2 || result == -3) {
            // No report will ever come: the state stays what it was, the asking ends.
            connection.Execute("UPDATE Sent_Item SET Delivery_Status = COALESCE(Delivery_Status, " +
                               std::to_string(result) + "), Delivery_Date = " + answeredAt +
                               " WHERE ID = " + id + " AND Delivery_Date IS NULL");
            step.Final = true;
            return step;
        }
        // -1: the client has said why; -4 and -5: too early. The row waits for the next round.
        if (result == -1 || result == -4 || result == -5) return step;
        if (result != 0) {
            log_("Delivery reports: ID " + id + " (SmsID " + std::to_string(row.SmsID) +
                 "): the provider answered " + std::to_string(result) +
                 "; it is asked again later.");
            return step;
        }
        // Keeps the last matching entry; at == numbers.size() means no entry matched.
        std::size_t at = numbers.size();
        for (std::size_t i = 0; i < numbers.size(); ++i)
            if (Trim(numbers[i]) == row.Mobile) at = i;
        // A number written in another form (98912... for 0912...) in a one-number batch.
        if (at == numbers.size() && numbers.size() == 1) at = 0;
        // A states list shorter than numbers, or a negative state, counts as no answer for this
        // row.
        if (at == numbers.size() || at >= states.size() || states[at] < 0) {
            log_("Delivery reports: ID " + id + " (SmsID " + std::to_string(row.SmsID) +
                 "): the provider's report has no readable state for " + row.Mobile +
                 "; it is asked again later.");
            return step;
        }
        const std::int32_t state = states[at];
        if (IsFinalDelivery(state)) {
            connection.Execute("UPDATE Sent_Item SET Delivery_Status = " + std::to_string(state) +
                               ", Delivery_Date = " + answeredAt + " WHERE ID = " + id +
                               " AND Delivery_Date IS NULL");
            step.Final = true;
        } else if (!row.HasStatus || row.Status != state) {
            connection.Execute("UPDATE Sent_Item SET Delivery_Status = " + std::to_string(state) +
                               " WHERE ID = " + id + " AND Delivery_Date IS NULL");
        }
    } catch (const std::exception& E) {
        // After a lost connection the connection is closed and the round is forgotten. With
        // nextRound_ back at 0, the next Step reloads at once. Any other failure is logged only,
        // and the popped row waits for the next round.
        auto* dbError = dynamic_cast<const db::EDatabaseError*>(&E);
        if (dbError && dbError->ConnectionLost()) {
            connection.Close();
            Reset();
        }
        log_(std::string("Delivery reports: ") + E.what());
    }
    return step;
}

}  // namespace kavar::outbox
