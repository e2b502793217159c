// Small helpers shared by the dispatcher's journal steps (SendJournal.cpp, JournalPass.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/db/db.h"

namespace kavar::outbox::journal {

inline std::int64_t NowUtc() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline std::string Text(std::int64_t v) { return std::to_string(v); }

// The start of a row's report line.
inline std::string Row(const std::string& id) { return "ID : (" + id + " ) "; }

// A 64-bit number of a field; NULL or not a number reads as 0.
inline std::int64_t Int64(const db::Field& f) {
    const std::string text = f.AsString();
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace kavar::outbox::journal
