// TSendSmsWS: the operations of the provider's SOAP 1.1 contract ISendService. Each builds
// its envelope, posts it and walks the answer through the common exchange (SoapExchange.h).
// Every call owns its HTTP handle and XML document; failures are logged, never thrown.
#include "shared/uSendSmsWS.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "shared/RateLimit.h"
#include "shared/SoapExchange.h"
#include "shared/uSendSmsWSDetail.h"
#include "shared/uSendSmsWS_internal.h"
#include "shared/uSmsUtils.h"

using namespace kavar::sendsms;
using namespace kavar::sendsms::soap;

namespace {

// Log texts, copied verbatim (they mix Arabic and Persian letter forms on purpose).
// clang-format off
constexpr char kUserNameEmpty[] = "وب سرويس -> نام کاربري خالي است";
// Input-check texts, logged as they stand when a user name, password, message text or recipient
// list is missing.
constexpr char kPasswordEmpty[] = "وب سرويس -> کلمه عبور خالي است";
constexpr char kMessageEmpty[] = "وب سرويس -> متن پيامک خالي است";
constexpr char kNoRecipient[] = "وب سرويس -> گيرنده اي وجود ندارد";
// Each of these connection-failure prefixes is logged with the caught exception's what() text
// appended right after it.
constexpr char kSendSmsFailed[] = "(TSendSmsWS.SendSms) خطا در ارتباط با سرويس دهنده - ";
constexpr char kGetCreditFailed[] = "(TSendSmsWS.GetCredit) خطا در ارتباط با سرويس دهنده - ";
constexpr char kGetInboxCountFailed[] = "(TSendSmsWS.GetInboxCount) خطا در ارتباط با سرويس دهنده - ";
constexpr char kGetDeliveryFailed[] = "(TSendSmsWS.GetDelivery) خطا در ارتباط با سرويس دهنده - ";
constexpr char kGetSenderNumbersFailed[] = "(TSendSmsWS.GetSenderNumbers) خطا در ارتباط با سرويس دهنده - ";
constexpr char kGetMessagesFailed[] = "( TSendSmsWS.GetMessages) خطا در ارتباط با سرويس دهنده - ";
// clang-format on

bool IsBlank(const std::string& s) { return kavar::Trim(s).empty(); }

}  // namespace

// ---- the batch send -------------------------------------------------------------------

namespace kavar::sendsms::soap {

// Checks the inputs in a fixed order: user name, password, trimmed message, recipients. The first
// that fails sets logLine and returns with no exchange and failed left false. Otherwise it builds
// the SendBatchSms envelope and a ready TExchange. A throw while building sets failed and logLine
// instead. So the caller tells three outcomes apart: an exchange to perform, an input refusal, or
// a build failure. SenderNumber is not checked here.
TBatchSend PrepareBatchSend(const std::string& UserName, const std::string& Password,
                            const ArrayOfString& ToNumers, const std::string& SenderNumber,
                            const std::string& MessageText, bool IsFlash, const TAbandon* abandon) {
    TBatchSend send;
    // The trimmed text is both the one checked for emptiness and the one sent, so surrounding
    // blanks and control bytes never reach the provider.
    std::string text = kavar::Trim(MessageText);
    if (IsBlank(UserName))
        send.logLine = kUserNameEmpty;
    else if (IsBlank(Password))
        send.logLine = kPasswordEmpty;
    else if (text.empty())
        send.logLine = kMessageEmpty;
    else if (ToNumers.empty())
        send.logLine = kNoRecipient;
    // An input refusal leaves here with send.exchange null and send.failed false; SendSmsImpl
    // reads exactly that pair as InputRefused.
    if (!send.logLine.empty()) return send;
    try {
        TProviderEndpoint ep = TSendSmsWS::Endpoint();
        Envelope e("SendBatchSms", ep.Namespace);
        // The elements are written in this order, with batchSmsId sent as an empty element.
        e.Text("userName", UserName)
            .Text("password", Password)
            .Text("fromNumber", SenderNumber)
            .Strings("toNumbers", ToNumers)
            .Text("messageContent", text)
            .Bool("isFlash", IsFlash)
            .Empty("batchSmsId");
        // If anything above throws, send.exchange stays null, so a null exchange always comes with
        // a nonempty logLine.
        send.exchange = std::make_unique<TExchange>(ep, "SendBatchSms", e.Finish(), true, abandon);
    } catch (const std::exception& e) {
        send.failed = true;
        send.logLine = std::string(kSendSmsFailed) + e.what();
    }
    return send;
}

// Turns the finished transfer into the provider's result code. exchange.Finish(rc) yields the
// parsed answer. The response's first child is the result code and its second the batch id. For
// example, children "0" and "1234" return 0, set SmsId to 1234 and mark the exchange Answered. Any
// exception returns -1 with logLine set, and leaves SmsId as it was if the throw came before it
// was assigned.
std::int32_t CompleteBatchSend(TExchange& exchange, CURLcode rc, std::int32_t& SmsId,
                               std::string& logLine) {
    try {
        Answer answer(exchange.Finish(rc));
        Node response = answer.Body().Child(0);
        // SmsId is assigned before the code is read, so an answer with a readable id but an
        // unreadable code still fills SmsId. An unreadable id gives -1.
        SmsId = IntOr(response.Child(1).Text(), -1);
        std::int32_t code = -1;
        // Only a result the provider really wrote is an answer; anything else leaves the
        // request's fate unknown.
        if (TryStrToInt32(response.Child(0).Text(), code)) exchange.reach = TReach::Answered;
        return code;
    } catch (const std::exception& e) {
        logLine = std::string(kSendSmsFailed) + e.what();
        return -1;
    }
}

}  // namespace kavar::sendsms::soap

