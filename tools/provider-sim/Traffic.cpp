/*
 * Shapes and counts the service's traffic under a mutex of its own, apart from g_mutex. Arrive
 * runs once per request: it records the client connection, draws a jittered delay and, for sends
 * only, counts the arrival in its wall-clock second and decides whether to throttle or cut it.
 * TOpen tracks how many requests are open at once. Cut and WidenBacklog find their socket by
 * scanning the process's descriptors. StatsLines and RateLines report the counters, and Reset
 * clears them.
 */
#include "Traffic.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace sim::traffic {

namespace {

// Once more seconds than this are held, the oldest are erased first, since the map is ordered by
// second.
constexpr std::size_t kSecondsKept = 100000;

std::mutex mutex;
long open = 0;
long maxOpen = 0;
// A kept connection carrying many requests adds one pair, so "connections" counts distinct client
// ports.
std::set<std::pair<std::string, int>> peers;  // connections seen, by their client address
std::map<std::int64_t, std::uint64_t> sendsPerSecond;
std::uint64_t cuts = 0;
// Seeded afresh on each start, so jitter and drops differ from run to run.
std::mt19937_64 random{std::random_device{}()};

bool ParseLong(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Any other address family gives -1, which never equals a real port.
int PortOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

}  // namespace

// Each value is stored as soon as it parses, so a bad later value still leaves the earlier ones
// changed in s.
bool Apply(TSettings& s, const std::function<bool(const char*, std::string&)>& get,
           std::string& error) {
    std::string v;
    long n = 0;
    if (get("jitter-ms", v)) {
        if (!ParseLong(v, n) || n < 0) return error = "bad jitter-ms " + v, false;
        s.jitterMs = n;
    }
    if (get("throttle", v)) {
        if (!ParseLong(v, n) || n < 0) return error = "bad throttle " + v, false;
        s.throttle = n;
    }
    if (get("throttle-code", v)) {
        if (!ParseLong(v, n)) return error = "bad throttle-code " + v, false;
        // It must parse as an integer, but the text is kept as given ("09" stays "09").
        s.throttleCode = v;
    }
    if (get("drop-rate", v)) {
        char* end = nullptr;
        const double d = std::strtod(v.c_str(), &end);
        // The negated range test also refuses NaN.
        if (v.empty() || *end != '\0' || !(d >= 0 && d <= 1))
            return error = "bad drop-rate " + v, false;
        s.dropRate = d;
    }
    return true;
}

TArrival Arrive(const TSettings& s, const httplib::Request& req, bool isSend, long delayMs) {
    TArrival a;
    std::lock_guard lock(mutex);
    peers.emplace(req.remote_addr, req.remote_port);
    a.delayMs = delayMs;
    // For example, delay 100 with jitter 30 draws from 70..130, and delay 10 with jitter 30 clamps
    // the low draws to 0.
    if (s.jitterMs > 0)
        a.delayMs = std::max<long>(
            0, delayMs + std::uniform_int_distribution<long>(-s.jitterMs, s.jitterMs)(random));
    if (!isSend) return a;
    const std::int64_t second = std::time(nullptr);
    const std::uint64_t n = ++sendsPerSecond[second];
    while (sendsPerSecond.size() > kSecondsKept) sendsPerSecond.erase(sendsPerSecond.begin());
    // With throttle 5, sends 1 to 5 of a second pass and the sixth onward are throttled; throttled
    // sends still count.
    a.throttled = s.throttle > 0 && n > static_cast<std::uint64_t>(s.throttle);
    if (s.dropRate > 0 && std::uniform_real_distribution<double>(0, 1)(random) < s.dropRate)
        a.cut = ++cuts % 2 == 1 ? 1 : 2;
    return a;
}

TOpen::TOpen() {
    std::lock_guard lock(mutex);
    maxOpen = std::max(maxOpen, ++open);
}

TOpen::~TOpen() {
    std::lock_guard lock(mutex);
    --open;
}

namespace {

// When getrlimit fails, the zeroed limit means no scan happens; an unlimited limit is capped at
// 65536.
int LastFd() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
}

}  // namespace

void WidenBacklog(int port) {
    for (int fd = 0, last = LastFd(); fd < last; ++fd) {
        int listening = 0;
        socklen_t n = sizeof listening;
        sockaddr_storage local{};
        socklen_t n1 = sizeof local;
        // Only sockets already in the listening state are touched; calling listen again raises
        // their queue to SOMAXCONN.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n1) == 0 && PortOf(local) == port)
            listen(fd, SOMAXCONN);
    }
}

// Only ports are compared, not addresses, and the first match is shut down. A listening socket has
// no peer, so getpeername fails and it is skipped.
void Cut(const httplib::Request& req) {
    // The server library does not hand out the socket: it is the one whose two ends are
    // the request's addresses.
    for (int fd = 0, last = LastFd(); fd < last; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t n1 = sizeof local, n2 = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n1) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n2) != 0) continue;
        if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

std::string StatsLines() {
    std::lock_guard lock(mutex);
    return "open " + std::to_string(open) + "\nmax-open " + std::to_string(maxOpen) +
           "\nconnections " + std::to_string(peers.size()) + "\ncuts " + std::to_string(cuts) +
           "\n";
}

std::string RateLines() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [second, n] : sendsPerSecond)
        out += std::to_string(second) + " " + std::to_string(n) + "\n";
    return out;
}

void Reset() {
    std::lock_guard lock(mutex);
    // maxOpen restarts from the requests still open rather than from zero, since their TOpen
    // destructors will still decrement open.
    maxOpen = open;
    peers.clear();
    sendsPerSecond.clear();
    cuts = 0;
}

}  // namespace sim::traffic
