/*
 * Runs many batch sends at once on the caller's thread. Start prepares each request through the
 * shared batch-send code and adds its easy handle to a libcurl multi handle. libcurl names the
 * sockets and timeouts it wants through OnSocket and OnTimer, and Wait turns epoll readiness and
 * due timers into curl_multi_socket_action calls. Collect reads back finished transfers, and
 * Complete turns each into a result through the same answer walk as the blocking send. Sends that
 * end before any request wait in `ended` until the next Wait.
 */
#include "shared/uSendSmsAsync.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "shared/SoapExchange.h"

namespace kavar::sendsms {

using Clock = std::chrono::steady_clock;

struct TAsyncSend::TImpl {
    struct TTransfer {
        std::uint64_t tag = 0;
        std::int32_t smsId = 0;
        // Held by pointer because TExchange cannot move: libcurl keeps pointers into it, and the
        // map may rehash while the transfer runs.
        std::unique_ptr<soap::TExchange> exchange;
    };

    TOptions options;
    CURLM* multi = nullptr;
    int epoll = -1;
    bool timerSet = false;  // libcurl wants to be called at timerDue
    Clock::time_point timerDue;
    // Keyed by easy handle, the only thing a CURLMsg gives back. Each entry owns its exchange
    // until a result is made from it.
    std::unordered_map<CURL*, TTransfer> running;
    std::vector<TResult> ended;  // ended before any request; handed back by the next Wait

