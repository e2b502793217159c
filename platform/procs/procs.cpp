/*
 * Lists processes from a /proc-style folder with the program each runs, and reads a process's
 * start time, the boot identity and the host name. Snapshot drives the walk: each entry whose name
 * is a positive number becomes a pid, the exe link is read first, and the first cmdline argument
 * is the fallback. Entries with neither are dropped. Nothing is shared between calls, since each
 * function reads its files afresh.
 */
#include "platform/procs/procs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <system_error>

namespace kavar::procs {
namespace {

// Accepts only names that are wholly a positive decimal number, so "123" passes but "123a", "0"
// and "self" are skipped.
bool ParsePid(const char* name, int& pid) {
    const char* end = name + std::char_traits<char>::length(name);
    if (name == end) return false;
    auto [ptr, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && ptr == end && pid > 0;
}

bool ReadLink(const std::string& path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        // readlink adds no '\0' and truncates silently, so a result that fills the buffer may be
        // cut; the buffer then doubles (256, 512, ...) and the read repeats.
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // The kernel marks a program whose file was removed or replaced after the start (an
    // upgrade in place); the process still runs that program, so it keeps the name.
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.size() > deleted.size() && buffer.ends_with(deleted))
        buffer.resize(buffer.size() - deleted.size());
    target = std::move(buffer);
    return !target.empty();
}

bool ReadFirstArgument(const std::string& path, std::string& argument) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string first;
    // Arguments are '\0'-separated, so reading up to the first '\0' yields argv[0]; a kernel
    // thread's empty file gives false.
    std::getline(in, first, '\0');
    argument = std::move(first);
    return !argument.empty();
}

}  // namespace

std::vector<ProcessEntry> Snapshot(const std::string& procRoot) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot list " + procRoot);

    std::vector<ProcessEntry> entries;
    // Reset before each readdir so that a null return with errno still 0 means the end of the
    // listing, not an error; the helpers may set errno between calls.
    errno = 0;
    while (const dirent* item = ::readdir(dir.get())) {
        int pid = 0;
        if (!ParsePid(item->d_name, pid)) continue;
        const std::string base = procRoot + "/" + item->d_name;
        ProcessEntry entry;
        entry.ProcessId = pid;
        if (ReadLink(base + "/exe", entry.ExePath) ||
            ReadFirstArgument(base + "/cmdline", entry.ExePath))
            entries.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0)
        throw std::system_error(errno, std::generic_category(), "cannot list " + procRoot);

    // readdir order is unspecified, so sorting gives the ascending ids promised.
    std::sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
        return a.ProcessId < b.ProcessId;
    });
    return entries;
}

bool ProcessStartTime(int pid, unsigned long long& ticks, const std::string& procRoot) {
    std::ifstream in(procRoot + "/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::size_t at = close + 1;
    // Field 3 (the state) follows; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // Each pass finds the space that ends one field; after 19 passes (fields 3 to 21) at is
        // the space before field 22.
        at = text.find(' ', at + 1);
        if (at == std::string::npos) return false;
    }
    const char* begin = text.data() + at + 1;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, ticks);
    return ec == std::errc() && ptr != begin;
}

std::string BootId(const std::string& procRoot) {
    std::ifstream in(procRoot + "/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::string HostName() {
    char name[256] = {};
    // Passing size-1 keeps the last zeroed byte, so a truncated name still ends in '\0'.
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

}  // namespace kavar::procs
