// bench_refusal: what a provider that will not take anything costs, with and without
// [Sending] StopOnAccountRefusal.
//
// ROWS rows pending, and the service's send timer ticking every second (TimerDelay 1: a
// cycle starts at the first whole second after the last one ended) for SECONDS seconds,
// the dispatcher in this process with the service's reporting (the daily log). Two
// conditions: the provider answers every send with 8 (no credit), and the provider is down
// (nothing listens at its address). Each is run without StopOnAccountRefusal, then with it
// (the default pause of 60 s, doubling). Printed for each: the cycles run, the attempts
// (requests that reached the provider, or the rows' tries) and the bytes of the log.
//
//   bench_refusal [--quick] [ROWS] [SECONDS]     defaults 10000 and 60; --quick: 500 and 2
// Last line: "ratio: X", attempts with StopOnAccountRefusal over attempts without it, the
// larger of the two conditions.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/quick.h"
#include "bench/support/SendingBench.h"

using namespace kavar;
using namespace kavar::bench;

namespace {

struct Span {
    int cycles = 0;
    long long attempts = 0;
    std::uintmax_t logBytes = 0;
};

// A port of 127.0.0.1 nothing listens on.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        Fail("bench_refusal: no free port");
    close(fd);
    return ntohs(a.sin_port);
}

Span Run(int rows, int seconds, bool stop, test::ProviderSimProcess* sim) {
    Outbox outbox(rows);
    outbox.host.setting.Sending.StopOnAccountRefusal = stop;
    outbox::TOutboxDispatcher dispatcher(outbox.host);
    // The simulator has no line for an operation it has not seen yet.
    const auto sends = [sim] { return std::max(0LL, sim->StatsValue("SendBatchSms")); };
    const long long before = sim ? sends() : 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    Span span;
    for (auto tick = start; tick < end;) {
        std::this_thread::sleep_until(tick);
        RunCycle(dispatcher);
        ++span.cycles;
        // The first tick after the cycle ended.
        const auto late = Clock::now() - start;
        tick = start + std::chrono::seconds(
                           std::chrono::duration_cast<std::chrono::seconds>(late).count() + 1);
    }
    dispatcher.CloseConnection();
    if (sim)
        span.attempts = sends() - before;
    else
        span.attempts = outbox.Db()
                            .Query("SELECT SUM(Send_Number_Try) FROM Outbox_High_Auto")
                            .Value(0, 0)
                            .AsInteger();
    span.logBytes = outbox.LogBytes();
    return span;
}

void Print(const char* condition, const char* what, const Span& without, const Span& with) {
    std::printf("%s, %s:\n", condition, what);
    std::printf("  without StopOnAccountRefusal: %9lld in %3d cycles, log %11ju bytes\n",
                without.attempts, without.cycles, without.logBytes);
    std::printf("  with StopOnAccountRefusal:    %9lld in %3d cycles, log %11ju bytes\n",
                with.attempts, with.cycles, with.logBytes);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = TakeQuick(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : quick ? 500 : 10000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : quick ? 2 : 60;
    if (rows <= 0 || seconds <= 0)
        return std::fprintf(stderr, "usage: bench_refusal [--quick] [ROWS] [SECONDS]\n"), 2;
    std::printf("%d rows pending, TimerDelay 1, %d s each\n", rows, seconds);

    test::ProviderSimProcess sim({"--record", "0"});
    TSendSmsWS::SetEndpoint(sim.Url(), sim.Namespace());
    sim.Refuse(8);
    const Span creditWithout = Run(rows, seconds, false, &sim);
    const Span creditWith = Run(rows, seconds, true, &sim);
    Print("no credit (8)", "requests", creditWithout, creditWith);

    TSendSmsWS::SetEndpoint("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/SendService.svc",
                            sim.Namespace());
    const Span downWithout = Run(rows, seconds, false, nullptr);
    const Span downWith = Run(rows, seconds, true, nullptr);
    Print("provider down", "attempts", downWithout, downWith);

    const double ratio =
        std::max(static_cast<double>(creditWith.attempts) / std::max(1LL, creditWithout.attempts),
                 static_cast<double>(downWith.attempts) / std::max(1LL, downWithout.attempts));
    std::printf("ratio: %.6f\n", ratio);
    return 0;
}
