/*
 * Serves a text snapshot over HTTP on the loopback interface from one background thread. Start
 * opens the listening socket and a wake pipe, then spawns Serve, which polls both and answers one
 * accepted client at a time through Answer before closing it. Stop writes a byte to the pipe,
 * which ends Serve's poll and any read in Answer, joins the thread and closes every descriptor.
 * Start calls Stop first, so the object can be started again.
 */
#include "service/MetricsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kavar::service {

namespace {

// Reading stops once this many bytes are buffered without a blank line, and the request is then
// parsed as it stands.
constexpr std::size_t kMaxRequest = 8192;
constexpr int kReadTimeoutMs = 2000;

void SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL keeps a client that hung up early from raising SIGPIPE; an error or a
        // zero-byte send drops the rest of the reply.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string Reply(const char* status, const std::string& type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

TMetricsServer::~TMetricsServer() { Stop(); }

bool TMetricsServer::Start(int port, Source source, std::string& error) {
    Stop();
    source_ = std::move(source);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure, Stop closes whichever descriptor did open, because it skips those still at -1.
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        Stop();
        return false;
    }
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0) {
        error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    // With port 0 the kernel picks a free port, and getsockname reads it back so Port() reports
    // the real one.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void TMetricsServer::Stop() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
    }
    // Resetting to -1 makes a second Stop, such as the destructor's, do nothing.
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    port_ = 0;
}

void TMetricsServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Wake is checked before the listener, so a pending connection is not answered once Stop
        // has begun.
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        Answer(client);
        ::close(client);
    }
}

void TMetricsServer::Answer(int client) {
    // The request line and headers, up to the blank line; a body is never expected.
    std::string request;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A time-out, a poll error or a wake returns without a reply; Serve then closes the
        // client.
        if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents != 0) return;
        char buf[1024];
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t eol = request.find("\r\n");
    const std::string line = request.substr(0, eol);
    if (line.rfind("GET ", 0) != 0 && line.rfind("HEAD ", 0) != 0) {
        SendAll(client, Reply("405 Method Not Allowed", "text/plain", "GET /metrics only\n"));
        return;
    }
    // For "GET /metrics?x=1 HTTP/1.1", from is 4 and target is "/metrics?x=1", which is accepted;
    // with no second space the target runs to the end of the line.
    const std::size_t from = line.find(' ') + 1;
    const std::string target = line.substr(from, line.find(' ', from) - from);
    if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
        SendAll(client, Reply("404 Not Found", "text/plain", "GET /metrics only\n"));
        return;
    }
    std::string reply =
        Reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", source_ ? source_() : "");
    // HEAD keeps the headers, including the full body's Content-Length, and drops only the body.
    if (line.rfind("HEAD ", 0) == 0) reply.erase(reply.find("\r\n\r\n") + 4);
    SendAll(client, reply);
}

}  // namespace kavar::service
