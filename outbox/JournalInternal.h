// Small helpers shared by the dispatcher's steps (SendJournal.cpp, JournalPass.cpp,
// SendRows.cpp, Pipeline.cpp, SendAhead.cpp, CallThread.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/db/db.h"
#include "shared/uSendSmsWSDetail.h"

namespace kavar::outbox::journal {

inline std::int64_t NowUtc() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline std::string Text(std::int64_t v) { return std::to_string(v); }

// The report of a provider call that raised, before the error's text.
inline constexpr char kProviderFailed[] = "خطا در ارتباط با سرويس دهنده - ";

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

// How long the provider took to answer a call begun at `began`, for the status; -1 when
// no answer came.
inline double AnswerMs(const sendsms::TSendDetail& d, std::chrono::steady_clock::time_point began) {
    if (d.Reach != sendsms::TReach::Answered && d.Reach != sendsms::TReach::Refused) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
        .count();
}

}  // namespace kavar::outbox::journal
