// Several Velmo services drain one PostgreSQL outbox: the fixture's own and another, each in
// a program folder of its own under a service-manager root of its own (both are "Velmo"
// there, as on two machines). Each row reaches the provider once, whichever sender sends it,
// however the other ends.
#include <cstdlib>

#include "service/VelmoFixture.h"

namespace kavar::scm::testing {
namespace {

// The service manager's calls go to the root named by KAVAR_SCM_ROOT at the time of each
// call, and a program started meanwhile inherits it.
class InRoot {
  public:
    explicit InRoot(const std::string& root) {
        const char* old = std::getenv("KAVAR_SCM_ROOT");
        old_ = old ? old : "";
        ::setenv("KAVAR_SCM_ROOT", root.c_str(), 1);
    }
    ~InRoot() { ::setenv("KAVAR_SCM_ROOT", old_.c_str(), 1); }

  private:
    std::string old_;
};

class SeveralSenders : public VelmoOnPostgreSql {
  protected:
    void SetUp() override {
        VelmoOnPostgreSql::SetUp();
        if (IsSkipped()) return;
        other_ = dir_ + "/other";
        otherRoot_ = dir_ + "/other-root";
        MakeProgramFolder(other_);
    }

    void TearDown() override {
        if (!other_.empty()) {
            InRoot in(otherRoot_);
            if (SC_HANDLE svc = OpenService(manager_, "Velmo", SERVICE_ALL_ACCESS)) {
                SERVICE_STATUS status{};
                if (QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_STOPPED &&
                    ControlService(svc, SERVICE_CONTROL_STOP, &status))
                    WaitFor(svc, SERVICE_STOPPED, 15);
                CloseServiceHandle(svc);
            }
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(otherRoot_ + "/run", ec)) {
                const std::string status = ReadFile((entry.path() / "status").string());
                const std::size_t at = status.find("Pid=");
                if (at != std::string::npos && std::atoi(status.c_str() + at + 4) > 0)
                    ::kill(std::atoi(status.c_str() + at + 4), SIGKILL);
            }
            const std::string output = ReadFile(otherRoot_ + "/run/velmo/output");
            EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        }
        VelmoOnPostgreSql::TearDown();
    }

    // Both senders' settings, the same database.
    void WriteBothSettings(const Settings& settings) {
        WriteSettings(settings);
        WriteSettingsIn(other_, settings);
    }

    // The other sender installed (and so started); `host` names its machine in the journal.
    SC_HANDLE InstallOther(const std::string& host = "") {
        InRoot in(otherRoot_);
        if (!host.empty()) ::setenv("KAVAR_SENDER_HOST", host.c_str(), 1);
        const RunResult r = RunIn(other_, "Velmo", {"-install"});
        ::unsetenv("KAVAR_SENDER_HOST");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        SC_HANDLE svc = Open("Velmo");
        EXPECT_NE(svc, nullptr);
        if (svc != nullptr) {
            EXPECT_TRUE(WaitFor(svc, SERVICE_RUNNING));
        }
        return svc;
    }
    void KillOther(SC_HANDLE svc) {
        InRoot in(otherRoot_);
        ASSERT_EQ(::kill(static_cast<pid_t>(Pid(svc)), SIGKILL), 0);
        ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    }

    // Rows 1..n, one recipient each.
    void EnqueueRows(int n) {
        for (int id = 1; id <= n; ++id) {
            char number[24];  // room for any int, as the compiler checks
            std::snprintf(number, sizeof number, "0912300%04d", id);
            Enqueue(id, number, "order " + std::to_string(id));
        }
    }

    // The rows a sender's log says it sent and saw accepted (the second line of the report).
    std::size_t AcceptedIn(const std::string& folder) {
        return CountPrefix(LogIn(folder), "SmsId = ");
    }

    void ExpectEachSentOnce(int rows) {
        EXPECT_EQ(SentItems(), rows);
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto"), 0);
        EXPECT_EQ(sim_->Duplicates(), 0);
        EXPECT_EQ(sim_->Recipients().size(), static_cast<size_t>(rows));
        EXPECT_EQ(Sends(), static_cast<size_t>(rows));
    }

    std::string other_, otherRoot_;
};

const std::string kStoppedSender = "is in doubt: the sender that was sending it (";

// Two senders of this machine drain one outbox side by side; one is killed in the middle of
// its work, and the other takes its claims over at once (its process is gone) and finishes.
TEST_F(SeveralSenders, TwoSendersDrainOneOutboxAndTheSurvivorFinishesAKilledOnesWork) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    const int rows = 30;
    WriteBothSettings({{"Sending.SettleAfterSec", "1"}});
    InitDb();
    EnqueueRows(rows);
    sim_->SetDelay(100);
    SC_HANDLE mine = Install();
    ASSERT_NE(mine, nullptr);
    SC_HANDLE other = InstallOther();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return AcceptedIn(other_) >= 3; }, 60)) << Joined(LogIn(other_));
    EXPECT_GE(AcceptedIn(prog_), 1u) << Joined(Log());
    KillOther(other);

    ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; }, 90)) << Joined(Log());
    ExpectEachSentOnce(rows);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Send_Journal"), 0);
    EXPECT_TRUE(StopService(mine));
}

// A sender of another machine whose provider calls last longer than its lease keeps its
// claims while it runs: its lease is renewed meanwhile, and nothing of it is taken over or
// sent twice. Killed in the middle of a call, it leaves its claim to the other sender, which
// takes it over once the lease has run out and settles it with the provider's list.
TEST_F(SeveralSenders, AnotherMachinesSenderKeepsItsClaimsWhileItRunsAndLosesThemWhenKilled) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    const int rows = 6;
    WriteBothSettings({{"Sending.LeaseSec", "3"},
                       {"Sending.SettleAfterSec", "1"},
                       {"Provider.TimeoutSec", "20"}});
    InitDb();
    EnqueueRows(rows);
    sim_->SetHold(5000);  // takes each message at once, answers after 5 s
    SC_HANDLE mine = Install();
    ASSERT_NE(mine, nullptr);
    SC_HANDLE other = InstallOther("another-machine");
    ASSERT_NE(other, nullptr);

    ASSERT_TRUE(WaitUntil([&] { return AcceptedIn(other_) >= 1 && SentItems() >= 3; }, 90))
        << Joined(Log()) << Joined(LogIn(other_));
    for (const auto& line : Log()) EXPECT_EQ(line.find(kStoppedSender), std::string::npos) << line;
    EXPECT_EQ(sim_->Duplicates(), 0);

    // Killed while one of its calls is under way.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Scalar(
                       "SELECT COUNT(*) FROM Send_Journal WHERE Owner LIKE 'another-machine|%' AND "
                       "State = 1") > 0;
        },
        60));
    KillOther(other);
    sim_->SetHold(0);
    ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; }, 90)) << Joined(Log());
    ExpectEachSentOnce(rows);
    const std::vector<std::string> log = Log();
    const auto taken = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find(kStoppedSender + "another-machine|") != std::string::npos;
    });
    EXPECT_NE(taken, log.end()) << Joined(log);
    EXPECT_NE(std::find_if(taken, log.end(),
                           [](const std::string& l) {
                               return l.find("in doubt, settled: the provider") !=
                                      std::string::npos;
                           }),
              log.end())
        << Joined(log);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Send_Journal"), 0);
    EXPECT_TRUE(StopService(mine));
}

}  // namespace
}  // namespace kavar::scm::testing
