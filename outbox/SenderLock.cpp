/*
 * Keeps one exclusive, non-blocking flock on the file beside the database while this object holds
 * it. Acquire opens and locks the file and writes the owner text into it, and Release closes the
 * descriptor, which drops the lock. A refused caller reads the holder's text from that same file
 * to name it.
 */
#include "outbox/SenderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavar::outbox {

bool TSenderLock::Acquire(const std::string& databasePath, const std::string& ownerText,
                          std::string& why) {
    const std::string path = databasePath + "-sender";
    // When the same path is already held, the file is not reopened and the owner text is not
    // rewritten.
    if (fd_ >= 0 && path == path_) return true;
    // A lock held on a different database is dropped before the new one is tried.
    Release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot open " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char holder[512] = {};
        // The file is read before it is closed. At most 511 bytes are read, so the zeroed buffer
        // keeps its terminator.
        const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        if (err != EWOULDBLOCK) {
            why = "cannot lock " + path + " (" + std::strerror(err) + ")";
        } else {
            why = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : "another program";
        }
        return false;
    }
    // Who holds it, for the message of the one refused.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, ownerText.data(), ownerText.size(), 0);
    fd_ = fd;
    path_ = path;
    return true;
}

void TSenderLock::Release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace kavar::outbox
