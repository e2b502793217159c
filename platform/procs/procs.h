// Process snapshots. Linux has no process-snapshot call, so this walks /proc and records,
// for every process, its id and the full path of the program it runs.
#pragma once

#include <string>
#include <vector>

namespace kavar::procs {

struct ProcessEntry {
    int ProcessId = 0;
    // The executable's full path from <proc>/<pid>/exe. When that link cannot be read
    // (a process of another user without the right to look, one that is exiting) it is the
    // first argument of <proc>/<pid>/cmdline instead, which is the name or path the process
    // was started under.
    std::string ExePath;
};

// All processes in ascending id order. Processes that end while the walk runs, and kernel
// threads (no executable, empty command line), are left out. procRoot serves tests with a
// folder laid out like /proc. Throws std::system_error when procRoot cannot be listed.
std::vector<ProcessEntry> Snapshot(const std::string& procRoot = "/proc");

// When a process started, in clock ticks since the machine booted (field 22 of
// <proc>/<pid>/stat): with the pid it names one process for the life of the machine, since
// a reused pid comes with a later start. False when no such process runs.
bool ProcessStartTime(int pid, unsigned long long& ticks, const std::string& procRoot = "/proc");
// The kernel's identity of this boot (a new one after every start of the machine).
std::string BootId(const std::string& procRoot = "/proc");
// The machine's host name.
std::string HostName();

}  // namespace kavar::procs
