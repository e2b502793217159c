// Keeps a running sender's claims in the send journal its own: on a server database, where
// several senders may drain one outbox, a claim is another sender's to take over once its
// lease has run out. A thread with a connection of its own renews the lease of every claim
// of this sender a few times per lease, so the lease can be short (a dead sender's rows wait
// little) while a sender that is alive keeps its claims however long a provider call takes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/db/db.h"

namespace kavar::outbox {

class TLeaseKeeper {
  public:
    TLeaseKeeper() = default;
    ~TLeaseKeeper() { Stop(); }
    TLeaseKeeper(const TLeaseKeeper&) = delete;
    TLeaseKeeper& operator=(const TLeaseKeeper&) = delete;

    // Renews `renewAll` (bound: lease seconds, owner) every third of the lease, from now
    // until Stop. Starting again with the same values keeps the running keeper.
    void Start(const db::ConnectionSettings& settings, const std::string& owner, int leaseSeconds,
               const std::string& renewAll);
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // The last renewal's failure, once: empty when the renewals work, or when this failure
    // was told already.
    std::string NewFailure();

  private:
    void Run();

    db::ConnectionSettings settings_;
    std::string owner_;
    int leaseSeconds_ = 0;
    std::string renewAll_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::string failure_;
    bool failureTold_ = true;
    std::thread thread_;
};

}  // namespace kavar::outbox
