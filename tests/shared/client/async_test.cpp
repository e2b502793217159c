// The asynchronous send against the simulator: the same request and the same outcome as
// the blocking SendSms, a kept connection that dies under a request, and the provider's
// rate limit on a clock of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "shared/RateLimit.h"
#include "shared/uSendSmsAsync.h"
#include "shared/uSendSmsWSDetail.h"
#include "shared/uSmsUtils.h"
#include "support/ProviderSimProcess.h"

namespace fs = std::filesystem;
using namespace kavar;
using kavar::sendsms::TAsyncSend;
using kavar::test::ProviderSimProcess;

namespace {

// The log lines of the calling thread, kept instead of written.
class Captured : public TLogDivert {
  public:
    bool TakeLogEntry(const std::string& text) override {
        lines.push_back(text);
        return true;
    }
    std::vector<std::string> lines;
};

// Milliseconds in libcurl's messages ("after 0 ms") differ from call to call.
std::string WithoutTimes(const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9]+ ms"), "N ms");
}

struct Outcome {
    std::int32_t result = 0;
    std::int32_t smsId = 0;
    sendsms::TReach reach{};
    long status = 0;
    std::string logged;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "result " << o.result << ", SmsId " << o.smsId << ", reach "
              << static_cast<int>(o.reach) << ", HTTP " << o.status << ", logged '" << o.logged
              << "'";
}

class AsyncSend : public ::testing::Test {
  protected:
    void SetUp() override {
        TSMSUtil::ApplicationExeName = dir_;
        TSMSUtil::CallerProg = "APP";
        TSendSmsWS::SetEndpoint(sim_.Url(), sim_.Namespace());
    }
    void TearDown() override {
        TSendSmsWS::SetEndpoint("", "");
        fs::remove_all(dir_);
    }

    Outcome Blocking(const std::string& text) {
        Captured log;
        TLogDivertScope scope(&log);
        Outcome o;
        o.smsId = 42;
        sendsms::TSendDetail d;
        o.result = sendsms::SendSmsDetailed("u", "p", {"0912"}, "3000", text, false, o.smsId, d);
        o.reach = d.Reach;
        o.status = d.HttpStatus;
        for (const auto& line : log.lines) o.logged += WithoutTimes(line);
        return o;
    }
    Outcome Async(TAsyncSend& send, const std::string& text) {
        send.Start(7, "u", "p", {"0912"}, "3000", text, false, 42);
        std::vector<TAsyncSend::TResult> done;
        while (done.empty()) send.Wait(std::chrono::milliseconds(1000), done);
        EXPECT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].Tag, 7u);
        EXPECT_EQ(send.Pending(), 0u);
        return {done[0].Result, done[0].SmsId, done[0].Detail.Reach, done[0].Detail.HttpStatus,
                WithoutTimes(done[0].LogLine)};
    }

    std::string dir_ =
        (fs::temp_directory_path() / ("kavar_async_" + std::to_string(getpid()))).string();
    ProviderSimProcess sim_{{"--next-batch-id", "5000"}};
};

TEST_F(AsyncSend, SendsWhatSendSmsSendsAndReadsTheAnswerTheSameWay) {
    struct Case {
        const char* name;
        std::function<void(ProviderSimProcess&)> setup;
        const char* text = "hello & <world>";
    };
    const Case cases[] = {
        {"accepted", [](ProviderSimProcess&) {}},
        {"refused", [](ProviderSimProcess& s) { s.Refuse("8", "", -1, "77"); }},
        {"garbage", [](ProviderSimProcess& s) { s.Garbage("-1-"); }},
        {"HTTP 400", [](ProviderSimProcess& s) { s.HttpStatus(400); }},
        {"a gateway's 503", [](ProviderSimProcess& s) { s.HttpStatus(503); }},
        {"answer cut off", [](ProviderSimProcess& s) { s.CloseMidAnswer(); }},
        {"not XML", [](ProviderSimProcess& s) { s.Fault("notxml"); }},
        {"nobody listening",
         [](ProviderSimProcess&) {
             TSendSmsWS::SetEndpoint("http://127.0.0.1:1/SendService.svc", "");
         }},
        {"blank text", [](ProviderSimProcess&) {}, " \r\n "},
    };
    for (bool reuse : {false, true}) {
        TAsyncSend send({reuse, 4, nullptr});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reuse ? ", kept connection" : ""));
            std::vector<test::SimRequest> requests[2];
            Outcome outcome[2];
            for (int side = 0; side < 2; ++side) {
                sim_.Reset();
                sim_.ClearRequests();
                TSendSmsWS::SetEndpoint(sim_.Url(), sim_.Namespace());
                c.setup(sim_);
                outcome[side] = side == 0 ? Blocking(c.text) : Async(send, c.text);
                requests[side] = sim_.Requests();
            }
            EXPECT_EQ(outcome[1], outcome[0]);
            ASSERT_EQ(requests[1].size(), requests[0].size());
            for (std::size_t i = 0; i < requests[0].size(); ++i) {
                EXPECT_EQ(requests[1][i].Headers, requests[0][i].Headers);
                EXPECT_EQ(requests[1][i].Body, requests[0][i].Body);
            }
        }
    }
}

