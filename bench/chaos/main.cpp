// bench_chaos: Velmo draining an outbox while it is killed (SIGKILL) at random moments and
// started again after each kill, as a hostile machine would do it.
//
// A temp program folder (Velmo, Net, KavarSetup, KavarConfig.ini: sending on, TimerDelay 1,
// the window open all day) with an embedded database of ROWS rows, one recipient each, a
// temp service-manager root, and the provider simulator answering after 5 ms. First an
// undisturbed drain: the service is started and timed until every row is in Sent_Item.
// Then the same drain again, on a fresh database and a fresh simulator, during which the
// service is killed KILLS times, each a random 0-150 ms after its process has begun
// sending again, and started again at once.
//
//   bench_chaos [--quick] [ROWS] [KILLS]     defaults 500 and 20; --quick: 60 and 3
// Output: both drains' times, then "duplicates: N" (recipients the simulator took more
// than one message for), "lost: N" (rows neither in Sent_Item nor still in the outbox) and
// last "ratio: X.XX" (the disturbed drain's time over the undisturbed one's).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbox/OutboxTestSupport.h"
#include "platform/db/db.h"
#include "platform/scm/scm.h"
#include "support/ProviderSimProcess.h"

namespace fs = std::filesystem;
using namespace kavar;
using namespace kavar::scm;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_chaos: %s\n", what.c_str());
    std::exit(1);
}

// Runs a program, its output discarded unless it fails.
void Run(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    const std::string out = "/tmp/bench_chaos." + std::to_string(getpid()) + ".out";
    command += ">" + out + " 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(out);
    if (rc != 0) Fail("failed: " + command + "\n" + s.str());
}

