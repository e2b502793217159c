// Velmo under faults, as real processes: a database that cannot be written, a write-ahead
// log or shared-memory file that turns unwritable, answers cut off or too late, a stop while
// the provider hangs, a crash. Every message reaches the provider at most once and, once
// the fault is gone, exactly once.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "service/VelmoFixture.h"
#include "shared/ServiceStatus.h"

namespace kavar::scm::testing {
namespace {

// Makes a file immutable (or not): even root cannot open it for writing then, which is
// how a file that a service may not write looks to it. False where the file system or the
// process's capabilities do not allow it.
bool SetImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;  // nothing there to protect
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

class VelmoFaults : public VelmoTest {
  protected:
    void TearDown() override {
        for (const std::string& path : immutable_) SetImmutable(path, false);
        VelmoTest::TearDown();
    }

    // The database's files made unwritable; skips the test where that cannot be done.
    bool MakeUnwritable(const std::vector<std::string>& suffixes) {
        for (const std::string& suffix : suffixes) {
            const std::string path = prog_ + "/Kavar_SMS.sqlite" + suffix;
            if (!SetImmutable(path, true)) return false;
            immutable_.push_back(path);
        }
        return true;
    }
    void MakeWritable() {
        for (const std::string& path : immutable_) SetImmutable(path, false);
        immutable_.clear();
    }

    // Rows 1..n to numbers 0912000NNNN, one each.
    void EnqueueRows(int n) {
        for (int id = 1; id <= n; ++id) {
            char number[24];  // room for any int, as the compiler checks
            std::snprintf(number, sizeof number, "0912000%04d", id);
            Enqueue(id, number, "text " + std::to_string(id));
        }
    }

    // Every row sent and moved, each recipient served once.
    void ExpectEachSentOnce(int rows) {
        EXPECT_EQ(SentItems(), rows) << Joined(Log());
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Outbox_High_Auto"), 0) << Joined(Log());
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Send_Journal"), 0) << Joined(Log());
        EXPECT_EQ(sim_->Duplicates(), 0);
        EXPECT_EQ(sim_->Recipients().size(), static_cast<size_t>(rows));
    }

    DWORD RunningPid(SC_HANDLE svc) {
        return Status(svc).dwCurrentState == SERVICE_RUNNING ? Pid(svc) : 0;
    }

    std::vector<std::string> immutable_;
};

// A crash of the service process is logged (daily log and event log) and the service
// comes back by itself and sends on.
TEST_F(VelmoFaults, ACrashedServiceProcessIsLoggedAndStartedAgain) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    // A sanitizer would take the signal and end the process by exiting instead.
    const char* sanitizer = ::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer ? sanitizer : "") + ":handle_sigbus=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    SC_HANDLE svc = Install();
    if (sanitizer)
        ::setenv("ASAN_OPTIONS", sanitizer, 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    const DWORD first = Pid(svc);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGBUS), 0);

    const std::string died =
        "The service process died of signal 7 (Bus error); it is started again.";
    EXPECT_TRUE(WaitForLog(died)) << Joined(Log());
    EXPECT_TRUE(WaitUntil([&] {
        const DWORD pid = RunningPid(svc);
        return pid != 0 && pid != first;
    })) << Joined(Log());
    EXPECT_NE(ReadFile(root_ + "/EventLog.log").find("\tError\tVelmo\t" + died), std::string::npos);
    // The new process's status still names what ended the last one.
    EXPECT_TRUE(WaitUntil([&] {
        status::TServiceStatus s;
        std::string error;
        return status::ReadStatusFile(status::StatusFileName(prog_), s, error) &&
               s.State == "running" && s.Pid == RunningPid(svc) && s.LastError == died;
    }));
    Enqueue(1, "09120000001", "after the crash");
    EXPECT_TRUE(WaitUntil([&] { return SentItems() == 1; })) << Joined(Log());
    ASSERT_TRUE(StopService(svc));
    // A kill from outside is no crash: the service then reads as stopped.
    ASSERT_TRUE(StartService(svc, 0, nullptr));
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    ASSERT_EQ(::kill(static_cast<pid_t>(Pid(svc)), SIGKILL), 0);
    EXPECT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    EXPECT_EQ(Status(svc).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    const RunResult r = Run("KavarSetup", {"--dir", prog_, "status"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("state: not running"), std::string::npos) << r.output;
}

// The service (re)started on a database it may not write sends nothing, says why in every
// cycle, and sends everything once the database can be written again. The same while the
// write-ahead log turns unwritable in the middle of a drain.
TEST_F(VelmoFaults, AnUnwritableDatabaseSendsNothingThenEverythingOnce) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool whileRunning;
    } cases[] = {
        {"read-only database at the start", {"", "-wal", "-shm"}, false},
        {"write-ahead log unwritable during the drain", {"-wal"}, true},
    };
    WriteSettings();
    InitDb();
    int total = 0;
    SC_HANDLE svc = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int rows = 20;
        for (int id = 1; id <= rows; ++id)
            Enqueue(total + id, "0912100" + std::to_string(1000 + total + id), "text");
        if (!c.whileRunning) {
            if (!MakeUnwritable(c.files)) GTEST_SKIP() << "files cannot be made immutable here";
            svc = Install();
            ASSERT_NE(svc, nullptr);
            ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
            ASSERT_TRUE(WaitUntil([&] {
                return CountPrefix(Log(), "Exception in open  ADO Connection.") >= 3;
            })) << Joined(Log());
            EXPECT_EQ(Sends(), 0u);
            EXPECT_NE(Joined(Log()).find("cannot be written"), std::string::npos);
        } else {
            sim_->SetDelay(50);
            ASSERT_TRUE(WaitUntil([&] { return Sends() >= static_cast<size_t>(total + 5); }));
            if (!MakeUnwritable(c.files)) GTEST_SKIP() << "files cannot be made immutable here";
            const size_t before = Sends();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // At most the row in flight went out meanwhile.
            EXPECT_LE(Sends(), before + 1);
        }
        MakeWritable();
        total += rows;
        ASSERT_TRUE(WaitUntil([&] { return SentItems() == total; }, 60)) << Joined(Log());
        ExpectEachSentOnce(total);
        sim_->SetDelay(0);
    }
    EXPECT_TRUE(StopService(svc));
}