    // libcurl's wishes for one socket: which events to watch for.
    static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* self = static_cast<TImpl*>(user);
        if (what == CURL_POLL_REMOVE) {
            epoll_ctl(self->epoll, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.events =
            ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        ev.data.fd = s;
        // MOD comes first and ADD only when the socket is not yet registered (ENOENT), so one call
        // covers both a new socket and changed interest.
        if (epoll_ctl(self->epoll, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
            epoll_ctl(self->epoll, EPOLL_CTL_ADD, s, &ev);
        return 0;
    }
    // libcurl's wish to be called again after timeoutMs (-1: no wish).
    static int OnTimer(CURLM*, long timeoutMs, void* user) {
        auto* self = static_cast<TImpl*>(user);
        // A timeoutMs of 0 makes timerDue now, so the next round of Wait fires CURL_SOCKET_TIMEOUT
        // right after its epoll_wait.
        self->timerSet = timeoutMs >= 0;
        if (self->timerSet) self->timerDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return 0;
    }

    TResult Complete(TTransfer& t, CURLcode rc) {
        TResult r;
        r.Tag = t.tag;
        r.SmsId = t.smsId;
        // CompleteBatchSend overwrites SmsId only once the answer gives one; otherwise the value
        // passed to Start stays.
        r.Result = soap::CompleteBatchSend(*t.exchange, rc, r.SmsId, r.LogLine);
        r.Detail.Reach = t.exchange->reach;
        r.Detail.Abandoned = t.exchange->abandoned;
        r.Detail.HttpStatus = t.exchange->httpStatus;
        return r;
    }

    void Collect(std::vector<TResult>& done) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            auto it = running.find(easy);
            // Removed from the multi handle before the entry is erased, which destroys the
            // exchange. A handle not in `running` is removed but yields no result.
            curl_multi_remove_handle(multi, easy);
            if (it == running.end()) continue;
            done.push_back(Complete(it->second, rc));
            running.erase(it);
        }
    }

    // A stop that fell due: whatever still runs ends now, as a call the stop abandoned.
    void AbandonAll(std::vector<TResult>& done) {
        for (auto& [easy, t] : running) {
            curl_multi_remove_handle(multi, easy);
            // Finished with CURLE_ABORTED_BY_CALLBACK so the result reads as a transfer the stop
            // abandoned.
            done.push_back(Complete(t, CURLE_ABORTED_BY_CALLBACK));
        }
        running.clear();
    }
};

TAsyncSend::TAsyncSend(const TOptions& options) : impl_(std::make_unique<TImpl>()) {
    impl_->options = options;
    impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (impl_->epoll < 0)
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    soap::CurlGlobalInit();
    impl_->multi = curl_multi_init();
    if (!impl_->multi) {
        close(impl_->epoll);
        throw std::runtime_error("cannot create an HTTP client");
    }
    CURLM* m = impl_->multi;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &TImpl::OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, impl_.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &TImpl::OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, impl_.get());
    // A Connections value of 0 or less still gives a cache of one connection.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(1, options.Connections)));
}

TAsyncSend::~TAsyncSend() {
    // Removed before cleanup. No results are made for these transfers.
    for (auto& [easy, t] : impl_->running) curl_multi_remove_handle(impl_->multi, easy);
    impl_->running.clear();
    curl_multi_cleanup(impl_->multi);
    close(impl_->epoll);
}

void TAsyncSend::Start(std::uint64_t tag, const std::string& UserName, const std::string& Password,
                       const ArrayOfString& ToNumers, const std::string& SenderNumber,
                       const std::string& MessageText, bool IsFlash, std::int32_t SmsId) {
    soap::TBatchSend send = soap::PrepareBatchSend(UserName, Password, ToNumers, SenderNumber,
                                                   MessageText, IsFlash, impl_->options.Abandon);
    // No exchange means either an input check refused the send (failed is false) or it failed
    // before any request (failed is true).
    if (!send.exchange) {
        TResult r;
        r.Tag = tag;
        r.SmsId = SmsId;
        r.Detail.InputRefused = !send.failed;
        r.LogLine = std::move(send.logLine);
        impl_->ended.push_back(std::move(r));
        return;
    }
    CURL* easy = send.exchange->Handle();
    if (impl_->options.ReuseConnections) {
        // With kept connections, the body goes out at most once, so libcurl's resend after a dead
        // connection ends in doubt rather than sending twice.
        send.exchange->HandOutBodyOnce();
    } else {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    TImpl::TTransfer t{tag, SmsId, std::move(send.exchange)};
    if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
        // The result takes the usual path. `t` still owns the exchange, which is destroyed on
        // return.
        impl_->ended.push_back(impl_->Complete(t, CURLE_FAILED_INIT));
        return;
    }
    impl_->running.emplace(easy, std::move(t));
}

// Counts results waiting in `ended` as well as transfers still running.
std::size_t TAsyncSend::Pending() const { return impl_->running.size() + impl_->ended.size(); }

void TAsyncSend::Wait(std::chrono::milliseconds timeout, std::vector<TResult>& done) {
    TImpl& s = *impl_;
    const std::size_t before = done.size();
    // Results that ended earlier come first. With any of them in `done`, the loop below waits 0
    // ms, polls once and returns.
    for (TResult& r : s.ended) done.push_back(std::move(r));
    s.ended.clear();
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!s.running.empty()) {
        if (s.options.Abandon != nullptr && s.options.Abandon->Due()) {
            s.AbandonAll(done);
            break;
        }
        const Clock::time_point now = Clock::now();
        // Example: with a deadline 500 ms away and libcurl's timer due in 20 ms, `until` is
        // now+20ms and epoll waits 20 ms.
        Clock::time_point until = done.size() > before ? now : deadline;
        if (s.timerSet) until = std::min(until, s.timerDue);
        // A stop is looked at at least once a second, as libcurl's own progress checks do.
        until = std::min(until, now + std::chrono::seconds(1));
        // ceil turns 0.3 ms into 1 ms rather than a zero-wait spin. max clamps an `until` already
        // past to 0.
        const auto waitMs = std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        epoll_event events[64];
        const int n = epoll_wait(s.epoll, events, 64, static_cast<int>(waitMs));
        int still = 0;
        for (int i = 0; i < n; ++i) {
            int flags = 0;
            if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
            if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
            curl_multi_socket_action(s.multi, events[i].data.fd, flags, &still);
        }
        if (s.timerSet && Clock::now() >= s.timerDue) {
            s.timerSet = false;
            curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &still);
        }
        s.Collect(done);
        // With nothing running, Wait returns at once after handing back `ended`.
        if (done.size() > before || Clock::now() >= deadline) break;
    }
}

}  // namespace kavar::sendsms
