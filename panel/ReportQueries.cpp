/*
 * Builds the SQL of the sent-message report for each dialect, and runs it. DayOfSendDate turns
 * Send_Date text of either known shape into a yyyymmdd integer inside the statement. Conditions
 * and PageSql add the filter and the ID bounds, and CountsSql groups rows by day and delivery
 * state. Summary folds those groups into totals, per-day and per-state counts and an ID range, and
 * applies the date and state filters on the client. Page reads one page in ID order. A dialect
 * without statements raises EDatabaseError.
 */
#include "panel/ReportQueries.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "outbox/Schema.h"

namespace kavar::panel::report {

namespace {

// Three letters per month. A 1-based position p that is aligned (p % 3 == 1) gives month (p + 2) /
// 3: "Mar" is at 7, so month 3. An unaligned hit such as "anF" at 2 is rejected.
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

[[noreturn]] void NoStatements() {
    throw db::EDatabaseError("The report of sent messages has no statements for this database.");
}

// The whole text must be one int64: "-3" passes, while "3.0" or " 3" fail.
bool IsWholeNumber(std::string_view text) {
    std::int64_t value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A stored value that is a plain number: it goes into a statement unquoted and sorts
// by value. Only digits, signs, a point and an exponent, the whole text used.
bool IsNumber(std::string_view text, double& value) {
    // The character test rejects words such as "inf" and "nan". from_chars refuses a leading '+',
    // so "+5" is not a number while "1e3" is.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The database's order of two stored IDs: numbers by value before texts, texts by bytes.
bool IdLess(const std::string& a, const std::string& b) {
    double x = 0, y = 0;
    const bool na = IsNumber(a, x), nb = IsNumber(b, y);
    if (na && nb) return x < y;
    if (na != nb) return na;
    return a < b;
}

// A stored ID as a literal: a number as written, anything odder as a quoted text.
std::string KeyLiteral(const std::string& key) {
    // Example: "42" is used as written, and "A-1" goes through QuotedStr.
    double value = 0;
    return IsNumber(key, value) ? key : outbox::QuotedStr(key);
}

// The conditions of the page statement, all in the dialect's own SQL.
std::string Conditions(db::Dialect dialect, const TFilter& f) {
    // The day range is inclusive. State::Any adds no delivery condition, and a code is compared as
    // an integer literal.
    std::string where = "(";
    where += DayOfSendDate(dialect) + ") BETWEEN " + std::to_string(f.FromDay) + " AND " +
             std::to_string(f.ToDay);
    // The number holds digits and '+' only: nothing in it can end the literal or act as
    // a wildcard.
    if (!f.Number.empty()) where += " AND Mobile_Number LIKE '%" + f.Number + "%'";
    if (f.Delivery == TFilter::State::None) where += " AND Delivery_Status IS NULL";
    if (f.Delivery == TFilter::State::Code)
        where += " AND Delivery_Status = " + std::to_string(f.DeliveryCode);
    return where;
}

constexpr char kColumns[] =
    "ID, CustomerID, Mobile_Number, Message, Send_Date, Sent_Number_Try, Delivery_Status, "
    "Delivery_Date";

// The same delivery filter as Conditions, applied on the client in Summary: the stored text must
// equal the code in plain decimal.
bool Passes(const TFilter& f, bool null, const std::string& code) {
    switch (f.Delivery) {
        case TFilter::State::Any:
            return true;
        case TFilter::State::None:
            return null;
        case TFilter::State::Code:
            return !null && code == std::to_string(f.DeliveryCode);
    }
    return false;
}

// Blanks are skipped, so a padded " 5" gives 5; any other non-digit gives -1.
int Digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c == ' ') continue;
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

// Persian and Arabic-Indic digits become ASCII. ASCII digits and '+' are kept, and bytes up to ' '
// are dropped. Anything else empties number and returns false. Example: "+98 912" gives "+98912".
bool CheckedNumber(std::string_view typed, std::string& number) {
    number.clear();
    for (std::size_t i = 0; i < typed.size();) {
        const unsigned char c = static_cast<unsigned char>(typed[i]);
        // U+06F0..U+06F9 (Persian) and U+0660..U+0669 (Arabic-Indic) digits, in UTF-8.
        if ((c == 0xDB || c == 0xD9) && i + 1 < typed.size()) {
            const unsigned char d = static_cast<unsigned char>(typed[i + 1]);
            if (c == 0xDB && d >= 0xB0 && d <= 0xB9) {
                number += static_cast<char>('0' + d - 0xB0);
                i += 2;
                continue;
            }
            if (c == 0xD9 && d >= 0xA0 && d <= 0xA9) {
                number += static_cast<char>('0' + d - 0xA0);
                i += 2;
                continue;
            }
        }
        if ((c >= '0' && c <= '9') || c == '+') {
            number += static_cast<char>(c);
        } else if (c > ' ') {
            number.clear();
            return false;
        }
        ++i;
    }
    return true;
}

// ---- the statements --------------------------------------------------------------------------

std::string DayOfSendDate(db::Dialect dialect) {
    // A text of neither shape hits the CASE without ELSE and yields NULL. The BETWEEN of
    // Conditions then drops it, and Summary counts it as undated.
    switch (dialect) {
        case db::Dialect::SQLite: {
            const std::string month =
                "instr('" + std::string(kMonths) + "', substr(Send_Date, 1, 3))";
            // The first shape: year from characters 8 to 11, month from kMonths, and the
            // blank-padded day from characters 5 and 6 after trim.
            return "CASE WHEN Send_Date GLOB "
                   "'[A-S][a-u][b-y] [ 0-3][0-9] [0-9][0-9][0-9][0-9] [ 0-9][0-9]:[0-9][0-9][AP]M' "
                   "AND " +
                   month + " % 3 = 1 THEN CAST(substr(Send_Date, 8, 4) AS INTEGER) * 10000 + (" +
                   month +
                   " + 2) / 3 * 100 + CAST(trim(substr(Send_Date, 5, 2)) AS INTEGER) "
                   "WHEN Send_Date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' "
                   "THEN CAST(substr(Send_Date, 1, 4) AS INTEGER) * 10000 + "
                   "CAST(substr(Send_Date, 6, 2) AS INTEGER) * 100 + "
                   "CAST(substr(Send_Date, 9, 2) AS INTEGER) END";
        }
        case db::Dialect::PostgreSQL: {
            // The same two shapes as the embedded database, told apart by pattern first so
            // that no odd text reaches a conversion that would fail the whole statement.
            const std::string month =
                "position(substr(Send_Date, 1, 3) in '" + std::string(kMonths) + "')";
            return "CASE WHEN Send_Date ~ "
                   "'^[A-S][a-u][b-y] [ 0-3][0-9] [0-9][0-9][0-9][0-9] [ "
                   "0-9][0-9]:[0-9][0-9][AP]M$' "
                   "AND " +
                   month + " % 3 = 1 THEN CAST(substr(Send_Date, 8, 4) AS INTEGER) * 10000 + (" +
                   month +
                   " + 2) / 3 * 100 + CAST(trim(substr(Send_Date, 5, 2)) AS INTEGER) "
                   "WHEN Send_Date ~ '^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
                   "THEN CAST(substr(Send_Date, 1, 4) AS INTEGER) * 10000 + "
                   "CAST(substr(Send_Date, 6, 2) AS INTEGER) * 100 + "
                   "CAST(substr(Send_Date, 9, 2) AS INTEGER) END";
        }
        // TRY_CONVERT yields NULL instead of failing. Style 112 gives yyyymmdd text, which
        // converts to the day number.
        case db::Dialect::TSql:
            // Style 100 is the default conversion ("mon dd yyyy hh:miAM"), 120 the ISO form.
            return "CONVERT(int, CONVERT(char(8), COALESCE(TRY_CONVERT(datetime, Send_Date, 100), "
                   "TRY_CONVERT(datetime, Send_Date, 120)), 112))";
        default:
            break;
    }
    NoStatements();
}

std::string CountsSql(db::Dialect dialect, const TFilter& filter) {
    // One pass: the state filter and the date range are applied to this small table,
    // so the breakdown by state and the undated rows come from the same pass.
    std::string inner = "SELECT ";
    // Only the number filter is applied here; each group's smallest and largest ID come from the
    // database's own ordering.
    inner += DayOfSendDate(dialect) + " AS d, Delivery_Status AS s, ID AS i FROM Sent_Item";
    if (!filter.Number.empty()) inner += " WHERE Mobile_Number LIKE '%" + filter.Number + "%'";
    switch (dialect) {
        case db::Dialect::SQLite:
        case db::Dialect::PostgreSQL:
        case db::Dialect::TSql:
            return "SELECT d AS Day, s AS State, COUNT(*) AS Cnt, MIN(i) AS MinId, MAX(i) AS MaxId "
                   "FROM (" +
                   inner + ") AS t GROUP BY d, s";
        default:
            break;
    }
    NoStatements();
}

// After replaces IdFrom with key as the lower bound, and Before replaces IdTo as the upper one.
// The filter's bounds are used only when both are set. Last has no key: it takes the highest IDs
// by descending order.
std::string PageSql(db::Dialect dialect, const TFilter& filter, TPageFrom from,
                    const std::string& key, int limit) {
    std::string where = Conditions(dialect, filter);
    // One lower and one upper bound on ID: given two lower ones, the database may walk
    // the index from the looser.
    const bool bounded = !filter.IdFrom.empty() && !filter.IdTo.empty();
    if (from == TPageFrom::After)
        where += " AND ID > " + KeyLiteral(key);
    else if (bounded)
        where += " AND ID >= " + KeyLiteral(filter.IdFrom);
    if (from == TPageFrom::Before)
        where += " AND ID < " + KeyLiteral(key);
    else if (bounded)
        where += " AND ID <= " + KeyLiteral(filter.IdTo);
    const bool backwards = from == TPageFrom::Before || from == TPageFrom::Last;
    const std::string order = backwards ? " ORDER BY ID DESC" : " ORDER BY ID";
    const std::string n = std::to_string(limit);
    switch (dialect) {
        case db::Dialect::SQLite:
        case db::Dialect::PostgreSQL:
            return std::string("SELECT ") + kColumns + " FROM Sent_Item WHERE " + where + order +
                   " LIMIT " + n;
        case db::Dialect::TSql:
            // The dialect takes TOP instead of LIMIT.
            return "SELECT TOP (" + n + ") " + kColumns + " FROM Sent_Item WHERE " + where + order;
        default:
            break;
    }
    NoStatements();
}

// ---- running them ----------------------------------------------------------------------------

TSummary Summary(db::Connection& connection, const TFilter& filter) {
    // Fields are found by the aliases that CountsSql gives them.
    db::Recordset rs = connection.Query(CountsSql(connection.GetDialect(), filter));
    const int day = rs.FieldIndex("Day"), state = rs.FieldIndex("State"),
              cnt = rs.FieldIndex("Cnt");
    const int minId = rs.FieldIndex("MinId"), maxId = rs.FieldIndex("MaxId");
    TSummary sum;
    std::map<int, std::int64_t> days;
    std::map<std::pair<bool, std::string>, std::int64_t> states;
    for (rs.First(); !rs.Eof(); rs.Next()) {
        const db::Field d = rs.FieldAt(day), s = rs.FieldAt(state);
        std::int64_t count = 0;
        // A count that does not parse stays 0.
        std::from_chars(rs.FieldAt(cnt).Text().data(),
                        rs.FieldAt(cnt).Text().data() + rs.FieldAt(cnt).Text().size(), count);
        const std::string code = s.AsString();
        const bool passes = Passes(filter, s.IsNull(), code);
        int dayValue = 0;
        // A NULL or non-integer day is counted as undated whenever the state filter passes, with
        // no date range test.
        if (d.IsNull() || !IsWholeNumber(d.Text())) {
            if (passes) sum.Undated += count;
            continue;
        }
        std::from_chars(d.Text().data(), d.Text().data() + d.Text().size(), dayValue);
        // The states breakdown takes every in-range group regardless of the state filter; days,
        // total and the ID range take only passing groups.
        if (dayValue < filter.FromDay || dayValue > filter.ToDay) continue;
        states[{s.IsNull(), code}] += count;
        if (passes) {
            days[dayValue] += count;
            sum.Total += count;
            const std::string low = rs.FieldAt(minId).AsString(),
                              high = rs.FieldAt(maxId).AsString();
            // An empty MinId or MaxId means none seen yet; IdLess orders the candidates.
            if (sum.MinId.empty() || IdLess(low, sum.MinId)) sum.MinId = low;
            if (sum.MaxId.empty() || IdLess(sum.MaxId, high)) sum.MaxId = high;
        }
    }
    // Map order makes Days ascend by day number. In States, a non-NULL key sorts before a NULL one
    // with the same code, and stable_sort keeps that among equal counts.
    for (const auto& [d, c] : days) sum.Days.push_back({d, c});
    for (const auto& [s, c] : states) sum.States.push_back({s.first, s.second, c});
    // The states most rows are in first; the empty state last among equals.
    std::stable_sort(sum.States.begin(), sum.States.end(),
                     [](const TStateCount& a, const TStateCount& b) { return a.Count > b.Count; });
    return sum;
}

std::vector<TRow> Page(db::Connection& connection, const TFilter& filter, TPageFrom from,
                       const std::string& key, int limit) {
    db::Recordset rs = connection.Query(PageSql(connection.GetDialect(), filter, from, key, limit));
    std::vector<TRow> rows;
    rows.reserve(static_cast<std::size_t>(rs.RecordCount()));
    for (rs.First(); !rs.Eof(); rs.Next()) {
        TRow r;
        // Positions follow the column order of kColumns.
        r.Id = rs.FieldAt(0).AsString();
        r.CustomerId = rs.FieldAt(1).AsString();
        r.Number = rs.FieldAt(2).AsString();
        r.Message = rs.FieldAt(3).AsString();
        r.SendDate = rs.FieldAt(4).AsString();
        r.Tries = rs.FieldAt(5).AsString();
        r.DeliveryNull = rs.FieldAt(6).IsNull();
        r.DeliveryStatus = rs.FieldAt(6).AsString();
        r.DeliveryDate = rs.FieldAt(7).AsString();
        rows.push_back(std::move(r));
    }
    // Backward pages come newest first from the database; reversing makes every page ascend by ID.
    if (from == TPageFrom::Before || from == TPageFrom::Last)
        std::reverse(rows.begin(), rows.end());
    return rows;
}

bool ParseServerDate(std::string_view t, TDateParts& p) {
    // digitsAt gives -1 when the text is too short or holds a non-digit.
    auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    auto digitsAt = [&](std::size_t at, std::size_t n) {
        if (t.size() < at + n) return -1;
        for (std::size_t i = at; i < at + n; ++i)
            if (!digit(i)) return -1;
        return Digits(t.substr(at, n));
    };
    // "Mon dd yyyy hh:miAM": fixed places, day and hour padded with a blank (the same
    // shape the dialects' DayOfSendDate accepts).
    if (t.size() == 19 && t[3] == ' ' && (t[4] == ' ' || (t[4] >= '0' && t[4] <= '3')) &&
        digit(5) && t[6] == ' ' && digitsAt(7, 4) >= 0 && t[11] == ' ' &&
        (t[12] == ' ' || digit(12)) && digit(13) && t[14] == ':' && digit(15) && digit(16) &&
        (t[17] == 'A' || t[17] == 'P') && t[18] == 'M') {
        const std::string month(t.substr(0, 3));
        const char* at = std::strstr(kMonths, month.c_str());
        // The hit must start at a multiple of 3, so a match across two month names is refused.
        if (!at || (at - kMonths) % 3 != 0) return false;
        p.Year = digitsAt(7, 4);
        p.Month = static_cast<int>((at - kMonths) / 3) + 1;
        p.Day = Digits(t.substr(4, 2));
        // 12 AM gives hour 0, 12 PM gives 12, and 01 PM gives 13.
        p.Hour = Digits(t.substr(12, 2)) % 12 + (t[17] == 'P' ? 12 : 0);
        p.Minute = Digits(t.substr(15, 2));
        return true;
    }
    // "yyyy-mm-dd", with or without a time after it.
    if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
        // Values are not range-checked here; JalaliDateTime's QDate and QTime reject impossible
        // ones.
        const int y = digitsAt(0, 4), m = digitsAt(5, 2), d = digitsAt(8, 2);
        if (y < 0 || m < 0 || d < 0) return false;
        p = TDateParts{y, m, d, 0, 0};
        // A time with bad digits leaves 00:00, and the date is still returned.
        if (t.size() >= 16 && (t[10] == ' ' || t[10] == 'T') && t[13] == ':') {
            const int h = digitsAt(11, 2), mi = digitsAt(14, 2);
            if (h >= 0 && mi >= 0) {
                p.Hour = h;
                p.Minute = mi;
            }
        }
        return true;
    }
    return false;
}

}  // namespace kavar::panel::report