// The shared-memory file turns unwritable during a drain: SQLite would die of SIGBUS
// writing into its mapping. The service goes on (sending paused, or restarted after a
// logged death) and every message goes out once.
TEST_F(VelmoFaults, AnUnwritableSharedMemoryFileCostsNoMessageTwice) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    const int rows = 40;
    EnqueueRows(rows);
    sim_->SetDelay(40);
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Sends() >= 8; }));
    if (!MakeUnwritable({"-shm"})) GTEST_SKIP() << "files cannot be made immutable here";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    MakeWritable();
    sim_->SetDelay(0);
    ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; }, 60)) << Joined(Log());
    ExpectEachSentOnce(rows);
    EXPECT_EQ(Status(svc).dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(StopService(svc));
}

// Answers cut off after the provider took the message, and answers later than the client
// waits: the rows are in doubt, the next cycles find them in the provider's list, and
// nothing goes out twice.
TEST_F(VelmoFaults, CutOffAndLateAnswersAreSettledWithoutASecondSend) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    struct Case {
        const char* name;
        std::function<void(test::ProviderSimProcess&)> fault;
    } cases[] = {
        {"answers cut off",
         [](test::ProviderSimProcess& s) { s.CloseMidAnswer("SendBatchSms", 3); }},
        // The client gives up after 1 s; the provider takes each message after 2 s.
        {"answers too late", [](test::ProviderSimProcess& s) { s.SetDelay(2000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prog_ + "/Log");
        for (const char* suffix : {"", "-wal", "-shm", "-sender"})
            fs::remove(prog_ + "/Kavar_SMS.sqlite" + suffix);
        sim_->Reset();
        // Not before the provider has had three seconds more than the client waited.
        WriteSettings({{"Provider.TimeoutSec", "1"}, {"Sending.SettleAfterSec", "3"}});
        InitDb();
        const int rows = 4;
        EnqueueRows(rows);
        c.fault(*sim_);
        SC_HANDLE svc = Install();
        ASSERT_NE(svc, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return CountPrefix(Log(), "ID : (") >= 3; }, 60))
            << Joined(Log());
        sim_->SetDelay(0);
        ASSERT_TRUE(WaitUntil([&] { return SentItems() == rows; }, 60)) << Joined(Log());
        ExpectEachSentOnce(rows);
        EXPECT_GE(CountPrefix(Log(), "ID : (1 ) in doubt, settled: the provider lists it as sent"),
                  1u)
            << Joined(Log());
        ASSERT_TRUE(StopService(svc));
        ASSERT_EQ(Run("Velmo", {"-uninstall", "SILENT"}).exitCode, 0);
    }
}

// A stop while the provider hangs ends within 5 s; the call is abandoned and its row left
// in doubt for the next start to settle.
TEST_F(VelmoFaults, AStopDuringAHangingProviderCallEndsWithinFiveSeconds) {
    if (NearMidnight()) GTEST_SKIP() << "the sending window is closed around midnight";
    WriteSettings();
    InitDb();
    EnqueueRows(2);
    sim_->SetDelay(8000);
    SC_HANDLE svc = Install();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Sends() >= 1; }));
    const auto asked = std::chrono::steady_clock::now();
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED, 30));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(InOrder(log, {"ID : (1 ) is in doubt: the provider may have received it (the call "
                              "was abandoned at a stop). It is settled with the provider's list "
                              "of sent messages before it is sent again.",
                              kDash, "VELMO STOPED", kDash}))
        << Joined(log);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Send_Journal WHERE State = 2"), 1);
    EXPECT_EQ(Sends(), 1u);
}

}  // namespace
}  // namespace kavar::scm::testing
