// What the simulator does to the traffic of sends, for the benchmarks and the tests of many
// requests at once: a latency per answer with jitter, a throttling answer after N sends in
// one second, connections cut at random, and counts of what came in (requests open at once
// and their most, connections, sends per second of arrival).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>

namespace sim::traffic {

// Values read from the command line at start and from /control/state.
struct TSettings {
    long jitterMs = 0;               // each answer's delay varies by up to this, either way
    long throttle = 0;               // sends in one second answered normally; 0: no limit
    std::string throttleCode = "4";  // the refusal beyond them (4: daily limit, 9: updating)
    double dropRate = 0;             // share of sends whose connection is cut, no answer
};

// Applies the named values among jitter-ms, throttle, throttle-code, drop-rate; false with
// a message on a bad value.
bool Apply(TSettings& s, const std::function<bool(const char*, std::string&)>& get,
           std::string& error);

// What becomes of one request to the service.
struct TArrival {
    long delayMs = 0;
    bool throttled = false;
    // 0: answered; 1: cut before the send is taken; 2: cut after it is taken (the provider
    // has it, the client never hears). Cuts alternate between the two.
    int cut = 0;
};
TArrival Arrive(const TSettings& s, const httplib::Request& req, bool isSend, long delayMs);

// Counts a request as open for its scope.
class TOpen {
  public:
    TOpen();
    ~TOpen();
    TOpen(const TOpen&) = delete;
    TOpen& operator=(const TOpen&) = delete;
};

// Cuts the request's connection at once: shut down both ways, nothing more is written.
void Cut(const httplib::Request& req);

// The server library listens with a queue of 5 connections: a client that opens many at
// once would see the rest wait a second for their SYN to be sent again. Widens the queue
// of the socket listening on `port`.
void WidenBacklog(int port);

// "open N", "max-open N", "connections N" lines for /control/stats; the arrivals of sends
// per second ("<unix second> <sends>" lines) for /control/rate; and back to zero.
std::string StatsLines();
std::string RateLines();
void Reset();

}  // namespace sim::traffic