namespace {

// The blocking batch send, plain and detailed.
std::int32_t SendSmsImpl(const std::string& UserName, const std::string& Password,
                         const ArrayOfString& ToNumers, const std::string& SenderNumber,
                         const std::string& MessageText, bool IsFlash, std::int32_t& SmsId,
                         TSendDetail& detail, const TAbandon* abandon) {
    TBatchSend send =
        PrepareBatchSend(UserName, Password, ToNumers, SenderNumber, MessageText, IsFlash, abandon);
    // Reset first so that no field from an earlier call with the same detail object survives.
    detail = {};
    if (!send.exchange) {
        // Both null-exchange cases keep Reach at its default NotSent. Only the input-check case
        // sets InputRefused; an envelope that failed to build does not.
        detail.InputRefused = !send.failed;
        TSMSUtil::Logger(send.logLine);
        return -1;
    }
    std::string logLine;
    std::int32_t result = -1;
    CURLcode rc = CURLE_OK;
    // When the rate limiter gives no slot, the request is never performed. The exchange is
    // finished with CURLE_ABORTED_BY_CALLBACK instead, so no byte of it is sent.
    if (ProviderRateLimiter().Take(abandon))
        rc = curl_easy_perform(send.exchange->Handle());
    else
        rc = CURLE_ABORTED_BY_CALLBACK;
    // The exchange's reach, abandoned and httpStatus are copied only after CompleteBatchSend,
    // because it may raise reach to Answered.
    result = CompleteBatchSend(*send.exchange, rc, SmsId, logLine);
    detail.Reach = send.exchange->reach;
    detail.Abandoned = send.exchange->abandoned;
    detail.HttpStatus = send.exchange->httpStatus;
    if (!logLine.empty()) TSMSUtil::Logger(logLine);
    return result;
}

}  // namespace

// The plain send: no abandon, and the detail is dropped, so a caller only sees the result code and
// SmsId.
std::int32_t TSendSmsWS::SendSms(const std::string& UserName, const std::string& Password,
                                 const ArrayOfString& ToNumers, const std::string& SenderNumber,
                                 const std::string& MessageText, bool IsFlash,
                                 std::int32_t& SmsId) {
    TSendDetail detail;
    return SendSmsImpl(UserName, Password, ToNumers, SenderNumber, MessageText, IsFlash, SmsId,
                       detail, nullptr);
}

namespace kavar::sendsms {

// Records a due time on the steady clock in milliseconds, now plus grace. compare_exchange_strong
// only stores into a zero slot. For example, a call at 5000 ms with 2000 ms grace stores 7000; a
// second call at 6000 ms with no grace leaves 7000. Reset puts it back to 0.
void TAbandon::AbandonAfter(std::chrono::milliseconds grace) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Kept at least 1 because 0 means never asked; a zero result would otherwise silently cancel
    // the request.
    const std::int64_t due = std::max<std::int64_t>(1, (now + grace).count());
    // Asked again, the first request's time stands.
    std::int64_t expected = 0;
    dueAtMs_.compare_exchange_strong(expected, due);
}

