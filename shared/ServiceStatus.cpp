/*
 * Defines the status file shared by the service and its readers. FormatStatus writes escaped
 * key=value lines, WriteStatusFile replaces the file through a temporary file and a rename, and
 * ReadStatusFile with ParseStatus reads it back into TServiceStatus. ReadStatus adds whether the
 * recorded process still runs this program and whether its heartbeat is late. DescribeStatus and
 * MetricsText turn a reading or a status into text for an operator or a Prometheus-style scrape,
 * and TLatencyWindow keeps the recent answer times the percentiles come from.
 */
#include "shared/ServiceStatus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/profile/profile.h"

namespace kavar::status {

namespace {

// Keeps each value on one line. The backslash is escaped too, so text that already holds a
// backslash followed by n comes back unchanged instead of as a newline.
std::string Escape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string Unescape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char n = value[++i];
        // Any other escaped character stands for itself, which is how a doubled backslash becomes
        // one.
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}

// One decimal place, used for the latency figures in the file, the description and the metrics.
std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string Format(std::int64_t utc, const char* format) {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    // Local time, so the day that keys the daily counters follows the machine's time zone.
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Accepts decimal text only. Empty text, trailing characters or a value out of range (ERANGE) fail
// and leave v unchanged.
bool ParseInt64(const std::string& s, std::int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long r = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = r;
    return true;
}

// Whether the process still runs this program: a pid alone may have been given to another.
bool VelmoRuns(std::int64_t pid) {
    // kill with signal 0 only probes: success, or EPERM for another user's process, means the pid
    // exists.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
    auto isVelmo = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return path.substr(slash == std::string::npos ? 0 : slash + 1) == "Velmo";
    };
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    // The command line is NUL-separated, so the first field is argv[0]. Only its last path part is
    // compared, so any full path ending in /Velmo matches.
    std::getline(in, argv0, '\0');
    if (isVelmo(argv0)) return true;
    // The program file, where this user may read it (a renamed argv[0], or a process caught
    // in the middle of starting).
    char exe[4096];
    // readlink does not terminate the text, so only the n bytes it returns are used. A link this
    // user cannot read gives -1, and the answer is false.
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 && isVelmo(std::string(exe, static_cast<std::size_t>(n)));
}

}  // namespace

std::string StatusFileName(const std::string& folder) { return folder + "/Velmo.status"; }

// Both turn UTC seconds into local text; LocalDay is the value RollDay compares.
std::string LocalDay(std::int64_t utc) { return Format(utc, "%Y-%m-%d"); }
std::string LocalTime(std::int64_t utc) { return Format(utc, "%Y-%m-%d %H:%M:%S"); }

std::string FormatStatus(const TServiceStatus& s) {
    std::string idle;
    // All idle reasons go into one value joined by newlines. Escape then encodes the newlines, and
    // ParseStatus splits them apart again.
    for (const std::string& reason : s.Idle) idle += (idle.empty() ? "" : "\n") + reason;
    std::ostringstream out;
    // format=1 comes first. ParseStatus does not look it up, like any other key it has no use for.
    out << "format=1\n"
        << "state=" << Escape(s.State) << "\n"
        << "pid=" << s.Pid << "\n"
        << "updated=" << s.Updated << "\n"
        << "started=" << s.Started << "\n"
        << "cycle_started=" << s.CycleStarted << "\n"
        << "cycle_ended=" << s.CycleEnded << "\n"
        << "cycles=" << s.Cycles << "\n"
        << "day=" << Escape(s.Day) << "\n"
        << "sent_today=" << s.SentToday << "\n"
        << "refused_today=" << s.RefusedToday << "\n"
        << "invalid_today=" << s.InvalidToday << "\n"
        << "pending=" << s.Pending << "\n"
        << "in_doubt=" << s.InDoubt << "\n"
        << "stranded=" << s.Stranded << "\n"
        << "provider_calls=" << s.ProviderCalls << "\n"
        << "provider_median_ms=" << Number(s.ProviderMedianMs) << "\n"
        << "provider_p95_ms=" << Number(s.ProviderP95Ms) << "\n"
        << "delivery_poll=" << (s.DeliveryPoll ? 1 : 0) << "\n"
        << "delivery_asked_today=" << s.DeliveryAskedToday << "\n"
        << "delivery_final_today=" << s.DeliveryFinalToday << "\n"
        << "last_error=" << Escape(s.LastError) << "\n"
        << "last_error_at=" << s.LastErrorAt << "\n"
        << "idle=" << Escape(idle) << "\n";
    return out.str();
}

