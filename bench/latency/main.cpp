// bench_latency: how fast an outbox drains against a provider that takes its time to answer.
//
// The simulator answers every send after 100 ms (jitter +-10 ms). An outbox of ROWS rows
// is drained by one send cycle of the service's dispatcher (in this process, reports to the
// daily log, an embedded database with the send journal) three ways, side by side: with
// the defaults (one row at a time, a new connection per call), with Parallel=16 and
// ReuseConnections=1, and with Parallel=128 and ReuseConnections=1. Then the same three at
// 20 ms. Each run prints its rows per second and the sending process's CPU time per 1,000
// messages (this process's; the simulator runs in its own).
//
//   bench_latency [--quick] [ROWS]     default 2000; --quick: 40 rows
// Last lines: "ratio128: X" (Parallel=128 over one at a time, at 100 ms; target >= 100) and
// "ratio: X" (Parallel=16 over one at a time, at 100 ms; target >= 12).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/quick.h"
#include "bench/support/SendingBench.h"

using namespace kavar;
using namespace kavar::bench;

namespace {

struct Way {
    const char* name;
    int parallel;
    bool reuse;
};

struct Run {
    double rowsPerSecond = 0;
    double cpuMsPer1000 = 0;
};

Run Drain(int rows, int latencyMs, const Way& way, test::ProviderSimProcess& sim) {
    sim.Reset();
    sim.SetState(
        {{"delay-ms", std::to_string(latencyMs)}, {"jitter-ms", std::to_string(latencyMs / 10)}});
    Outbox outbox(rows);
    outbox.host.setting.Sending.Parallel = way.parallel;
    outbox.host.setting.Sending.ReuseConnections = way.reuse;
    outbox::TOutboxDispatcher dispatcher(outbox.host);
    const Cycle cycle = RunCycle(dispatcher);
    dispatcher.CloseConnection();
    const int sent = outbox.Count("Sent_Item");
    if (sent != rows)
        Fail("bench_latency: " + std::string(way.name) + ": " + std::to_string(sent) + " of " +
             std::to_string(rows) + " rows sent");
    if (sim.Duplicates() != 0) Fail("bench_latency: a recipient got two messages");
    Run run;
    run.rowsPerSecond = rows / cycle.seconds;
    run.cpuMsPer1000 = cycle.cpuSeconds * 1000.0 * 1000.0 / rows;
    std::printf(
        "  %-26s %5d rows in %7.2f s = %7.1f rows/s, CPU %6.1f ms per 1000 messages, "
        "at most %lld requests open\n",
        way.name, rows, cycle.seconds, run.rowsPerSecond, run.cpuMsPer1000,
        sim.StatsValue("max-open"));
    std::fflush(stdout);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = TakeQuick(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : quick ? 40 : 2000;
    if (rows <= 0) return std::fprintf(stderr, "usage: bench_latency [--quick] [ROWS]\n"), 2;
    const Way ways[] = {{"one at a time (defaults)", 1, false},
                        {"Parallel=16, kept", 16, true},
                        {"Parallel=128, kept", 128, true}};
    // Enough threads for every connection the 128-wide run keeps open, and the control
    // requests beside them.
    test::ProviderSimProcess sim({"--threads", "192", "--record", "0", "--listed", "1000"});
    TSendSmsWS::SetEndpoint(sim.Url(), sim.Namespace());

    double rates[2][3] = {};
    const int latencies[] = {100, 20};
    for (int l = 0; l < 2; ++l) {
        std::printf("provider answering in %d ms (+-%d ms):\n", latencies[l], latencies[l] / 10);
        for (int w = 0; w < 3; ++w)
            rates[l][w] = Drain(rows, latencies[l], ways[w], sim).rowsPerSecond;
    }
    std::printf("at 20 ms: %.1f, %.1f and %.1f rows/s\n", rates[1][0], rates[1][1], rates[1][2]);
    std::printf("ratio128: %.1f\n", rates[0][2] / rates[0][0]);
    std::printf("ratio: %.1f\n", rates[0][1] / rates[0][0]);
    return 0;
}