// One atomic load, then a comparison. With 7000 stored, it is false at 6999 ms and true from 7000
// ms on. It stays false while nothing is stored.
bool TAbandon::Due() const {
    const std::int64_t due = dueAtMs_;
    if (due == 0) return false;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() >= due;
}

// The public form of SendSmsImpl that hands the caller the detail and lets a stop abandon the
// request.
std::int32_t SendSmsDetailed(const std::string& UserName, const std::string& Password,
                             const ArrayOfString& ToNumers, const std::string& SenderNumber,
                             const std::string& MessageText, bool IsFlash, std::int32_t& SmsId,
                             TSendDetail& detail, const TAbandon* abandon) {
    return SendSmsImpl(UserName, Password, ToNumers, SenderNumber, MessageText, IsFlash, SmsId,
                       detail, abandon);
}

}  // namespace kavar::sendsms

// Blank credentials log and return 0 without a request; the comma expression logs, then yields 0.
// The credit is the first child of the response element, read by FloatOf. Every caught failure
// also returns 0, so zero credit and a failed call look the same to the caller.
double TSendSmsWS::GetCredit(const std::string& UserName, const std::string& Password) {
    if (IsBlank(UserName)) return TSMSUtil::Logger(kUserNameEmpty), 0;
    if (IsBlank(Password)) return TSMSUtil::Logger(kPasswordEmpty), 0;
    double result = 0;
    std::string failure;
    try {
        Answer answer = Call("GetCredit", [&](Envelope& e) {
            e.Text("userName", UserName).Text("password", Password);
        });
        result = FloatOf(answer.Body().Child(0).Child(0));
    } catch (const std::exception& e) {
        failure = std::string(kGetCreditFailed) + e.what();
        result = 0;
    }
    // Logger throws std::runtime_error when the day's file cannot be written; such a throw here,
    // or on the early returns above, leaves the method.
    if (!failure.empty()) TSMSUtil::Logger(failure);
    return result;
}

// Same request as GetCredit, returning the credit's text as the provider wrote it. Blank input, or
// a failure before the answer is parsed, gives "0". A failure while reading the parsed answer
// gives "". For example, if Call throws, the result is "0"; if Body().Child(0) throws, it is "".
std::string TSendSmsWS::GetCreditStr(const std::string& UserName, const std::string& Password) {
    if (IsBlank(UserName)) return TSMSUtil::Logger(kUserNameEmpty), "0";
    if (IsBlank(Password)) return TSMSUtil::Logger(kPasswordEmpty), "0";
    std::string result = "0";
    std::string failure;
    try {
        Answer answer = Call("GetCredit", [&](Envelope& e) {
            e.Text("userName", UserName).Text("password", Password);
        });
        // From here on a failure leaves the empty text, not "0".
        result.clear();
        result = answer.Body().Child(0).Child(0).Text();
    } catch (const std::exception& e) {
        failure = std::string(kGetCreditFailed) + e.what();
    }
    if (!failure.empty()) TSMSUtil::Logger(failure);
    return result;
}

// Unlike its neighbours it does not check for blank credentials, so they are sent as they are. The
// count comes from IntOf, with -1 for any failure.
std::int32_t TSendSmsWS::GetInboxCount(const std::string& UserName, const std::string& Password,
                                       bool IsRead) {
    std::int32_t result = -1;
    std::string failure;
    try {
        Answer answer = Call("GetInboxCount", [&](Envelope& e) {
            e.Text("userName", UserName).Text("password", Password).Bool("isRead", IsRead);
        });
        result = IntOf(answer.Body().Child(0).Child(0));
    } catch (const std::exception& e) {
        failure = std::string(kGetInboxCountFailed) + e.what();
        result = -1;
    }
    if (!failure.empty()) TSMSUtil::Logger(failure);
    return result;
}

