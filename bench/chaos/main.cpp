// bench_chaos: Velmo draining an outbox while it is killed (SIGKILL) at random moments and
// started again after each kill, as a hostile machine would do it.
//
// Per backend, a temp program folder (Velmo, Net, KavarSetup, KavarConfig.ini: sending on,
// TimerDelay 1, the window open all day) and service-manager root, an outbox of ROWS rows,
// one recipient each, and the provider simulator answering after 5 ms. First an
// undisturbed drain: the services are started and timed until every row is in Sent_Item.
// Then the same drain again, on a fresh database and a fresh simulator, during which a
// service is killed KILLS times, each a random 0-150 ms after its process has begun
// sending again, and started again at once.
//   - SQLite: one Velmo on the embedded database (it allows no second sender).
//   - PostgreSQL (a private cluster): two Velmo draining one database, each in a program
//     folder and service-manager root of its own; the second stands for another machine
//     (KAVAR_SENDER_HOST) and is the one killed.
//
//   bench_chaos [--backend sqlite|postgresql] [--quick] [ROWS] [KILLS]
//       both backends unless one is named (PostgreSQL unless KAVAR_TEST_POSTGRESQL=0 says
//       the machine has none); defaults 500 rows (PostgreSQL, two senders:
//       4,000) and 20 kills; --quick: 60 rows (PostgreSQL: 600) and 3 kills
// Output: per backend both drains' times, the rows in doubt and the claims taken over, then
// "duplicates: N" (recipients the simulator took more than one message for), "lost: N"
// (rows neither in Sent_Item nor still in the outbox), both over every drain, and last
// "ratio: X.XX" (the disturbed drain's time over the undisturbed one's; with both backends
// the larger of the two).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "bench/quick.h"
#include "outbox/OutboxTestSupport.h"
#include "platform/db/db.h"
#include "platform/scm/scm.h"
#include "support/PostgresCluster.h"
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
    for (const auto& a : args) {
        command += "'";
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "' ";
    }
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
    int listed = 0;           // rows in doubt the provider's list showed as sent
    int sentAgain = 0;        // rows in doubt it did not show, sent again
    int takenOver = 0;        // claims of a killed sender taken over
    int takenBySurvivor = 0;  // of those, by the sender that was never killed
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

// Service-manager calls go to the root named by KAVAR_SCM_ROOT at the time of each call, and
// a service started meanwhile inherits it (and KAVAR_SENDER_HOST, its machine's name).
class InRoot {
  public:
    InRoot(const std::string& root, const std::string& host) {
        ::setenv("KAVAR_SCM_ROOT", root.c_str(), 1);
        if (host.empty())
            ::unsetenv("KAVAR_SENDER_HOST");
        else
            ::setenv("KAVAR_SENDER_HOST", host.c_str(), 1);
    }
    ~InRoot() { ::unsetenv("KAVAR_SENDER_HOST"); }
};

// One Velmo: a program folder, a service-manager root of its own (each sender is "Velmo"
// there), and the machine it stands for.
struct Sender {
    std::string prog, root, host;
    SC_HANDLE service = nullptr;
};

