// What the sending benchmarks (latency, ratelimit, refusal) share: the send cycle run in
// this process the way the service runs it (reports to the daily log of a temp program
// folder, an embedded database with the send journal), an outbox of N rows, and the CPU
// time of this process, which is the sending side's alone (the provider simulator is a
// process of its own).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "outbox/Dispatcher.h"
#include "outbox/OutboxTestSupport.h"
#include "support/ProviderSimProcess.h"

namespace kavar::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The service's side of a cycle: reports to the daily log, the account and sender of the
// settings.
class ServiceLikeHost : public outbox::TOutboxHost {
  public:
    TAppSetting setting;

    const outbox::TOutboxHostTraits& Traits() const override { return outbox::ServiceTraits(); }
    void AddResult(const std::string& msg, bool AddLine) override {
        TSMSUtil::Logger(msg);
        if (AddLine) TSMSUtil::Logger("----------------------------------");
    }
    TAppSetting GetAppSetting() override { return setting; }
    std::string GetPanelUser() override { return setting.SMS_PanelUser; }
    std::string GetPanelPass() override { return setting.SMS_PanelPass; }
    std::string GetActiveNumber() override { return TSMSUtil::GetActiveNumber(setting); }
    bool GetIsFlash() override { return false; }
    void ProcessMessages() override {}
};

// A program folder with an installed embedded database of `rows` pending rows, one
// recipient each, and the settings that reach it.
class Outbox {
  public:
    explicit Outbox(int rows) {
        TSMSUtil::ApplicationExeName = dir_.Path();
        TSMSUtil::CallerProg = "SVC";
        database_ = std::make_unique<test::TestDatabase>(test::Backend::SQLite, dir_.Path());
        database_->Create();
        database_->ApplyTo(host.setting);
        host.setting.SMS_PanelUser = "kavar";
        host.setting.SMS_PanelPass = "secret";
        host.setting.SMS_NormalNumber = "30001234";
        db::Connection& c = database_->View();
        c.Execute("BEGIN");
        for (int i = 1; i <= rows; ++i)
            c.Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (" +
                      std::to_string(i) + ", '0912" + std::to_string(1000000 + i) +
                      "', 'Your order " + std::to_string(48000 + i) +
                      " has been shipped and will arrive tomorrow.')");
        c.Execute("COMMIT");
    }
    db::Connection& Db() { return database_->View(); }
    int Count(const std::string& table) { return test::Count(Db(), table); }
    // Bytes of the daily logs written so far.
    std::uintmax_t LogBytes() const {
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(dir_.Path() + "/Log", ec))
            bytes += f.file_size(ec);
        return bytes;
    }
    std::string Folder() const { return dir_.Path(); }

    ServiceLikeHost host;

  private:
    test::TempDir dir_;
    std::unique_ptr<test::TestDatabase> database_;
};

// One timed cycle of a dispatcher over the outbox.
struct Cycle {
    double seconds = 0;
    double cpuSeconds = 0;
};

inline Cycle RunCycle(outbox::TOutboxDispatcher& dispatcher) {
    Cycle c;
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    dispatcher.SetTimerIsActived(true);
    dispatcher.RunCycleIfActive();
    c.seconds = Seconds(Clock::now() - start);
    c.cpuSeconds = CpuSeconds() - cpu;
    return c;
}

}  // namespace kavar::bench
