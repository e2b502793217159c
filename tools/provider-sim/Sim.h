// What the simulator's parts share: the account state it keeps, the fault in force, the
// records of what came in, and the few text helpers every part needs.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Traffic.h"

namespace sim {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kArraysNs = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
constexpr const char* kContractNs = "http://schemas.datacontract.org/2004/07/SendService";
constexpr const char* kSchemaInstanceNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kXmlType = "text/xml; charset=utf-8";
constexpr std::size_t kMaxBatches = 100000;  // delivery reports kept for this many sends
// Accepted sends listed by GetMessages (--listed): enough for a long benchmark's every
// message, so a sender that asks the list whether a message went out gets a true answer.
constexpr std::size_t kMaxSentMessages = 200000;

inline const std::vector<std::string> kOperations = {"SendBatchSms",     "GetCredit",
                                                     "GetInboxCount",    "GetBatchDelivery",
                                                     "GetSenderNumbers", "GetMessages"};

// How the next answers misbehave. "ok" answers normally.
struct Fault {
    std::string mode = "ok";
    std::string code = "0";    // refuse: the result code
    std::string id = "0";      // refuse: the batch id SendBatchSms returns with it
    std::string text = "-1x";  // garbage: the text of every value
    std::string op;            // only this operation ("" = all)
    long times = -1;           // answers left before "ok" returns (-1 = until changed)
    int status = 500;          // http: the status code
    std::string body;          // raw: the body
    std::string contentType = kXmlType;
    std::size_t size = 20u << 20;  // huge: the body size
    std::size_t depth = 200000;    // deep: the nesting depth
};

struct Batch {
    std::vector<std::string> numbers;
    std::vector<std::string> statuses;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    // "ms:code,..." by age; a negative code is the answer's result, another one every
    // recipient's state. Empty: the statuses above, always.
    std::string timeline;
};

struct SentMessage {
    std::int64_t id = 0;
    std::string from;
    std::vector<std::string> to;
    std::string content;
    bool flash = false;
    std::time_t when = 0;
};

struct Recorded {
    std::uint64_t seq = 0;
    std::string op;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct State {
    std::string ns = "http://tempuri.org/";
    std::string user, password;  // empty: any account is accepted
    std::string credit = "1000000";
    std::string inbox = "0";
    std::string senders = "30001234";
    std::string deliveryStatus = "1";
    std::string deliveryTimeline;  // given to every batch accepted from now on
    std::int64_t nextBatchId = 1000;
    std::map<std::int64_t, Batch> batches;
    std::deque<std::int64_t> batchOrder;
    std::deque<SentMessage> sent;
    bool rawMessagesSet = false;
    std::string rawMessages;
    std::map<std::string, std::uint64_t> perRecipient;  // accepted sends per number
    Fault fault;
    long delayMs = 0;
    long holdMs = 0;
    traffic::TSettings traffic;
    std::size_t listedLimit = kMaxSentMessages;
    std::size_t recordLimit = 1000;
    std::deque<Recorded> records;
    std::uint64_t seq = 0;
    std::map<std::string, std::uint64_t> counts;
};

extern State g_initial;  // what /control/reset returns to
extern State g_state;
extern std::mutex g_mutex;  // guards both

std::string Escape(const std::string& s);
std::vector<std::string> SplitList(const std::string& s);
bool ParseInt(const std::string& s, std::int64_t& v);
bool ParseNumber(const std::string& s, double& v);
std::string NumberText(double v);
std::size_t CodePoints(const std::string& s);
bool IsAscii(const std::string& s);
std::string IsoUtc(std::time_t t);

// ---- the operations (Operations.cpp) ---------------------------------------------------

struct SoapRequest {
    std::string op;  // local name of the operation element
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;
};

bool ParseSoapRequest(const std::string& body, SoapRequest& out, std::string& error);
std::string Envelope(const std::string& inner);
bool ValidTimeline(const std::string& text);
// Updates the account state: called with g_mutex held.
std::string NormalAnswer(State& st, const SoapRequest& rq);
std::string RefusedAnswer(const State& st, const std::string& op, const Fault& f);
std::string GarbageAnswer(const State& st, const std::string& op, const Fault& f);
std::string SoapFault(const std::string& code, const std::string& text);

// ---- the service endpoint (Service.cpp) and control (Control.cpp) ----------------------

void HandleService(const httplib::Request& req, httplib::Response& res);
bool ApplyFault(Fault& f, const std::function<bool(const char*, std::string&)>& get,
                std::string& error);
bool ApplyState(State& st, const std::function<bool(const char*, std::string&)>& get,
                std::string& error);
void InstallControl(httplib::Server& svr);

}  // namespace sim