class Bench {
  public:
    Bench(int rows, test::Backend backend) : rows_(rows), backend_(backend) {
        char pattern[] = "/tmp/kavar-bench-chaos-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp");
        dir_ = pattern;
        ::setenv("KAVAR_FORCE_NETSTATE", "1", 1);
        // The embedded database has one sender; on PostgreSQL a second one, of another
        // machine, is the one killed.
        senders_.push_back({dir_ + "/prog", dir_ + "/root", ""});
        if (backend_ == test::Backend::PostgreSQL)
            senders_.push_back({dir_ + "/other", dir_ + "/other-root", "chaos-other-machine"});
        for (const Sender& s : senders_) {
            fs::create_directories(s.prog);
            for (const char* program : {"Velmo", "Net", "KavarSetup"})
                fs::copy_file(std::string(KAVAR_BIN_DIR) + "/" + program, s.prog + "/" + program);
        }
        InRoot in(senders_[0].root, "");
        manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ == nullptr) Fail("no service manager: " + SystemErrorMessage(GetLastError()));
    }
    ~Bench() {
        if (manager_ != nullptr) CloseServiceHandle(manager_);
        database_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // One drain over a fresh database; kills 0 is the undisturbed one.
    Drain Run(int kills, std::mt19937& random) {
        test::ProviderSimProcess sim({"--delay-ms", "5", "--record", "0"});
        Prepare(sim.Url());
        Drain drain;
        const auto start = Clock::now();
        for (Sender& s : senders_) {
            InRoot in(s.root, s.host);
            ::Run({s.prog + "/Velmo", "-install", "SILENT"});
            s.service = OpenService(manager_, "Velmo", SERVICE_ALL_ACCESS);
            if (s.service == nullptr) Fail("Velmo is not installed");
        }
        Sender& victim = senders_.back();
        std::uniform_int_distribution<int> pause(0, 150);
        for (int k = 0; k < kills && !Done(); ++k) {
            InRoot in(victim.root, victim.host);
            if (!WaitFor(victim.service, SERVICE_RUNNING, 60)) Fail("Velmo did not start");
            // Until this process has begun sending, then a random moment of its drain.
            const int before = Sent(victim, sim);
            const auto patience = Clock::now() + std::chrono::seconds(120);
            while (Sent(victim, sim) == before && !Done() && Clock::now() < patience)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Done()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            const pid_t pid = ServicePid(victim.service);
            if (pid <= 0 || ::kill(pid, SIGKILL) != 0) Fail("cannot kill Velmo");
            ++drain.kills;
            if (!WaitFor(victim.service, SERVICE_STOPPED, 30))
                Fail("Velmo did not read as stopped");
            if (!StartService(victim.service, 0, nullptr))
                Fail("cannot start Velmo: " + SystemErrorMessage(GetLastError()));
        }
        const auto until = Clock::now() + std::chrono::minutes(10);
        while (!Done() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drain.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        drain.finished = Done();

        for (Sender& s : senders_) {
            InRoot in(s.root, s.host);
            SERVICE_STATUS status{};
            ControlService(s.service, SERVICE_CONTROL_STOP, &status);
            if (!WaitFor(s.service, SERVICE_STOPPED, 30)) ::kill(ServicePid(s.service), SIGKILL);
            CloseServiceHandle(s.service);
            s.service = nullptr;
            ::Run({s.prog + "/Velmo", "-uninstall", "SILENT"});
        }

        drain.duplicates = sim.Duplicates();
        for (const Sender& s : senders_) {
            drain.listed += LogLines(s.prog + "/Log", "settled: the provider lists it as sent");
            drain.sentAgain += LogLines(s.prog + "/Log", "settled: the provider does not list it");
            drain.takenOver += LogLines(s.prog + "/Log", "stopped before its outcome was known");
        }
        drain.takenBySurvivor =
            LogLines(senders_.front().prog + "/Log", "stopped before its outcome was known");
        drain.lost =
            rows_ - test::Count(watch_, "Sent_Item") - test::Count(watch_, "Outbox_High_Auto");
        return drain;
    }

    std::size_t Senders() const { return senders_.size(); }

  private:
    void Prepare(const std::string& url) {
        database_.reset();
        database_ = std::make_unique<test::TestDatabase>(backend_, senders_[0].prog);
        TAppSetting db;
        database_->ApplyTo(db);
        for (const Sender& s : senders_) {
            for (const char* suffix : {"", "-wal", "-shm", "-sender"})
                fs::remove(s.prog + "/Kavar_SMS.sqlite" + suffix);
            fs::remove_all(s.prog + "/Log");
            fs::remove_all(s.prog + "/Journal");
            ::Run({s.prog + "/KavarSetup", "--dir", s.prog, "settings", "SMS_PanelUser=user",
                   "SMS_PanelPass=pass", "SMS_NormalNumber=30001234",
                   "SQL_ServerName=" + db.SQL_ServerName, "SQL_User=" + db.SQL_User,
                   "SQL_Pass=" + db.SQL_Pass, "SQL_DBName=" + db.SQL_DBName, "AutoSendSMS=1",
                   "TimerDelay=1", "SVCKAVARSMS=1", "ActiveTimeStart=00:00", "ActiveTimeEnd=23:59",
                   "Provider.EndpointURL=" + url});
        }
        database_->Create();
        db::Connection& c = database_->View();
        c.Execute("BEGIN");
        for (int i = 1; i <= rows_; ++i)
            c.Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (" +
                      std::to_string(i) + ", '0912" + std::to_string(1000000 + i) +
                      "', 'your order " + std::to_string(i) + " has been shipped')");
        c.Execute("COMMIT");
        watch_.Open(database_->Settings());
    }

    // What a sender has sent: the provider's count where it is the only one, else its log's.
    int Sent(const Sender& sender, test::ProviderSimProcess& sim) {
        if (senders_.size() == 1) return static_cast<int>(Sends(sim));
        return LogLines(sender.prog + "/Log", "SmsId = ");
    }

    bool Done() { return test::Count(watch_, "Sent_Item") >= rows_; }

    int rows_;
    test::Backend backend_;
    std::string dir_;
    std::vector<Sender> senders_;
    std::unique_ptr<test::TestDatabase> database_;
    SC_HANDLE manager_ = nullptr;
    db::Connection watch_;
};

// Both drains of one backend; returns the disturbed one and prints the figures.
struct Result {
    Drain calm, chaos;
};

Result RunBackend(test::Backend backend, int rows, int kills, std::mt19937& random) {
    Bench bench(rows, backend);
    const std::string name = test::BackendName(backend);
    Result r;
    r.calm = bench.Run(0, random);
    std::printf("%s, %zu sender%s: undisturbed drain of %d rows: %.2f s\n", name.c_str(),
                bench.Senders(), bench.Senders() == 1 ? "" : "s", rows, r.calm.seconds);
    r.chaos = bench.Run(kills, random);
    std::printf("%s: drain of %d rows with %d kills: %.2f s%s\n", name.c_str(), rows, r.chaos.kills,
                r.chaos.seconds, r.chaos.finished ? "" : " (not finished)");
    std::printf(
        "%s: rows in doubt after a kill: %d listed by the provider, %d not listed and sent "
        "again; claims of a killed process taken over: %d",
        name.c_str(), r.chaos.listed, r.chaos.sentAgain, r.chaos.takenOver);
    if (bench.Senders() > 1)
        std::printf(" (%d by the sender that was not killed)", r.chaos.takenBySurvivor);
    std::printf("\n");
    std::printf("%s: duplicates %d, lost %d, ratio %.2f\n", name.c_str(),
                r.chaos.duplicates + r.calm.duplicates, r.chaos.lost + r.calm.lost,
                r.chaos.seconds / r.calm.seconds);
    std::fflush(stdout);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: bench_chaos [--backend sqlite|postgresql] [--quick] [ROWS] [KILLS]\n";
    const bool quick = kavar::bench::TakeQuick(argc, argv);
    // PostgreSQL unless KAVAR_TEST_POSTGRESQL=0 says this machine has none.
    std::vector<test::Backend> backends = {test::Backend::SQLite};
    if (test::PostgresCluster::Wanted()) backends.push_back(test::Backend::PostgreSQL);
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--backend" && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name == "sqlite")
                backends = {test::Backend::SQLite};
            else if (name == "postgresql")
                backends = {test::Backend::PostgreSQL};
            else
                return std::fprintf(stderr, "%s", usage), 2;
        } else {
            numbers.push_back(std::atoi(a.c_str()));
        }
    }
    const int kills = numbers.size() > 1 ? numbers[1] : (quick ? 3 : 20);
    if ((numbers.size() > 0 && numbers[0] <= 0) || kills < 0)
        return std::fprintf(stderr, "%s", usage), 2;
    if (std::find(backends.begin(), backends.end(), test::Backend::PostgreSQL) != backends.end()) {
        test::PostgresCluster::FlushedLog() = true;
        test::PostgresCluster::Instance();  // from the main thread: the server dies with it
    }
    std::random_device seed;
    std::mt19937 random(seed());
    int duplicates = 0, lost = 0;
    double ratio = 0;
    for (test::Backend backend : backends) {
        // Two senders drain 500 rows in a few seconds, while each kill costs the killed one
        // a restart of a second or so: they get rows enough for the kills to fall mid-drain.
        const bool two = backend == test::Backend::PostgreSQL;
        const int rows = numbers.size() > 0 ? numbers[0]
                         : two              ? (quick ? 600 : 4000)
                         : quick            ? 60
                                            : 500;
        const Result r = RunBackend(backend, rows, kills, random);
        duplicates += r.calm.duplicates + r.chaos.duplicates;
        lost += r.calm.lost + r.chaos.lost;
        ratio = std::max(ratio, r.chaos.seconds / r.calm.seconds);
    }
    std::printf("duplicates: %d\nlost: %d\nratio: %.2f\n", duplicates, lost, ratio);
    return 0;
}
