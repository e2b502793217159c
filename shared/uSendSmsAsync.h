// TSendSmsWS::SendSms for many messages at once, driven from the calling thread. Each
// Start posts the same request as SendSms (same envelope, same headers); Wait hands back
// each result as its answer arrives, with the same result, SmsId and failure texts.
//
// libcurl's multi interface runs every transfer on the caller's thread, one easy handle per
// request in flight and the sockets watched through epoll, so a message costs the same
// whether one or a hundred are in flight, and no thread is made per request. With
// ReuseConnections the multi handle's connection cache keeps connections open between the
// requests of one TAsyncSend; without, every request has a connection of its own, as
// SendSms.
//
// Not thread-safe: one thread starts, waits and destroys. Requests are not counted against
// the provider's rate limit here: the caller takes a turn (RateLimit.h) before each Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/uSendSmsWSDetail.h"

namespace kavar::sendsms {

class TAsyncSend {
  public:
    struct TOptions {
        bool ReuseConnections = false;
        // Requests in flight at most (the size of the connection cache).
        int Connections = 1;
        // A stop's request: transfers still running when it falls due end abandoned.
        const TAbandon* Abandon = nullptr;
    };
    struct TResult {
        std::uint64_t Tag = 0;
        std::int32_t Result = -1;
        std::int32_t SmsId = 0;
        TSendDetail Detail;
        // The line SendSms would have written to the log (a failure, an input check), or
        // empty. Not written here: the caller writes it where it belongs among its own.
        std::string LogLine;
    };

    explicit TAsyncSend(const TOptions& options);
    // Transfers still running are dropped; their requests may have gone out.
    ~TAsyncSend();
    TAsyncSend(const TAsyncSend&) = delete;
    TAsyncSend& operator=(const TAsyncSend&) = delete;

    // Starts one send. SmsId is the value the result keeps when the answer does not give
    // one (SendSms's in-out argument). An input check that fails ends it at once: its
    // result comes with the next Wait.
    void Start(std::uint64_t tag, const std::string& UserName, const std::string& Password,
               const ArrayOfString& ToNumers, const std::string& SenderNumber,
               const std::string& MessageText, bool IsFlash, std::int32_t SmsId = 0);
    // Sends started and not yet handed back.
    std::size_t Pending() const;
    // Runs the transfers until at least one ends or `timeout` passes, and appends the
    // results of those that ended to `done`.
    void Wait(std::chrono::milliseconds timeout, std::vector<TResult>& done);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

}  // namespace kavar::sendsms