namespace {

// Returns the provider's code from the response's first child. It returns -1 for blank input, for
// a failure before the code is read, or for a code that is not an integer. The two lists are
// filled only when the code is 0; any other code leaves Numbers and DeliveryStatus as the caller
// passed them. The request carries numbers and deliveryStatus as empty elements and pages with
// Index and Count.
std::int32_t GetDeliveryImpl(const std::string& UserName, const std::string& Password,
                             std::int32_t SmsId, ArrayOfString& Numbers,
                             ArrayOfInteger& DeliveryStatus, std::int32_t Index, std::int32_t Count,
                             const TAbandon* abandon) {
    if (IsBlank(UserName)) return TSMSUtil::Logger(kUserNameEmpty), -1;
    if (IsBlank(Password)) return TSMSUtil::Logger(kPasswordEmpty), -1;
    std::int32_t result = -1;
    std::string failure;
    try {
        Answer answer = Call(
            "GetBatchDelivery",
            [&](Envelope& e) {
                e.Text("userName", UserName)
                    .Text("password", Password)
                    .Int("batchSmsId", SmsId)
                    .Empty("numbers")
                    .Empty("deliveryStatus")
                    .Int("index", Index)
                    .Int("count", Count);
            },
            abandon);
        Node response = answer.Body().Child(0);
        result = IntOr(response.Child(0).Text(), -1);
        // Once the result code is read a later failure keeps it: the lists stay filled up
        // to the failing entry.
        if (result == 0) {
            Node numbers = response.Child(1);
            std::size_t n = numbers.ChildCount();
            // The entry count is checked before either list is resized, so an oversized list is
            // not allocated.
            CheckListSize(n, numbers);
            Numbers.resize(n);
            // Both lists take the length of the numbers list. Each status is read from the
            // response's third child at the same index as its number.
            DeliveryStatus.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                int k = static_cast<int>(i);
                Numbers[i] = numbers.Child(k).Text();
                // A status text that is not an integer becomes -8 for that entry instead of
                // failing the whole list.
                DeliveryStatus[i] = IntOr(response.Child(2).Child(k).Text(), -8);
            }
        }
    } catch (const std::exception& e) {
        failure = std::string(kGetDeliveryFailed) + e.what();
    }
    if (!failure.empty()) TSMSUtil::Logger(failure);
    return result;
}

}  // namespace

// The blocking form of GetDeliveryImpl, with no abandon.
std::int32_t TSendSmsWS::GetDelivery(const std::string& UserName, const std::string& Password,
                                     std::int32_t SmsId, ArrayOfString& Numbers,
                                     ArrayOfInteger& DeliveryStatus, std::int32_t Index,
                                     std::int32_t Count) {
    return GetDeliveryImpl(UserName, Password, SmsId, Numbers, DeliveryStatus, Index, Count,
                           nullptr);
}

namespace kavar::sendsms {

// GetDeliveryImpl with a stop's abandon, logging the same lines as GetDelivery.
std::int32_t GetDeliveryDetailed(const std::string& UserName, const std::string& Password,
                                 std::int32_t SmsId, ArrayOfString& Numbers,
                                 ArrayOfInteger& DeliveryStatus, std::int32_t Index,
                                 std::int32_t Count, const TAbandon* abandon) {
    return GetDeliveryImpl(UserName, Password, SmsId, Numbers, DeliveryStatus, Index, Count,
                           abandon);
}

}  // namespace kavar::sendsms

// Blank input or any failure returns the empty text, which the caller cannot tell from an empty
// answer.
std::string TSendSmsWS::GetSenderNumbers(const std::string& UserName, const std::string& Password) {
    if (IsBlank(UserName)) return TSMSUtil::Logger(kUserNameEmpty), "";
    if (IsBlank(Password)) return TSMSUtil::Logger(kPasswordEmpty), "";
    std::string result;
    std::string failure;
    try {
        Answer answer = Call("GetSenderNumbers", [&](Envelope& e) {
            e.Text("userName", UserName).Text("password", Password);
        });
        result = answer.Body().Child(0).Child(0).Text();
    } catch (const std::exception& e) {
        failure = std::string(kGetSenderNumbersFailed) + e.what();
        result.clear();
    }
    if (!failure.empty()) TSMSUtil::Logger(failure);
    return result;
}

