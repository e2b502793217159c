// The service's live status with the real Velmo: the file during and after a drain, the
// delivery reports the optional job brings back, KavarSetup status, the metrics endpoint,
// and the settings that leave the service idle without a word in its log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "service/VelmoFixture.h"
#include "shared/ServiceStatus.h"

namespace kavar::scm::testing {
namespace {

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One HTTP exchange with 127.0.0.1:port; the whole answer, "" when none came.
std::string Http(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

class VelmoStatusTest : public VelmoTest {
  protected:
    status::TServiceStatus Status() {
        status::TServiceStatus s;
        std::string error;
        status::ReadStatusFile(status::StatusFileName(prog_), s, error);
        return s;
    }
    RunResult SetupStatus() { return Run("KavarSetup", {"--dir", prog_, "status"}); }
};

TEST_F(VelmoStatusTest, TheStatusFollowsADrainAndTheDeliveryReportsComeBack) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    const int port = FreePort();
    WriteSettings({{"Delivery.Poll", "1"},
                   {"Delivery.IntervalSec", "1"},
                   {"Delivery.FirstAfterSec", "0"},
                   {"Status.MetricsPort", std::to_string(port)}});
    InitDb();
    RunResult r = SetupStatus();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("There is no status file"), std::string::npos) << r.output;

    // Each answer takes 100 ms; each message is delivered two seconds after its send.
    sim_->SetDelay(100);
    sim_->SetDeliveryTimeline("0:-5,1000:0,2000:1");
    const int rows = 20;
    for (int i = 1; i <= rows; ++i) Enqueue(i, "091200000" + std::to_string(10 + i), "text");
    SC_HANDLE svc = Install();
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));

    // During the drain a cycle is seen running, before the day's count is complete.
    EXPECT_TRUE(WaitUntil([&] {
        const auto s = Status();
        return s.State == "running" && s.CycleStarted > s.CycleEnded && s.SentToday < rows;
    })) << FormatStatus(Status());
    ASSERT_TRUE(WaitUntil([&] {
        const auto s = Status();
        return s.SentToday == rows && s.Pending == 0 && s.CycleEnded >= s.CycleStarted &&
               s.InDoubt == 0 && s.Stranded == 0;
    })) << FormatStatus(Status());
    status::TServiceStatus s = Status();
    EXPECT_EQ(s.RefusedToday, 0);
    EXPECT_EQ(s.InvalidToday, 0);
    EXPECT_GE(s.ProviderCalls, rows);
    EXPECT_GE(s.ProviderMedianMs, 90);
    EXPECT_GE(s.ProviderP95Ms, s.ProviderMedianMs);
    EXPECT_TRUE(s.DeliveryPoll);
    EXPECT_TRUE(s.Idle.empty());
    EXPECT_TRUE(s.LastError.empty()) << s.LastError;

    r = SetupStatus();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("state: running\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("sent 20, refused 0, invalid 0"), std::string::npos) << r.output;

    // Every message's final state and the time of the answer that brought it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Scalar(
                       "SELECT COUNT(*) FROM Sent_Item WHERE Delivery_Status = 1 AND "
                       "Delivery_Date IS NOT NULL") == rows;
        },
        60))
        << Joined(Log());
    EXPECT_EQ(Count(Log(), "خطا در ارتباط با سرويس دهنده"), 0u);

    const std::string metrics = Http(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics;
    EXPECT_NE(metrics.find("\nkavar_up 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nkavar_sent_today 20\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nkavar_delivery_final_today 20\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kavar_provider_answer_ms{quantile=\"0.95\"}"), std::string::npos);
    EXPECT_EQ(Http(port, "POST /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
    EXPECT_EQ(Http(port, "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);

    ASSERT_TRUE(StopService(svc));
    EXPECT_EQ(Status().State, "stopped");
    r = SetupStatus();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("state: stopped\n"), std::string::npos) << r.output;
    EXPECT_EQ(Http(port, "GET /metrics HTTP/1.1\r\n\r\n"), "");
}

// Settings under which the service runs but never sends, and what only the event log
// would otherwise show.
TEST_F(VelmoStatusTest, SettingsThatLeaveTheServiceIdleAreFlaggedAndTheEventLogsErrorsKept) {
    struct Case {
        const char* name;
        Settings settings;
        bool removeSettings;
        const char* idle;       // part of an idle reason
        const char* lastError;  // part of the last error; null: none expected
    };
    const Case cases[] = {
        {"timer of 0", {{"TimerDelay", "0"}}, false, "TimerDelay is 0", nullptr},
        {"window never opens",
         {{"ActiveTimeStart", "10:00"}, {"ActiveTimeEnd", "10:00"}},
         false,
         "never opens",
         nullptr},
        {"window limit not a time",
         {{"ActiveTimeStart", "ab:cd"}},
         false,
         "cannot be read",
         "ab:cd"},
        {"settings file missing", {}, true, "is missing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.settings);
        InitDb();
        if (c.removeSettings) fs::remove(prog_ + "/KavarConfig.ini");
        SC_HANDLE svc = Install();
        ASSERT_NE(svc, nullptr);
        EXPECT_TRUE(WaitUntil([&] {
            for (const std::string& reason : Status().Idle)
                if (reason.find(c.idle) != std::string::npos) return true;
            return false;
        })) << FormatStatus(Status());
        if (c.lastError) {
            EXPECT_TRUE(WaitUntil([&] {
                return Status().LastError.find(c.lastError) != std::string::npos;
            })) << FormatStatus(Status());
            EXPECT_NE(ReadFile(root_ + "/EventLog.log").find(c.lastError), std::string::npos);
        }
        const RunResult r = SetupStatus();
        EXPECT_NE(r.output.find(std::string("idle: ")), std::string::npos) << r.output;
        EXPECT_TRUE(StopService(svc));
        CloseServiceHandle(svc);
        EXPECT_EQ(Run("Velmo", {"/UNINSTALL", "SILENT"}).exitCode, 0);
        fs::remove(status::StatusFileName(prog_));
    }
}

}  // namespace
}  // namespace kavar::scm::testing
