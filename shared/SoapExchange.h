// The exchange every operation of the provider client shares: the envelope built as text,
// the HTTP request as libcurl makes it, and the walk through the answer by child position.
// The blocking operations (uSendSmsWS.cpp) and the asynchronous send (uSendSmsAsync.cpp)
// both build their requests and read their answers here. Internal to the shared library.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/formats/formats.h"
#include "shared/uSendSmsWS.h"
#include "shared/uSendSmsWSDetail.h"

namespace kavar::sendsms::soap {

// A failure of an exchange; what() is the text that follows the operation's log prefix.
struct ProviderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Raised before the answer was loaded (transport or XML parse): GetCreditStr tells it apart.
struct LoadError : ProviderError {
    using ProviderError::ProviderError;
};

bool EqualsNoCase(std::string_view a, std::string_view b);

// libcurl's once-per-process initialisation; throws LoadError when it fails.
void CurlGlobalInit();

// One line of XML, no whitespace between tags; parameters in the order they are added.
class Envelope {
  public:
    Envelope(const char* operation, const std::string& ns);
    Envelope& Text(const char* name, std::string_view value);
    Envelope& Int(const char* name, std::int32_t value);
    Envelope& Bool(const char* name, bool value);
    Envelope& Strings(const char* name, const ArrayOfString& items);
    Envelope& Empty(const char* name);
    std::string Finish();

  private:
    void Open(const char* name);
    Envelope& Close(const char* name);
    const char* operation_;
    std::string text_;
};

// One HTTP POST of an envelope: the easy handle set up as every call of the client sets
// it, the answer as it arrives, and how far the request got. Not movable: libcurl keeps
// pointers into it.
class TExchange {
  public:
    TExchange(const TProviderEndpoint& ep, const char* operation, std::string body,
              bool batchHeaders, const TAbandon* abandon);
    ~TExchange();
    TExchange(const TExchange&) = delete;
    TExchange& operator=(const TExchange&) = delete;

    CURL* Handle() const { return handle_; }
    const TAbandon* Abandon() const { return abandon_; }
    // For a connection that may be kept: the body goes out through a read callback that
    // hands it over once. When a kept connection dies under a request, libcurl sends the
    // request again on a fresh one; if all of it had gone out, the provider may have taken
    // the first, so that second send is refused and the call ends in doubt instead.
    void HandOutBodyOnce();
    // After the transfer: the answer's body; throws LoadError for any failure of the
    // exchange, an HTTP error status included (its status line is the message).
    std::string Finish(CURLcode rc);

    TReach reach = TReach::NotSent;
    bool abandoned = false;
    long httpStatus = 0;

  private:
    static size_t OnBody(char* data, size_t size, size_t count, void* user);
    static size_t OnHeader(char* data, size_t size, size_t count, void* user);
    static size_t OnRead(char* buffer, size_t size, size_t count, void* user);
    static int OnSeek(void* user, curl_off_t offset, int origin);
    TReach ReachOfFailure(CURLcode rc) const;

    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
    const TAbandon* abandon_;
    std::size_t handedOut_ = 0;  // bytes of the body given to libcurl (HandOutBodyOnce)
    std::size_t handedMost_ = 0;
    std::string received_;
    std::string statusLine_;
    bool tooLarge_ = false;
    char error_[CURL_ERROR_SIZE] = {};
};

// One node of the answer and its path from s:Body, for the failure messages.
class Node {
  public:
    Node(pugi::xml_node n, std::string path) : node_(n), path_(std::move(path)) {}

    // Child i, counting every child node; a missing one ends the walk.
    Node Child(int i) const;
    std::size_t ChildCount() const;
    bool HasChild() const { return static_cast<bool>(node_.first_child()); }
    // The value of the first child node: the text inside an element, "" when that child is
    // itself an element. Without any child the walk ends.
    std::string Text() const;
    const std::string& Path() const { return path_; }

  private:
    pugi::xml_node node_;
    std::string path_;
};

// The answer loaded into a DOM; construction fails with LoadError.
class Answer {
  public:
    explicit Answer(std::string bytes);
    // Parsed in place: neither copied nor moved, so the tree keeps pointing at bytes_.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // The first element in document order named exactly "s:Body".
    Node Body() const;

  private:
    std::string bytes_;  // parsed in place: must outlive doc_
    pugi::xml_document doc_;
};

// Runs the exchange on the calling thread, which waits for it, and returns the answer's
// body (TExchange::Finish). Every call is one request of the provider's rate limit
// (RateLimit.h): it waits for its turn first.
std::string Perform(TExchange& exchange);

// Posts the envelope of `operation` for the endpoint in force and loads the answer.
template <typename Build>
Answer Call(const char* operation, Build build, const TAbandon* abandon = nullptr) {
    TProviderEndpoint ep = TSendSmsWS::Endpoint();
    Envelope env(operation, ep.Namespace);
    build(env);
    TExchange exchange(ep, operation, env.Finish(), false, abandon);
    return Answer(Perform(exchange));
}

// The batch send, whether its caller waits (TSendSmsWS::SendSms) or not (TAsyncSend):
// the input checks and the request, then the walk through the answer.
struct TBatchSend {
    std::unique_ptr<TExchange> exchange;  // null: the call ended before any request
    bool failed = false;                  // null exchange: not an input check but a failure
    std::string logLine;                  // the line SendSms writes (null exchange)
};
TBatchSend PrepareBatchSend(const std::string& UserName, const std::string& Password,
                            const ArrayOfString& ToNumers, const std::string& SenderNumber,
                            const std::string& MessageText, bool IsFlash, const TAbandon* abandon);
// The result of the transfer that ended with `rc`; SmsId is written once the walk reads it.
// A failure's log line goes to `logLine`.
std::int32_t CompleteBatchSend(TExchange& exchange, CURLcode rc, std::int32_t& SmsId,
                               std::string& logLine);

// Conversions of answer texts; the *Of forms throw ProviderError naming the node.
std::int32_t IntOr(const std::string& text, std::int32_t fallback);
std::int32_t IntOf(const Node& n);
double FloatOf(const Node& n);
bool BoolOf(const Node& n);
formats::TDateTime DateTimeOf(const Node& n);
void CheckListSize(std::size_t n, const Node& list);
// The code tables of the message list; -10 for a text not in the table.
std::int32_t MessageTypeOf(const std::string& MsgType);
std::int32_t SmsLangOf(const std::string& SmsLang);
std::int32_t SmsStatusOf(const std::string& SmsStatus);

}  // namespace kavar::sendsms::soap
