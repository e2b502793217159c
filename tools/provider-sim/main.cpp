// ProviderSim: plays the SMS provider's SOAP 1.1 service on 127.0.0.1 so that the client,
// the dispatcher, the programs and the benchmarks can run against a real server.
//
// It answers the six operations of ISendService at /SendService.svc in the provider's shape
// (prefix "s", response element, result element first, further children by position),
// keeps its own account state, records every request, and can be told (flags at start,
// /control/... requests while running) to misbehave. docs/provider.md describes it all.
#include <httplib.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "Sim.h"

using namespace sim;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int threads = 16;
    bool exitWithParent = false;
    // Requests one connection may carry, and the seconds it may stay idle between them.
    long keepAlive = 1000;
    long keepAliveSec = 5;
};

void Usage() {
    std::cerr
        << "usage: ProviderSim [--port N] [--host ADDR] [--threads N] [--exit-with-parent]\n"
           "         [--keep-alive REQUESTS] [--keep-alive-sec N]\n"
           "  state: [--credit TEXT] [--inbox TEXT] [--senders TEXT] [--next-batch-id N]\n"
           "         [--delivery-status TEXT] [--delivery-timeline MS:CODE,...]\n"
           "         [--user U --password P] [--namespace URI]\n"
           "         [--delay-ms N] [--hold-ms N] [--record N] [--listed N]\n"
           "         [--jitter-ms N] [--throttle N] [--throttle-code N] [--drop-rate P]\n"
           "  fault: [--mode ok|refuse|garbage|http|http500|raw|malformed|html|notxml|doctype|\n"
           "          deep|huge|close] [--code N] [--id N] [--text T] [--op OPERATION]\n"
           "         [--times N] [--status N] [--size BYTES] [--depth N]\n"
           "Prints PORT <n> and URL <url> on stdout once listening; stops on SIGTERM/SIGINT.\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::map<std::string, std::string> named;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        }
        if (a == "--exit-with-parent") {
            opt.exitWithParent = true;
            continue;
        }
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::cerr << "ProviderSim: bad argument " << a << "\n";
            Usage();
            return 2;
        }
        named[a.substr(2)] = argv[++i];
    }
    auto take = [&named](const char* name, std::string& out) {
        auto it = named.find(name);
        if (it == named.end()) return false;
        out = it->second;
        named.erase(it);
        return true;
    };
    std::string v, error;
    std::int64_t n;
    if (take("port", v)) {
        if (!ParseInt(v, n) || n < 0 || n > 65535) return std::cerr << "bad --port\n", 2;
        opt.port = static_cast<int>(n);
    }
    if (take("threads", v)) {
        if (!ParseInt(v, n) || n < 1 || n > 1024) return std::cerr << "bad --threads\n", 2;
        opt.threads = static_cast<int>(n);
    }
    if (take("keep-alive", v)) {
        if (!ParseInt(v, n) || n < 1) return std::cerr << "bad --keep-alive\n", 2;
        opt.keepAlive = static_cast<long>(n);
    }
    if (take("keep-alive-sec", v)) {
        if (!ParseInt(v, n) || n < 1) return std::cerr << "bad --keep-alive-sec\n", 2;
        opt.keepAliveSec = static_cast<long>(n);
    }
    take("host", opt.host);
    if (!ApplyState(g_state, take, error)) return std::cerr << "ProviderSim: " << error << "\n", 2;
    g_initial = g_state;
    if (!ApplyFault(g_state.fault, take, error))
        return std::cerr << "ProviderSim: " << error << "\n", 2;
    if (!named.empty()) {
        std::cerr << "ProviderSim: unknown option --" << named.begin()->first << "\n";
        Usage();
        return 2;
    }

    if (opt.exitWithParent) prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Stop signals are taken by one thread with sigwait; every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server svr;
    int threads = opt.threads;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_payload_max_length(64u << 20);
    svr.set_read_timeout(30, 0);
    svr.set_write_timeout(30, 0);
    // The library writes an answer's head and body apart: without this, Nagle's algorithm
    // holds the body back on a kept connection until the client's delayed ACK (40 ms),
    // which no real provider's server adds to an answer.
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(static_cast<std::size_t>(opt.keepAlive));
    svr.set_keep_alive_timeout(opt.keepAliveSec);
    svr.Post("/SendService.svc", HandleService);
    InstallControl(svr);

    int port = opt.port;
    if (port == 0) {
        port = svr.bind_to_any_port(opt.host);
        if (port < 0) return std::cerr << "ProviderSim: cannot bind " << opt.host << "\n", 1;
    } else if (!svr.bind_to_port(opt.host, port)) {
        std::cerr << "ProviderSim: cannot bind " << opt.host << ":" << port << "\n";
        return 1;
    }

    traffic::WidenBacklog(port);

    // A stop signal may come before listening has begun, when stop() is still a no-op;
    // repeat it until the listen loop has really ended.
    std::atomic<bool> listenEnded{false};
    std::thread stopper([&svr, &listenEnded, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        while (!listenEnded) {
            svr.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::cout << "PORT " << port << "\nURL http://" << opt.host << ":" << port
              << "/SendService.svc\n"
              << std::flush;
    bool ok = svr.listen_after_bind();
    listenEnded = true;
    if (!ok) {
        // listen ended without a stop signal: wake the stopper so it can be joined
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    std::cerr << "ProviderSim: stopped after " << g_state.seq << " requests\n";
    return ok ? 0 : 1;
}