// A kept connection the provider closes under a request: libcurl would send the request
// again on a new connection, and the provider may have taken the first. The call ends in
// doubt instead, and the provider sees the request once.
TEST_F(AsyncSend, AKeptConnectionThatDiesUnderARequestDoesNotSendItAgain) {
    TAsyncSend send({true, 1, nullptr});
    ASSERT_EQ(Async(send, "first").result, 0);
    // Cut every send from now on: the first cut before the provider takes it, the second
    // after.
    sim_.SetState({{"drop-rate", "1"}});
    for (int cut = 1; cut <= 2; ++cut) {
        SCOPED_TRACE(cut == 1 ? "cut before the send is taken" : "cut after");
        const long long before = sim_.StatsValue("SendBatchSms");
        const Outcome o = Async(send, "again " + std::to_string(cut));
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.reach, sendsms::TReach::NoAnswer);
        EXPECT_EQ(sim_.StatsValue("SendBatchSms"), before + 1);
    }
}

TEST_F(AsyncSend, AStopAbandonsTheRequestsStillRunning) {
    sim_.SetDelay(3000);
    sendsms::TAbandon abandon;
    TAsyncSend send({true, 4, &abandon});
    for (int i = 0; i < 3; ++i) send.Start(i, "u", "p", {"0912"}, "3000", "hi", false);
    abandon.AbandonAfter(std::chrono::milliseconds(200));
    std::vector<TAsyncSend::TResult> done;
    const auto start = std::chrono::steady_clock::now();
    while (send.Pending() > 0) send.Wait(std::chrono::milliseconds(100), done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ASSERT_EQ(done.size(), 3u);
    for (const auto& r : done) {
        EXPECT_EQ(r.Result, -1);
        EXPECT_TRUE(r.Detail.Abandoned);
        EXPECT_TRUE(sendsms::InDoubt(r.Detail.Reach));
    }
}

// The bucket on a clock of the test's own: turns 1/rate apart, one may come an interval
// early, and a taker that always wakes late still gets the full rate.
TEST(RateLimit, SpacesTurnsAndKeepsTheRateWhateverTheWakeUps) {
    using Clock = sendsms::TRateLimiter::Clock;
    using std::chrono::milliseconds;
    sendsms::TRateLimiter limiter;
    Clock::time_point next;
    const Clock::time_point t0{std::chrono::hours(1)};
    EXPECT_TRUE(limiter.TryTake(t0, next));  // no limit
    limiter.SetRate(10);
    EXPECT_TRUE(limiter.TryTake(t0, next));
    EXPECT_TRUE(limiter.TryTake(t0, next));
    EXPECT_FALSE(limiter.TryTake(t0, next));
    EXPECT_EQ(next, t0 + milliseconds(100));
    EXPECT_FALSE(limiter.TryTake(t0 + milliseconds(99), next));
    EXPECT_TRUE(limiter.TryTake(t0 + milliseconds(100), next));

    for (int lateMs : {0, 7, 60}) {
        SCOPED_TRACE(lateMs);
        limiter.SetRate(0);
        limiter.SetRate(10);
        Clock::time_point now = t0;
        int taken = 0;
        while (now < t0 + std::chrono::seconds(60)) {
            if (limiter.TryTake(now, next))
                ++taken;
            else
                now = next + milliseconds(lateMs);
        }
        EXPECT_GE(taken, 600);
        EXPECT_LE(taken, 602);
    }
}

}  // namespace
