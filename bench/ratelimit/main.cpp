// bench_ratelimit: whether [Sending] MaxPerSecond holds when nothing else slows the sending.
//
// One send cycle of the service's dispatcher (in this process, as bench_latency) over ROWS
// rows with Parallel=16 and MaxPerSecond=50, against a simulator that answers at once, so
// that only the limit sets the pace. The achieved rate is the rows over the cycle's time;
// the simulator also counts the sends that arrive in each second, from which the fewest
// and the most in any 10 whole seconds of the run are printed (ideally 500).
//
//   bench_ratelimit [--quick] [ROWS]     default 1000 (20 s); --quick: 100 (2 s)
// Last line: "ratio: X", the achieved rate over 50 (target 0.95 to 1.05).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/quick.h"
#include "bench/support/SendingBench.h"

using namespace kavar;
using namespace kavar::bench;

int main(int argc, char** argv) {
    const bool quick = TakeQuick(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : quick ? 100 : 1000;
    if (rows <= 1) return std::fprintf(stderr, "usage: bench_ratelimit [--quick] [ROWS]\n"), 2;
    constexpr int kRate = 50;

    test::ProviderSimProcess sim({"--threads", "48", "--record", "0"});
    TSendSmsWS::SetEndpoint(sim.Url(), sim.Namespace());
    Outbox outbox(rows);
    outbox.host.setting.Sending.Parallel = 16;
    outbox.host.setting.Sending.MaxPerSecond = kRate;
    outbox::TOutboxDispatcher dispatcher(outbox.host);
    const Cycle cycle = RunCycle(dispatcher);
    dispatcher.CloseConnection();
    const int sent = outbox.Count("Sent_Item");
    if (sent != rows)
        Fail("bench_ratelimit: " + std::to_string(sent) + " of " + std::to_string(rows) +
             " rows sent");

    const double rate = rows / cycle.seconds;
    std::printf(
        "Parallel=16, MaxPerSecond=%d, provider answering at once: %d rows in %.2f s = "
        "%.2f rows/s\n",
        kRate, rows, cycle.seconds, rate);
    // Whole seconds only: the first and the last second of the run are partly outside it.
    std::vector<std::uint64_t> perSecond;
    for (const auto& [second, n] : sim.SendsPerSecond()) perSecond.push_back(n);
    if (perSecond.size() >= 12) {
        std::uint64_t fewest = UINT64_MAX, most = 0;
        for (std::size_t i = 1; i + 10 < perSecond.size(); ++i) {
            std::uint64_t n = 0;
            for (std::size_t k = i; k < i + 10; ++k) n += perSecond[k];
            fewest = std::min(fewest, n);
            most = std::max(most, n);
        }
        std::printf("sends in any 10 whole seconds: %llu to %llu (%d expected)\n",
                    static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most),
                    10 * kRate);
    } else {
        std::printf("sends in any 10 whole seconds: the run is too short to tell\n");
    }
    std::printf("ratio: %.3f\n", rate / kRate);
    return 0;
}
