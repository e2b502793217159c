/*
 * A background thread renews, through its own connection, the leases of every claim one owner
 * holds, and keeps the latest renewal failure's text, which NewFailure hands out once per change.
 * Start restarts the thread only when something differs.
 */
#include "outbox/LeaseKeeper.h"

#include <algorithm>
#include <chrono>

namespace kavar::outbox {

void TLeaseKeeper::Start(const db::ConnectionSettings& settings, const std::string& owner,
                         int leaseSeconds, const std::string& renewAll) {
    // The same owner, lease, statement and connection already running: calling Start every cycle
    // costs nothing.
    if (Running() && owner == owner_ && leaseSeconds == leaseSeconds_ && renewAll == renewAll_ &&
        settings.ServerName == settings_.ServerName && settings.Database == settings_.Database &&
        settings.User == settings_.User && settings.Password == settings_.Password &&
        settings.OdbcDriver == settings_.OdbcDriver)
        return;
    Stop();
    settings_ = settings;
    owner_ = owner;
    leaseSeconds_ = leaseSeconds;
    renewAll_ = renewAll;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
        failure_.clear();
        failureTold_ = true;
    }
    thread_ = std::thread([this] { Run(); });
}

void TLeaseKeeper::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::string TLeaseKeeper::NewFailure() {
    std::lock_guard lock(mutex_);
    if (failureTold_) return {};
    failureTold_ = true;
    return failure_;
}

void TLeaseKeeper::Run() {
    // A third of the lease, at least one second: a 30-second lease renews every 10 seconds, a
    // 2-second one every second.
    const auto every = std::chrono::milliseconds(std::max(1000, leaseSeconds_ * 1000 / 3));
    db::Connection connection;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, every, [this] { return stop_; })) {
        // Unlocked while the database is used, so Stop and NewFailure never wait on it.
        lock.unlock();
        std::string failure;
        try {
            if (!connection.Connected()) connection.Open(settings_);
            connection.Execute(renewAll_, {std::to_string(leaseSeconds_), owner_});
        } catch (const std::exception& e) {
            // Opened afresh at the next renewal: a server restart must not end the renewals.
            connection.Close();
            failure = e.what();
        }
        lock.lock();
        // A repeated failure is told once; success clears it silently.
        if (failure != failure_) {
            failure_ = failure;
            failureTold_ = failure.empty();
        }
    }
}

}  // namespace kavar::outbox
