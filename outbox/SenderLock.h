// The embedded database has one sender at a time. A sender holds an exclusive lock on the
// file <database file>-sender beside the database while it sends (the kernel drops the
// lock when the process ends, however it ends); another sender, in any process or program
// folder, is refused instead of sharing the outbox. Readers take no lock.
#pragma once

#include <string>

namespace kavar::outbox {

class TSenderLock {
  public:
    TSenderLock() = default;
    ~TSenderLock() { Release(); }
    TSenderLock(const TSenderLock&) = delete;
    TSenderLock& operator=(const TSenderLock&) = delete;

    // Takes the lock of the database file unless this object holds it already (for that
    // file). False when another sender holds it: `why` then names it (the owner it wrote
    // into the file), or the error that kept the file from being opened.
    bool Acquire(const std::string& databasePath, const std::string& ownerText, std::string& why);
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace kavar::outbox
