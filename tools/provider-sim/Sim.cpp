/*
 * Holds the account state shared by the simulator's parts (the start state, the live state and the
 * mutex over both) and the text helpers they use. The helpers escape XML text, split comma lists,
 * parse whole strings as integers or finite numbers, print numbers, count UTF-8 code points, test
 * for ASCII and format UTC times.
 */
#include "Sim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

State g_initial;
State g_state;
std::mutex g_mutex;

// Only the four characters below are replaced; an apostrophe passes through as is.
std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b" and "a," gives "a", "". Only a wholly empty
// string gives no items.
std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = s.find(',', start);
        // On the last piece comma is npos, so the length runs to the end of the string.
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Trailing text ("5x", "5 ") or an out-of-range value fails, leaving v untouched; strtoll still
// skips leading whitespace.
bool ParseInt(const std::string& s, std::int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long r = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = r;
    return true;
}

bool ParseNumber(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    double r = std::strtod(s.c_str(), &end);
    // errno is not checked here; an overflow such as "1e999" comes back infinite and is refused by
    // isfinite instead.
    if (*end != '\0' || !std::isfinite(r)) return false;
    v = r;
    return true;
}

std::string NumberText(double v) {
    char buf[64];
    // Fifteen significant digits, trailing zeros dropped: 0.1 prints "0.1" and 1e20 prints
    // "1e+20".
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::size_t CodePoints(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

std::string IsoUtc(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace sim