// The key is the text before the first '=', so values may hold '=' themselves. A key given twice
// keeps its last value, and lines without '=' are skipped.
bool ParseStatus(const std::string& text, TServiceStatus& status, std::string& error) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
    }
    // A status without a state is rejected, and so is an empty or foreign file.
    if (!values.count("state") || values["state"].empty()) {
        error = "it holds no state";
        return false;
    }
    // Absent keys keep the struct's defaults, so a file with fewer keys still parses.
    TServiceStatus s;
    s.State = values["state"];
    s.Day = values["day"];
    s.LastError = values["last_error"];
    std::istringstream idle(values["idle"]);
    for (std::string reason; std::getline(idle, reason);)
        if (!reason.empty()) s.Idle.push_back(reason);
    const std::pair<const char*, std::int64_t*> integers[] = {
        {"pid", &s.Pid},
        {"updated", &s.Updated},
        {"started", &s.Started},
        {"cycle_started", &s.CycleStarted},
        {"cycle_ended", &s.CycleEnded},
        {"cycles", &s.Cycles},
        {"sent_today", &s.SentToday},
        {"refused_today", &s.RefusedToday},
        {"invalid_today", &s.InvalidToday},
        {"pending", &s.Pending},
        {"in_doubt", &s.InDoubt},
        {"stranded", &s.Stranded},
        {"provider_calls", &s.ProviderCalls},
        {"delivery_asked_today", &s.DeliveryAskedToday},
        {"delivery_final_today", &s.DeliveryFinalToday},
        {"last_error_at", &s.LastErrorAt},
    };
    for (const auto& [key, field] : integers) {
        auto it = values.find(key);
        // A key present with a bad number fails the whole parse. The caller's status stays
        // untouched, because it is assigned only at the end.
        if (it != values.end() && !ParseInt64(it->second, *field)) {
            error = std::string("its ") + key + " is not a number: " + it->second;
            return false;
        }
    }
    for (const auto& [key, field] : {std::pair{"provider_median_ms", &s.ProviderMedianMs},
                                     std::pair{"provider_p95_ms", &s.ProviderP95Ms}}) {
        auto it = values.find(key);
        if (it == values.end()) continue;
        char* end = nullptr;
        *field = std::strtod(it->second.c_str(), &end);
        // Empty text, trailing characters, infinity and NaN all count as not a number.
        if (it->second.empty() || *end != '\0' || !std::isfinite(*field)) {
            error = std::string("its ") + key + " is not a number: " + it->second;
            return false;
        }
    }
    // Only the exact value 1 turns delivery polling on.
    s.DeliveryPoll = values["delivery_poll"] == "1";
    status = s;
    return true;
}

void WriteStatusFile(const std::string& path, const std::string& text) {
    // No flush to the disk: the file only describes a running process, and a reader takes
    // an empty or old file after a power cut for what it is. Readers never see half a file.
    const std::string temp = path + ".tmp";
    // The temporary file sits beside the target, so the rename replaces the target within one
    // directory and readers see either the old file or the new one.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto fail = [&](const char* what) {
        // errno is saved first, because building the message could change it.
        const int e = errno;
        throw std::runtime_error("The status file \"" + path + "\" cannot be " + what + ": " +
                                 std::strerror(e));
    };
    if (fd < 0) fail("written");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, and a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close and unlink may change errno, so it is restored for the message.
            const int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = e;
            fail("written");
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);  // the panel reads it as another user; the umask must not hide it
    if (::close(fd) != 0) fail("written");
    // After a failed rename the target keeps its old content, and the temporary file is removed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        fail("replaced");
    }
}

