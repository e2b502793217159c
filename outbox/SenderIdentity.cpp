/*
 * Builds, writes and reads back the text that names a running sender, and judges from that text
 * whether the sender still runs. ThisSender gathers the host, boot identity, pid and the process's
 * start time. Text joins these fields with '|', and Parse splits off the first five fields and
 * keeps the rest as the folder. LifeOf checks a parsed owner against this machine's host, its boot
 * identity and the pid's current start time.
 */
#include "outbox/SenderIdentity.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/procs/procs.h"

namespace kavar::outbox {

namespace {

// The machine's name in a sender's identity. KAVAR_SENDER_HOST stands in another name, as
// tests do for a sender of another machine.
std::string HostName() {
    const char* name = std::getenv("KAVAR_SENDER_HOST");
    // An empty variable counts as unset, so the real host name is used.
    return name != nullptr && *name != '\0' ? name : procs::HostName();
}

}  // namespace

std::string TSenderIdentity::Text() const {
    return Host + "|" + Boot + "|" + std::to_string(Pid) + "|" + std::to_string(Start) + "|" +
           Role + "|" + Folder;
}

bool TSenderIdentity::Parse(const std::string& text, TSenderIdentity& identity) {
    // The folder comes last and may hold the separator itself.
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Exactly five separators are consumed, and fewer means the text is not an identity. For
    // example, "h|b|42|900|SVC|/opt/a|b" gives the folder "/opt/a|b".
    for (int i = 0; i < 5; ++i) {
        const std::size_t bar = text.find('|', at);
        if (bar == std::string::npos) return false;
        parts.push_back(text.substr(at, bar - at));
        at = bar + 1;
    }
    TSenderIdentity id;
    id.Host = parts[0];
    id.Boot = parts[1];
    const std::string& pid = parts[2];
    const std::string& start = parts[3];
    // from_chars must consume the whole field, so "42x" or " 42" fails. An empty field passes that
    // check because ptr equals the end, which is why emptiness is tested separately. A pid of zero
    // or below is refused.
    if (std::from_chars(pid.data(), pid.data() + pid.size(), id.Pid).ptr !=
            pid.data() + pid.size() ||
        std::from_chars(start.data(), start.data() + start.size(), id.Start).ptr !=
            start.data() + start.size() ||
        pid.empty() || start.empty() || id.Pid <= 0)
        return false;
    id.Role = parts[4];
    id.Folder = text.substr(at);
    // The caller's identity is assigned only on success, so a failed parse leaves it as it was.
    identity = id;
    return true;
}

TSenderIdentity ThisSender(const std::string& role, const std::string& folder) {
    TSenderIdentity id;
    id.Host = HostName();
    id.Boot = procs::BootId();
    id.Pid = static_cast<int>(::getpid());
    procs::ProcessStartTime(id.Pid, id.Start);
    id.Role = role;
    id.Folder = folder;
    return id;
}

TSenderLife LifeOf(const std::string& ownerText) {
    TSenderIdentity owner;
    // A foreign host or unparsable text gives Elsewhere before the boot or pid is looked at, since
    // another machine's pid says nothing here.
    if (!TSenderIdentity::Parse(ownerText, owner) || owner.Host != HostName())
        return TSenderLife::Elsewhere;
    if (owner.Boot != procs::BootId()) return TSenderLife::Dead;
    unsigned long long start = 0;
    // Comparing start times, not only whether the pid exists, makes a reused pid with a different
    // start count as Dead.
    if (!procs::ProcessStartTime(owner.Pid, start) || start != owner.Start)
        return TSenderLife::Dead;
    return TSenderLife::Alive;
}

}  // namespace kavar::outbox
