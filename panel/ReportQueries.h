// The report of sent messages over Sent_Item: its statements in each SQL dialect, and
// running them. Send_Date is text (the server's default date-time conversion, for example
// "Dec  1 2024  9:05AM"), so every statement turns it into a day number yyyymmdd in SQL.
// The counts take one pass over the table; the messages come a page at a time, keyed by
// ID, so no statement ever returns more than a page or a day-by-state table. Qt-free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace kavar::panel::report {

// What the operator asked for. Days are Gregorian dates written as yyyymmdd numbers.
struct TFilter {
    int FromDay = 0;
    int ToDay = 0;
    std::string Number;  // ASCII digits and '+' only (CheckedNumber); empty: any recipient
    enum class State { Any, None, Code } Delivery = State::Any;
    int DeliveryCode = 0;  // with State::Code
    // Bounds of ID (stored IDs, as text) known to hold every row that passes, from
    // TSummary; empty: none. They keep a page's scan short when the rows that pass are
    // a narrow band of a large table.
    std::string IdFrom, IdTo;
};

// The recipient filter as typed, Persian and Arabic-Indic digits read as ASCII and blanks
// dropped; false when something other than digits and '+' remains.
bool CheckedNumber(std::string_view typed, std::string& number);

struct TDayCount {
    int Day;
    std::int64_t Count;
};
struct TStateCount {
    bool Null;
    std::string Code;  // Delivery_Status as stored (a number, or whatever odd text is there)
    std::int64_t Count;
};
struct TSummary {
    std::vector<TDayCount> Days;      // every filter; ascending; days without rows left out
    std::vector<TStateCount> States;  // the dates and the number, not the state filter
    std::int64_t Total = 0;           // every filter: the rows the table pages through
    std::int64_t Undated = 0;         // rows that pass the other filters but have no day
    std::string MinId, MaxId;         // lowest and highest ID of the Total rows; empty: none
};

// One row of the messages table; values as stored, NULL as empty with its flag.
struct TRow {
    std::string Id, CustomerId, Number, Message, SendDate, Tries, DeliveryStatus, DeliveryDate;
    bool DeliveryNull = true;
};

enum class TPageFrom { First, After, Before, Last };

// ---- the statements; a dialect the report has no texts for raises EDatabaseError
// The day number of Send_Date, or NULL when the text is neither the server's default
// form nor an ISO date.
std::string DayOfSendDate(db::Dialect dialect);
// Day, State, Cnt, MinId, MaxId: rows per day and delivery state, over the number filter
// only.
std::string CountsSql(db::Dialect dialect, const TFilter& filter);
// A page of rows after or before the row with ID key (a stored ID, as text).
std::string PageSql(db::Dialect dialect, const TFilter& filter, TPageFrom from,
                    const std::string& key, int limit);

// ---- running them on an open connection; database failures raise EDatabaseError
TSummary Summary(db::Connection& connection, const TFilter& filter);
// The rows in ascending ID order.
std::vector<TRow> Page(db::Connection& connection, const TFilter& filter, TPageFrom from,
                       const std::string& key, int limit);

// Send_Date (or Delivery_Date) read the way DayOfSendDate reads it.
struct TDateParts {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0;
};
bool ParseServerDate(std::string_view text, TDateParts& parts);

}  // namespace kavar::panel::report
