// Velmo's tests: the real program in a temp program folder (beside Net, SC, KavarSetup and
// its KavarConfig.ini), under a private service-manager root, sending through the provider
// simulator into an outbox database of either backend (embedded unless a test says otherwise).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "outbox/OutboxTestSupport.h"
#include "platform/db/db.h"
#include "platform/scm/scm_fixture.h"
#include "support/ProviderSimProcess.h"

namespace kavar::scm::testing {

namespace fs = std::filesystem;

inline const char* const kDash = "----------------------------------";
inline const std::vector<std::string> kStartLines = {"Initialize",
                                                     "InitializeDatabase Successfully",
                                                     "SetTimer : ==> TimerIsActived = True",
                                                     "VELMO STARTED",
                                                     "ServiceExecute",
                                                     kDash};

inline size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

inline size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// Whether `wanted` occurs in `lines` in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    size_t next = 0;
    for (const auto& line : lines) {
        if (next < wanted.size() && line == wanted[next]) ++next;
    }
    return next == wanted.size();
}

inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The sending window needs a time strictly between 00:00 and 23:59.
inline bool NearMidnight() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const int minute = tm.tm_hour * 60 + tm.tm_min;
    return minute <= 1 || minute >= 23 * 60 + 58;
}

inline bool CanUnshareNetwork() {
    return RunProgram({"/usr/bin/unshare", "-n", "/bin/true"}).exitCode == 0;
}

class VelmoTest : public ScmTest {
  protected:
    using Settings = std::map<std::string, std::string>;

    // The database the service works on; the embedded one unless a test says otherwise.
    virtual test::Backend GetBackend() const { return test::Backend::SQLite; }

    void SetUp() override {
        if (GetBackend() == test::Backend::PostgreSQL && !test::PostgresCluster::Wanted())
            GTEST_SKIP() << "KAVAR_TEST_POSTGRESQL=0";
        ScmTest::SetUp();
        prog_ = dir_ + "/prog";
        MakeProgramFolder(prog_);
        // The machine running the tests may have no network; being online is forced here
        // and taken away for real (a network namespace) where a test needs it.
        ::setenv("KAVAR_FORCE_NETSTATE", "1", 1);
        sim_ = std::make_unique<test::ProviderSimProcess>();
        // Nothing exists until the installer (KavarSetup initdb) makes it.
        database_ = std::make_unique<test::TestDatabase>(GetBackend(), prog_);
    }

