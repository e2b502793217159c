// Delivery reports into Sent_Item: an optional job that asks the provider for the delivery
// state of each sent message and writes it into the row's Delivery_Status, and the time of
// the answer that made it final into Delivery_Date. Off unless [Delivery] Poll=1.
//
// Which rows: those with no Delivery_Date and no final Delivery_Status, with a positive
// SmsID (a row marked as sent by hand has -RowID), oldest (lowest ID) first, from
// FirstAfterSec after the Send_Date to eight days after it. Send_Date is the server's
// text of the move's time (Dec  1 2024  9:05AM, or 2024-12-01 09:05:00); it is read in
// this machine's local time and serves only as a schedule: the provider's -5 (too early)
// leaves a row for the next round, its -3 (the week is over) and -2 (no such message)
// end the asking. A Send_Date in neither shape is not asked.
//
// Final states: 1 delivered, 2 not delivered, 6 did not reach the operator, 7 blocked by
// the recipient, 9 rejected by the operator, 10 cancelled: none of them is followed by
// another. 0, 3, 4, 5 and 8 are written as they come and asked again. -3 and -2 end the
// asking: Delivery_Date is set and Delivery_Status keeps the last state it had, or takes
// the code when it had none.
//
// Delivery_Date is written as "yyyy-mm-dd hh:mm:ss" in this machine's local time: the
// moment the answer came, to the second, in the form SQL Server's CONVERT style 120 reads
// and that sorts as text.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/db/db.h"
#include "shared/uSendSmsWSDetail.h"

namespace kavar::outbox {

bool IsFinalDelivery(std::int32_t code);

struct TDeliverySettings {
    bool Poll = false;
    int IntervalSec = 60;     // between two rounds over the rows
    int FirstAfterSec = 120;  // after the Send_Date's minute (the provider says -5 before 60 s)
    int CallSpacingMs = 200;  // between two calls of a round: the send timer's turn
};
// [Delivery] Poll, IntervalSec, FirstAfterSec of the settings file.
TDeliverySettings ReadDeliverySettings(const std::string& iniPath);

// Asked before every provider call of the job; a call is made only when it says yes, so
// that the job never waits for a turn that the sending of messages needs.
class TCallGate {
  public:
    virtual ~TCallGate() = default;
    virtual bool TryTake() = 0;
};
class TOpenGate final : public TCallGate {
  public:
    bool TryTake() override { return true; }
};
// Yes when the process's rate limit ([Sending] MaxPerSecond) has a turn due now; the call
// itself then takes it.
class TRateLimitGate final : public TCallGate {
  public:
    bool TryTake() override;
};

// A Send_Date text as local time, seconds since 1970 UTC; false when it is in neither shape.
bool ParseSendDate(const std::string& text, std::int64_t& utc);
// Delivery_Date's text of an instant.
std::string DeliveryDateText(std::int64_t utc);

// What one step did.
struct TDeliveryStep {
    bool Asked = false;  // a provider call was made
    bool Final = false;  // a row was finished
    double CallMs = 0;   // how long the call took
};

class TDeliveryPoller {
  public:
    // `log` takes one line for each failure; a line for each row would flood the log.
    TDeliveryPoller(TDeliverySettings settings, std::function<void(const std::string&)> log,
                    TCallGate& gate);

    // At most one provider call: the next row of this round. Between rounds (the interval),
    // or when the gate says no, nothing. Never throws; a failure leaves the row as it was
    // and says so once.
    TDeliveryStep Step(db::Connection& connection, const std::string& user,
                       const std::string& password, std::int64_t nowUtc,
                       const sendsms::TAbandon* abandon = nullptr);
    // Whether the current round has rows left (the caller calls Step again soon).
    bool Busy() const { return !queue_.empty(); }
    // Forgets the round: the next Step reads the rows again.
    void Reset();

    const TDeliverySettings& Settings() const { return settings_; }

  private:
    struct TCandidate {
        std::int32_t ID = 0;
        std::int32_t SmsID = 0;
        std::string Mobile;
        bool HasStatus = false;
        std::int32_t Status = 0;
    };
    void LoadRound(db::Connection& connection, std::int64_t nowUtc);

    TDeliverySettings settings_;
    std::function<void(const std::string&)> log_;
    TCallGate& gate_;
    std::deque<TCandidate> queue_;
    std::int64_t nextRound_ = 0;
};

}  // namespace kavar::outbox
