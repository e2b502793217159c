// The conversions the provider client applies to the texts of an answer: integers,
// booleans and XML Schema date-times (uSendSmsWS_internal.h).
#include <cstdint>
#include <string_view>

#include "shared/SoapExchange.h"
#include "shared/uSendSmsWS_internal.h"

namespace kavar::sendsms {

namespace fmt = kavar::formats;

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

bool TryStrToInt32(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

bool TryStrToBoolean(std::string_view text, bool& value) {
    if (soap::EqualsNoCase(text, "true")) return value = true, true;
    if (soap::EqualsNoCase(text, "false")) return value = false, true;
    double number;
    if (!fmt::TryStrToFloat(text, number)) return false;
    value = number != 0;
    return true;
}

bool TryXmlDateTimeToUtc(std::string_view s, std::int64_t& utcSeconds, int& milliseconds) {
    // yyyy-mm-ddThh:mm:ss[.fff...][Z|(+|-)hh:mm]
    int year, month, day, hour, minute, second;
    if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
        s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
        s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
        return false;
    std::size_t at = 19;
    int millisecond = 0;
    bool fractionZero = true;
    if (at < s.size() && s[at] == '.') {
        std::size_t start = ++at;
        for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
            if (at - start < 3) millisecond = millisecond * 10 + (s[at] - '0');
            if (s[at] != '0') fractionZero = false;
        }
        if (at == start) return false;
        for (std::size_t k = at - start; k < 3; ++k) millisecond *= 10;
    }
    int offsetMinutes = 0;
    if (at < s.size()) {
        if (s[at] == 'Z') {
            ++at;
        } else if (s[at] == '+' || s[at] == '-') {
            int oh, om;
            if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
                !Digits(s, at + 4, 2, om) || om > 59 || oh > 14 || (oh == 14 && om != 0))
                return false;
            offsetMinutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
            at += 6;
        } else {
            return false;
        }
    }
    if (at != s.size()) return false;

    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        day > monthDays[month - 1] + (month == 2 && leap))
        return false;
    // 24:00:00 is the end of the day, the next day's midnight.
    bool endOfDay = hour == 24 && minute == 0 && second == 0 && fractionZero;
    if ((hour > 23 && !endOfDay) || minute > 59 || second > 59) return false;

    std::int64_t utc =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    // A date-time holds the years 1 to 9999. An instant within a day of either end could
    // leave that range once shifted by the zone and the 4 h 30 min (0001-01-01, a common
    // "no date" value, west of UTC) and would come back as a bare time of day; such texts
    // are refused.
    if (utc < DaysFromCivil(1, 1, 2) * 86400 || utc >= DaysFromCivil(9999, 12, 31) * 86400)
        return false;
    utcSeconds = utc;
    milliseconds = millisecond;
    return true;
}

bool TryXmlDateTimeToLocal(std::string_view s, fmt::TDateTime& value) {
    std::int64_t utc = 0;
    int millisecond = 0;
    if (!TryXmlDateTimeToUtc(s, utc, millisecond)) return false;
    value = fmt::UnixToLocal(utc, millisecond) - 16200.0 / 86400.0;
    return true;
}

}  // namespace kavar::sendsms