    void TearDown() override {
        // Stopped the proper way when possible; whatever is left is killed by ScmTest.
        if (SC_HANDLE svc = OpenService(manager_, "Velmo", SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS status{};
            if (QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_STOPPED &&
                ControlService(svc, SERVICE_CONTROL_STOP, &status))
                WaitFor(svc, SERVICE_STOPPED, 15);
            CloseServiceHandle(svc);
        }
        // The service's own output: where a sanitizer report of the service lands.
        const std::string output = ReadFile(root_ + "/run/velmo/output");
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        ScmTest::TearDown();
        database_.reset();
        ::unsetenv("KAVAR_FORCE_NETSTATE");
    }

    RunResult Run(const std::string& program, std::vector<std::string> args,
                  const std::vector<std::string>& prefix = {}) {
        return RunIn(prog_, program, args, prefix);
    }
    RunResult RunIn(const std::string& folder, const std::string& program,
                    std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> all = prefix;
        all.push_back(folder + "/" + program);
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(all);
    }

    // A program folder beside the fixture's own: Velmo, Net, SC and KavarSetup.
    void MakeProgramFolder(const std::string& folder) {
        fs::create_directories(folder);
        for (const char* program : {"Velmo", "Net", "SC", "KavarSetup"}) {
            std::error_code ec;
            fs::create_hard_link(BinDir() + "/" + program, folder + "/" + program, ec);
            if (ec) fs::copy_file(BinDir() + "/" + program, folder + "/" + program);
        }
    }

    // Writes KavarConfig.ini: sending on, TimerDelay 1, the window open all day, the
    // database of the test and the simulator as the provider.
    void WriteSettings(const Settings& overrides = {}) { WriteSettingsIn(prog_, overrides); }
    void WriteSettingsIn(const std::string& folder, const Settings& overrides = {}) {
        TAppSetting db;
        database_->ApplyTo(db);
        Settings s = {{"SMS_PanelUser", "user"},
                      {"SMS_PanelPass", "pass"},
                      {"SMS_NormalNumber", "30001234"},
                      {"SQL_ServerName", db.SQL_ServerName},
                      {"SQL_User", db.SQL_User},
                      {"SQL_Pass", db.SQL_Pass},
                      {"SQL_DBName", db.SQL_DBName},
                      {"AutoSendSMS", "1"},
                      {"TimerDelay", "1"},
                      {"SVCKAVARSMS", "1"},
                      {"ActiveTimeStart", "00:00"},
                      {"ActiveTimeEnd", "23:59"},
                      {"Provider.EndpointURL", sim_->Url()}};
        for (const auto& [k, v] : overrides) s[k] = v;
        std::vector<std::string> args{"--dir", folder, "settings"};
        for (const auto& [k, v] : s) args.push_back(k + "=" + v);
        const RunResult r = RunIn(folder, "KavarSetup", args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    void InitDb() {
        const RunResult r = Run("KavarSetup", {"--dir", prog_, "initdb"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    void Enqueue(int id, const std::string& number, const std::string& text) {
        const RunResult r =
            Run("KavarSetup", {"--dir", prog_, "enqueue", std::to_string(id), number, text});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // `Velmo -install` registers the service and starts it through Net.
    SC_HANDLE Install(const std::vector<std::string>& prefix = {}) {
        const RunResult r = Run("Velmo", {"-install"}, prefix);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "Service Velmo installed successfully.\n");
        return Open("Velmo");
    }

    // The log entries of the service: one per line, the time taken off.
    std::vector<std::string> Log() const { return LogIn(prog_); }
    std::vector<std::string> LogIn(const std::string& folder) const {
        std::vector<std::string> lines;
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder + "/Log", ec))
            if (e.path().filename().string().rfind("SVCKavarSMS_", 0) == 0)
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string text = ReadFile(file.string());
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find("\r\n", at);
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(at, end - at);
                // "hh:mm:ss : message"
                const size_t sep = line.find(" : ");
                if (sep != std::string::npos && sep <= 12 && line.find(':') < sep)
                    line = line.substr(sep + 3);
                // A lone CR inside a message (the database error) also starts a line here.
                for (size_t cr; (cr = line.find('\r')) != std::string::npos;) {
                    lines.push_back(line.substr(0, cr));
                    line.erase(0, cr + 1);
                }
                lines.push_back(line);
                at = end + 2;
            }
        }
        return lines;
    }

    bool WaitForLog(const std::string& line, size_t times = 1, int seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (Count(Log(), line) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    size_t Sends() {
        size_t n = 0;
        for (const auto& r : sim_->Requests())
            if (r.Operation == "SendBatchSms") ++n;
        return n;
    }

    // Runs one counting query on the program folder's database.
    // A fresh connection each time: a server may have restarted since the last one.
    int Scalar(const std::string& sql) {
        database_->CloseView();
        return database_->View().Query(sql).FieldAt(0).AsInteger();
    }
    int Pending() {
        return Scalar(
            "SELECT COUNT(*) FROM Outbox_High_Auto WHERE ISNULL(ResultCode,-1) <> 0 AND "
            "ISNULL(IsNotValid,0) = 0");
    }
    int SentItems() { return Scalar("SELECT COUNT(*) FROM Sent_Item"); }

    bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool StopService(SC_HANDLE svc, DWORD control = SERVICE_CONTROL_STOP) {
        SERVICE_STATUS status{};
        return ControlService(svc, control, &status) && WaitFor(svc, SERVICE_STOPPED);
    }

    std::string prog_;
    std::unique_ptr<test::ProviderSimProcess> sim_;
    std::unique_ptr<test::TestDatabase> database_;
};

// The cases that concern the database, once per backend.
class VelmoOnEachBackend : public VelmoTest, public ::testing::WithParamInterface<test::Backend> {
  protected:
    test::Backend GetBackend() const override { return GetParam(); }
};

// What only a server shows: it restarts, it is down, it refuses a login.
class VelmoOnPostgreSql : public VelmoTest {
  protected:
    test::Backend GetBackend() const override { return test::Backend::PostgreSQL; }
    test::PostgresCluster& Pg() { return test::PostgresCluster::Instance(); }
};

}  // namespace kavar::scm::testing