bool WaitFor(SC_HANDLE service, DWORD state, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    SERVICE_STATUS status{};
    while (Clock::now() < until) {
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

pid_t ServicePid(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS info{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &info, sizeof info, &needed))
        return 0;
    return static_cast<pid_t>(info.dwProcessId);
}

std::uint64_t Sends(test::ProviderSimProcess& sim) {
    const std::string stats = sim.Stats();
    const std::size_t at = stats.find("SendBatchSms ");
    return at == std::string::npos ? 0 : std::strtoull(stats.c_str() + at + 13, nullptr, 10);
}

struct Drain {
    double seconds = 0;
    int duplicates = 0;
    int lost = 0;
    int kills = 0;
    int listed = 0;     // rows in doubt the provider's list showed as sent
    int sentAgain = 0;  // rows in doubt it did not show, sent again
    bool finished = false;
};

// Lines of the service's daily logs that contain `text`.
int LogLines(const std::string& folder, const std::string& text) {
    int n = 0;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(folder, ec)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

class Bench {
  public:
    Bench(int rows) : rows_(rows) {
        char pattern[] = "/tmp/kavar-bench-chaos-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp");
        dir_ = pattern;
        prog_ = dir_ + "/prog";
        fs::create_directories(prog_);
        ::setenv("KAVAR_SCM_ROOT", (dir_ + "/root").c_str(), 1);
        ::setenv("KAVAR_FORCE_NETSTATE", "1", 1);
        for (const char* program : {"Velmo", "Net", "KavarSetup"})
            fs::copy_file(std::string(KAVAR_BIN_DIR) + "/" + program, prog_ + "/" + program);
        manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ == nullptr) Fail("no service manager: " + SystemErrorMessage(GetLastError()));
    }
    ~Bench() {
        if (manager_ != nullptr) CloseServiceHandle(manager_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // One drain over a fresh database; kills 0 is the undisturbed one.
    Drain Run(int kills, std::mt19937& random) {
        test::ProviderSimProcess sim({"--delay-ms", "5", "--record", "0"});
        Prepare(sim.Url());
        Drain drain;
        const auto start = Clock::now();
        ::Run({prog_ + "/Velmo", "-install", "SILENT"});
        SC_HANDLE service = OpenService(manager_, "Velmo", SERVICE_ALL_ACCESS);
        if (service == nullptr) Fail("Velmo is not installed");
        std::uniform_int_distribution<int> pause(0, 150);
        for (int k = 0; k < kills && !Done(); ++k) {
            if (!WaitFor(service, SERVICE_RUNNING, 60)) Fail("Velmo did not start");
            // Until this process has begun sending, then a random moment of its drain.
            const std::uint64_t before = Sends(sim);
            const auto patience = Clock::now() + std::chrono::seconds(120);
            while (Sends(sim) == before && !Done() && Clock::now() < patience)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Done()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            const pid_t pid = ServicePid(service);
            if (pid <= 0 || ::kill(pid, SIGKILL) != 0) Fail("cannot kill Velmo");
            ++drain.kills;
            if (!WaitFor(service, SERVICE_STOPPED, 30)) Fail("Velmo did not read as stopped");
            if (!StartService(service, 0, nullptr))
                Fail("cannot start Velmo: " + SystemErrorMessage(GetLastError()));
        }
        const auto until = Clock::now() + std::chrono::minutes(10);
        while (!Done() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drain.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        drain.finished = Done();

        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (!WaitFor(service, SERVICE_STOPPED, 30)) ::kill(ServicePid(service), SIGKILL);
        CloseServiceHandle(service);
        ::Run({prog_ + "/Velmo", "-uninstall", "SILENT"});

        drain.duplicates = sim.Duplicates();
        drain.listed = LogLines(prog_ + "/Log", "settled: the provider lists it as sent");
        drain.sentAgain = LogLines(prog_ + "/Log", "settled: the provider does not list it");
        db::Connection c;
        c.OpenSQLite(database_);
        drain.lost = rows_ - test::Count(c, "Sent_Item") - test::Count(c, "Outbox_High_Auto");
        return drain;
    }

  private:
    void Prepare(const std::string& url) {
        for (const char* suffix : {"", "-wal", "-shm", "-sender"})
            fs::remove(prog_ + "/Kavar_SMS.sqlite" + suffix);
        fs::remove_all(prog_ + "/Log");
        fs::remove_all(prog_ + "/Journal");
        ::Run({prog_ + "/KavarSetup", "--dir", prog_, "settings", "SMS_PanelUser=user",
               "SMS_PanelPass=pass", "SMS_NormalNumber=30001234", "SQL_ServerName=sqlite:",
               "SQL_DBName=Kavar_SMS", "AutoSendSMS=1", "TimerDelay=1", "SVCKAVARSMS=1",
               "ActiveTimeStart=00:00", "ActiveTimeEnd=23:59", "Provider.EndpointURL=" + url});
        ::Run({prog_ + "/KavarSetup", "--dir", prog_, "initdb"});
        database_ = prog_ + "/Kavar_SMS.sqlite";
        db::Connection c;
        c.OpenSQLite(database_);
        c.Execute("BEGIN");
        for (int i = 1; i <= rows_; ++i)
            c.Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (" +
                      std::to_string(i) + ", '0912" + std::to_string(1000000 + i) +
                      "', 'your order " + std::to_string(i) + " has been shipped')");
        c.Execute("COMMIT");
        watch_.OpenSQLite(database_);
    }

    bool Done() { return test::Count(watch_, "Sent_Item") >= rows_; }

    int rows_;
    std::string dir_, prog_, database_;
    SC_HANDLE manager_ = nullptr;
    db::Connection watch_;
};

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else
            numbers.push_back(std::atoi(a.c_str()));
    }
    const int rows = numbers.size() > 0 ? numbers[0] : (quick ? 60 : 500);
    const int kills = numbers.size() > 1 ? numbers[1] : (quick ? 3 : 20);
    if (rows <= 0 || kills < 0) {
        std::fprintf(stderr, "usage: bench_chaos [--quick] [ROWS] [KILLS]\n");
        return 2;
    }
    std::random_device seed;
    std::mt19937 random(seed());
    Bench bench(rows);
    const Drain calm = bench.Run(0, random);
    std::printf("undisturbed drain of %d rows: %.2f s\n", rows, calm.seconds);
    const Drain chaos = bench.Run(kills, random);
    std::printf("drain of %d rows with %d kills: %.2f s%s\n", rows, chaos.kills, chaos.seconds,
                chaos.finished ? "" : " (not finished)");
    std::printf(
        "rows in doubt after a kill: %d listed by the provider, %d not listed and sent "
        "again\n",
        chaos.listed, chaos.sentAgain);
    std::printf("duplicates: %d\nlost: %d\n", chaos.duplicates + calm.duplicates,
                chaos.lost + calm.lost);
    std::printf("ratio: %.2f\n", chaos.seconds / calm.seconds);
    return 0;
}