bool ReadStatusFile(const std::string& path, TServiceStatus& status, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "\"" + path + "\" cannot be read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    // ParseStatus decides whether the text is a status at all; an empty file fails for lacking a
    // state.
    if (!ParseStatus(text.str(), status, why)) {
        error = "\"" + path + "\" is not a status: " + why;
        return false;
    }
    return true;
}

TStatusReading ReadStatus(const std::string& folder, std::int64_t nowUtc) {
    TStatusReading r;
    const std::string path = StatusFileName(folder);
    // A missing file gets its own message, separate from one that exists but cannot be read or
    // parsed.
    if (::access(path.c_str(), F_OK) != 0) {
        r.Error = "There is no status file (\"" + path +
                  "\"): the service has not run in this folder since it keeps one.";
        return r;
    }
    r.Found = ReadStatusFile(path, r.Status, r.Error);
    if (!r.Found) return r;
    // A stopped state is never alive, whatever the pid. Otherwise the pid must still run a program
    // named Velmo.
    r.Alive = r.Status.State != "stopped" && VelmoRuns(r.Status.Pid);
    // A paused service's heartbeat waits with its service thread.
    r.Stale = r.Alive && r.Status.State != "paused" && nowUtc - r.Status.Updated > kStaleAfterSec;
    return r;
}

std::string DescribeStatus(const TStatusReading& r, std::int64_t nowUtc) {
    if (!r.Found) return r.Error + "\n";
    const TServiceStatus& s = r.Status;
    std::ostringstream out;
    // A time of 0 or less prints "-". A negative count, a figure that was not counted, prints
    // "unknown".
    auto when = [](std::int64_t t) { return t > 0 ? LocalTime(t) : std::string("-"); };
    auto count = [](std::int64_t n) { return n < 0 ? std::string("unknown") : std::to_string(n); };
    std::string state = s.State;
    // A status left by an ended process, other than a clean stop, reads as not running. Staleness
    // is shown only for a live process, since Stale requires Alive.
    if (!r.Alive && s.State != "stopped")
        state =
            "not running (the status was written by a process that has ended; the service "
            "stopped without a word, or was killed)";
    else if (r.Stale)
        state += " (but not updated for " + std::to_string(nowUtc - s.Updated) +
                 " s: the service may hang)";
    // The last cycle's end is shown only when a start was recorded and the end is not earlier than
    // it; otherwise the cycle reads as running.
    out << "state: " << state << "\n"
        << "updated: " << when(s.Updated) << "\n"
        << "pid: " << s.Pid << "\n"
        << "started: " << when(s.Started) << "\n"
        << "last cycle: " << when(s.CycleStarted) << " - "
        << (s.CycleEnded >= s.CycleStarted && s.CycleStarted > 0 ? when(s.CycleEnded)
                                                                 : std::string("running"))
        << " (" << s.Cycles << " cycles)\n"
        << "today (" << (s.Day.empty() ? "-" : s.Day) << "): sent " << s.SentToday << ", refused "
        << s.RefusedToday << ", invalid " << s.InvalidToday << "\n"
        << "pending: " << count(s.Pending) << "\n"
        << "in doubt: " << count(s.InDoubt) << "\n"
        << "stranded: " << count(s.Stranded) << "\n"
        << "provider answer time: ";
    // Percentiles are shown only once a call was measured, since an empty window gives 0.
    if (s.ProviderCalls > 0)
        out << "median " << Number(s.ProviderMedianMs) << " ms, 95th percentile "
            << Number(s.ProviderP95Ms) << " ms (last " << s.ProviderCalls << " calls)\n";
    else
        out << "no calls yet\n";
    out << "delivery reports: ";
    if (s.DeliveryPoll)
        out << "asked " << s.DeliveryAskedToday << " today, " << s.DeliveryFinalToday << " final\n";
    else
        out << "off\n";
    out << "last error: "
        << (s.LastError.empty() ? std::string("none") : when(s.LastErrorAt) + " " + s.LastError)
        << "\n";
    for (const std::string& reason : s.Idle) out << "idle: " << reason << "\n";
    return out.str();
}

