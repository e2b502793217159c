// The status figures in the Prometheus text format, served at GET /metrics on 127.0.0.1
// only, from a thread of its own. It reads nothing but the snapshot it is given, taken
// under the status's lock, and never touches the database or a cycle. One connection at
// a time, each with a short read time-out: a monitoring system asks now and then.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kavar::service {

class TMetricsServer {
  public:
    using Source = std::function<std::string()>;
    TMetricsServer() = default;
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port). False with the reason when it cannot.
    bool Start(int port, Source source, std::string& error);
    void Stop();
    int Port() const { return port_; }

  private:
    void Serve();
    void Answer(int client);

    Source source_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kavar::service
