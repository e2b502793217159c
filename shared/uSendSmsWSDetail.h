// The provider client's detailed entry points, for the outbox dispatcher. The send is
// TSendSmsWS::SendSms (same request, same log lines) that also says how far the request
// got, so the dispatcher can tell "not sent" from "may have been sent"; the message list
// tells a failure from an empty list and gives each message's instant in UTC. Both can be
// abandoned by a stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/uSendSmsWS.h"

namespace kavar::sendsms {

// A stop's request to give up the calls under way. Calls still running when it falls due
// end as abandoned (within about a second: libcurl looks at it between its waits).
class TAbandon {
  public:
    // Calls still running `grace` from now are abandoned.
    void AbandonAfter(std::chrono::milliseconds grace);
    void Reset() { dueAtMs_ = 0; }
    bool Due() const;

  private:
    std::atomic<std::int64_t> dueAtMs_{0};  // steady clock, ms; 0: not asked
};

// How far one request got, as far as this side can know.
enum class TReach {
    // The provider's answer was read: the result is its own code.
    Answered,
    // The request provably never reached the provider: an input check failed, no
    // connection was made, or not all of it was written.
    NotSent,
    // A complete HTTP answer with an error status from the provider's own service (any
    // 4xx or 5xx but 502, 503, 504): it turned the request down.
    Refused,
    // The whole request went out and an answer came back that cannot be read: cut off,
    // not XML, without the result, or a gateway's 502, 503 or 504. The provider is done
    // with the request, but whether it took it is unknown.
    AnswerLost,
    // The whole request went out and no answer came: a time-out, a dropped connection, or
    // abandoned at a stop. The provider may still be working on it.
    NoAnswer,
};

// True when the provider may have taken a message although the call gave no result.
inline bool InDoubt(TReach reach) {
    return reach == TReach::AnswerLost || reach == TReach::NoAnswer;
}

struct TSendDetail {
    TReach Reach = TReach::NotSent;
    bool Abandoned = false;
    // An input check turned the call down: no request was made.
    bool InputRefused = false;
    // The HTTP status of a complete answer; 0 when none came.
    long HttpStatus = 0;
};

// TSendSmsWS::SendSms, plus how far the request got; `abandon` may be null.
std::int32_t SendSmsDetailed(const std::string& UserName, const std::string& Password,
                             const ArrayOfString& ToNumers, const std::string& SenderNumber,
                             const std::string& MessageText, bool IsFlash, std::int32_t& SmsId,
                             TSendDetail& detail, const TAbandon* abandon = nullptr);

// One message of the list with its instant as the provider wrote it, in UTC.
struct TListedMessage {
    TMessageInfoRec Info;
    std::int64_t ActionUtc = 0;  // seconds since 1970-01-01 UTC
};

// One page of the provider's message list (the request of TSendSmsWS::GetMessages). True
// with the page (possibly empty) when it was read whole; false with the failure's text
// otherwise. Logs nothing.
bool GetMessagesDetailed(const std::string& UserName, const std::string& Password,
                         std::int32_t MessageType, const ArrayOfString& SenderNumbers,
                         std::int32_t Index, std::int32_t Count,
                         std::vector<TListedMessage>& messages, std::string& failure,
                         const TAbandon* abandon = nullptr);

// TSendSmsWS::GetDelivery (same request, same log lines) that a stop can abandon.
std::int32_t GetDeliveryDetailed(const std::string& UserName, const std::string& Password,
                                 std::int32_t SmsId, ArrayOfString& Numbers,
                                 ArrayOfInteger& DeliveryStatus, std::int32_t Index,
                                 std::int32_t Count, const TAbandon* abandon);

// The longest a whole exchange may take (default 60 s); [Provider] TimeoutSec of the
// settings file changes it.
long ExchangeTimeoutMs();
void SetExchangeTimeoutMs(long milliseconds);  // <= 0 restores the default

}  // namespace kavar::sendsms
