// The service framework, through TestService processes: the install switches, the start,
// execute and stop sequence, pause, errors that escape, and the check point.
#include "platform/svcmgr/svcmgr.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/scm/scm_fixture.h"

namespace kavar::scm::testing {
namespace {

// Counts every occurrence of `line` in `text`; the search resumes one character past each match,
// so overlapping occurrences are counted too.
size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class SvcMgrTest : public ScmTest {
  protected:
    // The event log is read from the file under root_ on each call, so every poll sees the entries
    // written up to that moment.
    std::string EventLog() const { return ReadFile(root_ + "/EventLog.log"); }

    // Polls every 20 ms for up to 30 s until `text` appears at least `times` times; it returns
    // false on timeout so the caller's EXPECT reports the failure instead of hanging.
    bool WaitForEvent(const std::string& text, size_t times = 1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (Count(EventLog(), text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(SvcMgrTest, InstallSwitchesRegisterAndRemoveTheService) {
    // A program folder with a blank: the registered path must be quoted.
    const std::string folder = dir_ + "/Program Folder";
    std::filesystem::create_directories(folder);
    const std::string exe = folder + "/TestService";
    std::filesystem::copy_file(TestServicePath(), exe);
    ::chmod(exe.c_str(), 0755);

    // The service name comes from --name, so the output and the registered display name both read
    // "Velmo".
    RunResult r = RunProgram({exe, "-INSTALL", "--name=Velmo"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "Service Velmo installed successfully.\n");
    // Opened in lower case although installed as "Velmo", so this assertion holds only if the
    // lookup ignores case.
    SC_HANDLE svc = Open("velmo");
    ASSERT_NE(svc, nullptr);
    DWORD needed = 0;
    // This first call passes no buffer and only fills `needed` with the size of the config and its
    // strings.
    QueryServiceConfig(svc, nullptr, 0, &needed);
    // Elements of max_align_t keep the cast struct aligned; the +1 rounds up, e.g. needed 100 with
    // 16-byte elements gives 7 elements, 112 bytes.
    std::vector<std::max_align_t> buffer(needed / sizeof(std::max_align_t) + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfig(svc, config, needed, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::string(config->lpBinaryPathName), "\"" + exe + "\"");
    EXPECT_STREQ(config->lpDisplayName, "Velmo");
    EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");
    EXPECT_STREQ(config->lpDependencies, "");

    // The registration starts as a service; failures are reported even when silent.
    ASSERT_TRUE(Start(svc)) << GetLastError();
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    r = RunProgram({exe, "/install", "SILENT", "--name=Velmo"});
    // The exit code carries only the low byte of the Win32 error.
    EXPECT_EQ(r.exitCode, ERROR_SERVICE_EXISTS & 0xFF);
    EXPECT_NE(r.output.find(SystemErrorMessage(ERROR_SERVICE_EXISTS)), std::string::npos)
        << r.output;
    ASSERT_TRUE(Stop(svc));

    r = RunProgram({exe, "/Uninstall", "-silent", "--name=Velmo"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // An uninstall with -silent that succeeds prints nothing at all.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(Open("Velmo"), nullptr);
    // A second uninstall has no service to remove and must fail with its own error code.
    r = RunProgram({exe, "-uninstall", "--name=Velmo"});
    EXPECT_EQ(r.exitCode, ERROR_SERVICE_DOES_NOT_EXIST & 0xFF);
}

TEST_F(SvcMgrTest, MainThreadTimersTickOnWhileTheServiceIsPaused) {
    // Ticks every 20 ms, so three extra ticks arrive well within the 30 s bound below.
    SC_HANDLE svc = Register("T", "--tick-ms=20");
    ASSERT_TRUE(Start(svc));
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_PAUSE, &status));
    ASSERT_TRUE(WaitFor(svc, SERVICE_PAUSED));
    // This baseline is taken once the service is paused; three further ticks then show that the
    // timer keeps firing during the pause.
    const size_t ticks = Count(Trace("T"), "tick\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(Trace("T"), "tick\n") < ticks + 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(Count(Trace("T"), "tick\n"), ticks + 3);
    EXPECT_EQ(Status(svc).dwCurrentState, SERVICE_PAUSED);
    // A stop ends a pause too.
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    // A stop received while paused runs the stop hook exactly once.
    EXPECT_EQ(Count(Trace("T"), "stop\n"), 1u);
}

TEST_F(SvcMgrTest, AnErrorEscapingATickIsLoggedAndTheServiceKeepsRunning) {
    SC_HANDLE svc = Register("T", "--tick-ms=20 --throw-tick");
    ASSERT_TRUE(Start(svc));
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    // This baseline excludes entries logged before this point. Waiting for two more shows the
    // error recurs on later ticks and does not end the service.
    const size_t before = Count(EventLog(), "\tError\tT\ttick failed\n");
    EXPECT_TRUE(WaitForEvent("\tError\tT\ttick failed\n", before + 2));
    EXPECT_EQ(Status(svc).dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(Stop(svc));
}

TEST_F(SvcMgrTest, FailedStartsAndExecutesEndTheServiceWithTheirReason) {
    struct Case {
        const char* options;
        const char* event;  // null: nothing logged
        DWORD exitCode;
    };
    const Case cases[] = {
        {"--throw=start", "Service failed on start: TestService failed in start",
         ERROR_EXCEPTION_IN_SERVICE},
        {"--throw=running", "Service failed on execute: TestService failed in running",
         ERROR_EXCEPTION_IN_SERVICE},
        {"--fail-start", nullptr, ERROR_SUCCESS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Each case gets its own service name (S1, S2, S3), so log entries left by an earlier case
        // cannot satisfy a later one.
        const std::string name = "S" + std::to_string(++n);
        SC_HANDLE svc = Register(name, c.options);
        ASSERT_TRUE(Start(svc));
        ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
        // --fail-start stops with ERROR_SUCCESS and logs nothing, whereas an escaping error gives
        // ERROR_EXCEPTION_IN_SERVICE and an Error entry.
        EXPECT_EQ(Status(svc).dwWin32ExitCode, c.exitCode);
        if (c.event != nullptr) {
            EXPECT_NE(EventLog().find("\tError\t" + name + "\t" + c.event), std::string::npos)
                << EventLog();
        } else {
            // The tabs around the name match this service's column exactly, so "S1" cannot match
            // inside another name.
            EXPECT_EQ(EventLog().find("\t" + name + "\t"), std::string::npos);
        }
    }
}

TEST_F(SvcMgrTest, StopShutdownAndCustomControlsReachTheirHooks) {
    SC_HANDLE stubborn = Register("Stubborn", "--refuse-stop");
    SC_HANDLE svc = Register("T");
    ASSERT_TRUE(Start(stubborn));
    ASSERT_TRUE(Start(svc));
    ASSERT_TRUE(WaitFor(stubborn, SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(stubborn, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForTrace("Stubborn", "stop"));
    // The stop hook ran, as traced, but refused, so the service returns to running instead of
    // stopping.
    EXPECT_TRUE(WaitFor(stubborn, SERVICE_RUNNING));

    // 200 is a user-defined control code; the hook receives the number unchanged.
    ASSERT_TRUE(ControlService(svc, 200, &status));
    EXPECT_TRUE(WaitForTrace("T", "control 200"));
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_SHUTDOWN, &status));
    ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    EXPECT_NE(Trace("T").find("shutdown\n"), std::string::npos);
    EXPECT_EQ(Trace("T").find("stop\n"), std::string::npos);  // no stop hook on shutdown
}

// A service process killed by a fault is started again, and the new process owns its
// descriptors as the first did: the supervisor must not leave the number of the start's
// channel free for the new process's framework to close under the service.
TEST_F(SvcMgrTest, AProcessStartedAgainAfterACrashReadsItsFilesWhole) {
    const std::string file = dir_ + "/settings";
    // 1000 bytes, so a short read by the restarted process would show up as a smaller count in its
    // "read" trace line.
    const std::string text(1000, 'x');
    {
        std::ofstream out(file);
        out << text;
    }
    SC_HANDLE svc = Register("T", "--restart-after-crash --read-back=" + file);
    ASSERT_TRUE(Start(svc));
    ASSERT_TRUE(WaitFor(svc, SERVICE_RUNNING));
    // The first process id lets `restarted` tell the new process from the old one.
    const DWORD first = Pid(svc);
    // A fault signal no sanitizer takes over.
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGABRT), 0);
    EXPECT_TRUE(WaitForEvent("\tError\tT\tThe service process died of signal 6"));
    const auto restarted = [&] {
        return Status(svc).dwCurrentState == SERVICE_RUNNING && Pid(svc) != first &&
               Count(Trace("T"), "started\n") == 2;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!restarted() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(restarted()) << Trace("T");
    // Each of the two processes must have read all 1000 bytes, so "read 1000" appears exactly
    // twice.
    EXPECT_EQ(Count(Trace("T"), "read " + std::to_string(text.size()) + "\n"), 2u) << Trace("T");
    EXPECT_TRUE(Stop(svc));
}

TEST_F(SvcMgrTest, ALongStartReportsProgressAndCanBeStoppedWhenAllowed) {
    // The 60 s start outlasts the polling below, so the service stays in START_PENDING while the
    // check point is watched.
    SC_HANDLE svc = Register("Slow", "--start-ms=60000 --stop-while-starting --wait-hint=3000");
    ASSERT_TRUE(Start(svc));
    ASSERT_TRUE(WaitForTrace("Slow", "start"));
    // The check point rises while the start works.
    SERVICE_STATUS first = Status(svc);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    SERVICE_STATUS later = first;
    // Sampled every 50 ms until the check point exceeds its first value or 30 s pass.
    while (later.dwCheckPoint <= first.dwCheckPoint && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        later = Status(svc);
    }
    EXPECT_EQ(later.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_GT(later.dwCheckPoint, first.dwCheckPoint);
    EXPECT_EQ(later.dwWaitHint, 3000u);
    // With --stop-while-starting, stop is the only control accepted while the start is pending.
    EXPECT_EQ(later.dwControlsAccepted, SERVICE_ACCEPT_STOP);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // The status returned by ControlService already shows STOP_PENDING.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    ASSERT_TRUE(WaitFor(svc, SERVICE_STOPPED));
    // The full sequence runs once and in order: the start finishes, execute runs, and only then
    // the stop hook.
    EXPECT_EQ(Trace("Slow"), "args\nstart\nstarted\nexecute\nstop\n");
}

}  // namespace
}  // namespace kavar::scm::testing