// Writes the Prometheus text exposition format, with a HELP and a TYPE line before each sample.
std::string MetricsText(const TServiceStatus& s) {
    std::ostringstream out;
    auto metric = [&](const char* name, const char* type, const char* help, const std::string& v) {
        out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n"
            << name << " " << v << "\n";
    };
    auto n = [](std::int64_t v) { return std::to_string(v); };
    // Only the state "running" counts as up, so starting, paused and stopped all give 0.
    metric("kavar_up", "gauge", "1 while the service is running, else 0.",
           s.State == "running" ? "1" : "0");
    metric("kavar_start_time_seconds", "gauge", "When the service started (Unix time).",
           n(s.Started));
    metric("kavar_last_cycle_start_seconds", "gauge", "When the last send cycle started.",
           n(s.CycleStarted));
    metric("kavar_last_cycle_end_seconds", "gauge", "When the last send cycle ended.",
           n(s.CycleEnded));
    metric("kavar_cycles_total", "counter", "Send cycles run since the start.", n(s.Cycles));
    metric("kavar_sent_today", "gauge", "Messages the provider accepted today.", n(s.SentToday));
    metric("kavar_refused_today", "gauge", "Sends refused or unanswered today.", n(s.RefusedToday));
    metric("kavar_invalid_today", "gauge", "Outbox rows flagged invalid today.", n(s.InvalidToday));
    // A negative figure means not counted, and the metric is left out instead of exporting -1.
    if (s.Pending >= 0)
        metric("kavar_pending_rows", "gauge", "Outbox rows left after the last cycle.",
               n(s.Pending));
    if (s.InDoubt >= 0)
        metric("kavar_in_doubt_rows", "gauge", "Rows in doubt that no running sender sends.",
               n(s.InDoubt));
    if (s.Stranded >= 0)
        metric("kavar_stranded_rows", "gauge", "Accepted rows left in the outbox.", n(s.Stranded));
    // The summary is written by hand, because it has two labelled samples and a count, which the
    // metric helper cannot express.
    out << "# HELP kavar_provider_answer_ms The provider's answer time over the last calls.\n"
        << "# TYPE kavar_provider_answer_ms summary\n"
        << "kavar_provider_answer_ms{quantile=\"0.5\"} " << Number(s.ProviderMedianMs) << "\n"
        << "kavar_provider_answer_ms{quantile=\"0.95\"} " << Number(s.ProviderP95Ms) << "\n"
        << "kavar_provider_answer_ms_count " << s.ProviderCalls << "\n";
    metric("kavar_delivery_asked_today", "gauge", "Delivery queries made today.",
           n(s.DeliveryAskedToday));
    metric("kavar_delivery_final_today", "gauge", "Delivery states written as final today.",
           n(s.DeliveryFinalToday));
    metric("kavar_last_error_time_seconds", "gauge", "When the last error was met (0: none).",
           n(s.LastErrorAt));
    metric("kavar_idle_reasons", "gauge", "Settings that keep the service from sending.",
           n(static_cast<std::int64_t>(s.Idle.size())));
    return out.str();
}

// Keeps only the latest kSize samples, dropping the oldest first.
void TLatencyWindow::Add(double ms) {
    samples_.push_back(ms);
    if (samples_.size() > kSize) samples_.pop_front();
}

// Sorts a copy on every call. An empty window gives 0.
double TLatencyWindow::Percentile(double p) const {
    if (samples_.empty()) return 0;
    std::vector<double> sorted(samples_.begin(), samples_.end());
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest value with at least p% of the calls at or below it.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    // Example: 10 samples at p=95 give rank ceil(9.5)=10, the largest. p=50 gives rank 5, the
    // fifth smallest, and p=0 gives rank 0, the smallest.
    const std::size_t at = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    // The min keeps a p above 100 on the largest sample.
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace kavar::status
