// Who holds a claim on an outbox row: one running sender (a service or a panel), named so
// that another sender can tell whether it still runs. Written into Send_Journal.Owner as
// "host|boot|pid|start|role|folder".
#pragma once

#include <string>

namespace kavar::outbox {

struct TSenderIdentity {
    std::string Host;
    std::string Boot;  // the machine's boot identity: a pid means nothing across a restart
    int Pid = 0;
    unsigned long long Start = 0;  // the process's start, in clock ticks after the boot
    std::string Role;              // "SVC" or "APP"
    std::string Folder;            // the program folder

    std::string Text() const;
    // False for a text that is not an identity (written by something else).
    static bool Parse(const std::string& text, TSenderIdentity& identity);
};

// This process as a sender.
TSenderIdentity ThisSender(const std::string& role, const std::string& folder);

enum class TSenderLife {
    Alive,      // runs on this machine
    Dead,       // was on this machine and does not run any more (or the machine restarted)
    Elsewhere,  // another machine's, or not an identity: only its lease tells
};
TSenderLife LifeOf(const std::string& ownerText);

}  // namespace kavar::outbox