namespace {

// The message list of GetMessages; `utc`, when given, receives each message's instant.
// Returns the failure's text, empty when the list was read whole.
std::string FetchMessages(const std::string& UserName, const std::string& Password,
                          std::int32_t MessageType, const ArrayOfString& SenderNumbers,
                          std::int32_t Index, std::int32_t Count, ArrayOfMessageInfoRec& result,
                          std::vector<std::int64_t>* utc, const TAbandon* abandon) {
    // Each field is taken by its element's position inside the message record, not by its name, so
    // the reading depends on the provider's element order.
    try {
        Answer answer = Call(
            "GetMessages",
            [&](Envelope& e) {
                e.Text("userName", UserName)
                    .Text("password", Password)
                    .Int("messageType", MessageType)
                    .Strings("fromNumbers", SenderNumbers)
                    .Int("index", Index)
                    .Int("count", Count);
            },
            abandon);
        Node list = answer.Body().Child(0).Child(0);
        std::size_t n = list.ChildCount();
        CheckListSize(n, list);
        result.resize(n);
        // The instant slots start at 0. TryXmlDateTimeToUtc's return is not checked, so an
        // unreadable instant does not fail the list by itself.
        if (utc) utc->assign(n, 0);
        // Field by field in this order, so that a failure leaves the record filled up to
        // the field before the failing one.
        for (std::size_t i = 0; i < n; ++i) {
            Node m = list.Child(static_cast<int>(i));
            TMessageInfoRec& r = result[i];
            r.MessageId = IntOf(m.Child(7));
            r.UserId = IntOf(m.Child(18));
            r.Tariff = FloatOf(m.Child(16));
            r.Content = m.Child(1).Text();
            r.ActionDateTime = DateTimeOf(m.Child(0));
            if (utc) {
                int ms = 0;
                TryXmlDateTimeToUtc(m.Child(0).Text(), (*utc)[i], ms);
            }
            r.MessageType = MessageTypeOf(m.Child(8).Text());
            r.Sender = m.Child(13).Text();
            r.Receiver = m.Child(12).Text();
            r.IsFlash = BoolOf(m.Child(4));
            r.Pages = IntOf(m.Child(11));
            r.SmsLang = SmsLangOf(m.Child(6).Text());
            r.SmsStatus = SmsStatusOf(m.Child(15).Text());
            r.Title = m.Child(17).Text();
            r.Count = IntOf(m.Child(2));
            r.Sent = IntOf(m.Child(14));
            // Cleared first, then filled only when the element has a child node, so an element
            // without children yields the empty text.
            r.Description.clear();
            if (Node d = m.Child(3); d.HasChild()) r.Description = d.Text();
            r.NotSent = IntOf(m.Child(10));
            r.MoneyIsRefunded = BoolOf(m.Child(9));
            r.IsRead = BoolOf(m.Child(5));
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// The caught failure is logged with its prefix. Whatever was read is still returned: result was
// sized to the list length first, so records after a failing one stay default-constructed, and a
// partial list looks like a whole one to the caller.
ArrayOfMessageInfoRec TSendSmsWS::GetMessages(const std::string& UserName,
                                              const std::string& Password, std::int32_t MessageType,
                                              const ArrayOfString& SenderNumbers,
                                              std::int32_t Index, std::int32_t Count) {
    ArrayOfMessageInfoRec result;
    const std::string failure = FetchMessages(UserName, Password, MessageType, SenderNumbers, Index,
                                              Count, result, nullptr, nullptr);
    if (!failure.empty()) TSMSUtil::Logger(std::string(kGetMessagesFailed) + failure);
    return result;
}

namespace kavar::sendsms {

// Unlike GetMessages, a failure returns false with the failure's text and an empty page,
// discarding any records read before it. On success each record is paired with the UTC instant at
// the same index; both vectors have the list's length.
bool GetMessagesDetailed(const std::string& UserName, const std::string& Password,
                         std::int32_t MessageType, const ArrayOfString& SenderNumbers,
                         std::int32_t Index, std::int32_t Count,
                         std::vector<TListedMessage>& messages, std::string& failure,
                         const TAbandon* abandon) {
    ArrayOfMessageInfoRec records;
    std::vector<std::int64_t> utc;
    failure = FetchMessages(UserName, Password, MessageType, SenderNumbers, Index, Count, records,
                            &utc, abandon);
    // Cleared before the failure check, so a caller reusing the vector never sees an earlier page
    // after a failed call.
    messages.clear();
    if (!failure.empty()) return false;
    messages.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        messages.push_back({std::move(records[i]), utc[i]});
    return true;
}

}  // namespace kavar::sendsms

// These three expose the same conversions FetchMessages applies to a record's message type,
// language and status texts.
std::int32_t TSendSmsWS::GetMessageType(const std::string& MsgType) {
    return MessageTypeOf(MsgType);
}

std::int32_t TSendSmsWS::GetSmsLang(const std::string& SmsLang) { return SmsLangOf(SmsLang); }

std::int32_t TSendSmsWS::GetSmsStatus(const std::string& SmsStatus) {
    return SmsStatusOf(SmsStatus);
}
