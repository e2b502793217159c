// Control: the fault and state settings, read from the command line and from /control/...
// requests, and the requests that report what came in.
#include <algorithm>

#include "Sim.h"

namespace sim {

// ---- control ------------------------------------------------------------------------

// Applies one fault setting from named values; false with a message on a bad value.
bool ApplyFault(Fault& f, const std::function<bool(const char*, std::string&)>& get,
                std::string& error) {
    // Builds the new fault in a fresh Fault and copies it out only at the end, so a setting
    // replaces the whole fault: fields left out take Fault's defaults rather than keeping their
    // previous values, and a bad value leaves the caller's fault untouched.
    std::string v;
    Fault n;
    if (get("mode", v)) n.mode = v;
    // Shorthand for the http mode with status 500; a status parameter read further down still
    // overrides the 500.
    if (n.mode == "http500") n.mode = "http", n.status = 500;
    static const std::vector<std::string> modes = {"ok",      "refuse",    "garbage", "http",
                                                   "raw",     "malformed", "html",    "notxml",
                                                   "doctype", "deep",      "huge",    "close"};
    // The mode is checked before any other value, so a bad mode is reported even when other values
    // are also bad.
    if (std::find(modes.begin(), modes.end(), n.mode) == modes.end()) {
        error = "unknown mode " + n.mode;
        return false;
    }
    if (get("code", v)) n.code = v;
    if (get("id", v)) n.id = v;
    if (get("text", v)) n.text = v;
    if (get("op", v)) {
        // An empty op is accepted and clears the restriction, so the fault applies to every
        // operation.
        if (!v.empty() &&
            std::find(kOperations.begin(), kOperations.end(), v) == kOperations.end()) {
            error = "unknown operation " + v;
            return false;
        }
        n.op = v;
    }
    if (get("content-type", v)) n.contentType = v;
    std::int64_t i;
    if (get("times", v)) {
        // Zero is rejected. Any negative count is stored as -1, and HandleService only counts down
        // positive values, so -1 keeps the fault in force until it is replaced or reset.
        if (!ParseInt(v, i) || i == 0) return error = "bad times " + v, false;
        n.times = i < 0 ? -1 : static_cast<long>(i);
    }
    bool hasStatus = get("status", v);
    if (hasStatus) {
        if (!ParseInt(v, i) || i < 100 || i > 599) return error = "bad status " + v, false;
        n.status = static_cast<int>(i);
    }
    if (get("size", v)) {
        if (!ParseInt(v, i) || i < 0) return error = "bad size " + v, false;
        n.size = static_cast<std::size_t>(i);
    }
    if (get("depth", v)) {
        if (!ParseInt(v, i) || i < 0) return error = "bad depth " + v, false;
        n.depth = static_cast<std::size_t>(i);
    }
    // A raw fault without an explicit status answers 200; an explicit status, checked to 100..599,
    // wins.
    if (n.mode == "raw" && !hasStatus) n.status = 200;
    // The caller receives the fault only after every value has passed its check.
    f = n;
    return true;
}

bool ApplyState(State& st, const std::function<bool(const char*, std::string&)>& get,
                std::string& error) {
    // Unlike ApplyFault, writes into the live state as it goes, so settings read before a bad
    // value stay applied when a later one fails.
    std::string v;
    std::int64_t i;
    if (get("next-batch-id", v)) {
        if (!ParseInt(v, i)) return error = "bad next-batch-id " + v, false;
        st.nextBatchId = i;
    }
    if (get("delay-ms", v)) {
        if (!ParseInt(v, i) || i < 0) return error = "bad delay-ms " + v, false;
        st.delayMs = static_cast<long>(i);
    }
    if (get("hold-ms", v)) {
        if (!ParseInt(v, i) || i < 0) return error = "bad hold-ms " + v, false;
        st.holdMs = static_cast<long>(i);
    }
    if (get("listed", v)) {
        if (!ParseInt(v, i) || i < 0) return error = "bad listed " + v, false;
        // Caps how many sent messages are kept for GetMessages; NormalAnswer trims the oldest ones
        // beyond this count.
        st.listedLimit = static_cast<std::size_t>(i);
    }
    if (get("record", v)) {
        if (!ParseInt(v, i) || i < 0) return error = "bad record " + v, false;
        // Caps how many recorded requests HandleService keeps.
        st.recordLimit = static_cast<std::size_t>(i);
    }
    if (get("credit", v)) st.credit = v;
    if (get("inbox", v)) st.inbox = v;
    if (get("senders", v)) st.senders = v;
    if (get("delivery-status", v)) st.deliveryStatus = v;
    if (get("delivery-timeline", v)) {
        // The timeline is checked here so that TimelineCode can rely on "ms:code" entries with
        // rising times.
        if (!ValidTimeline(v)) return error = "bad delivery-timeline " + v, false;
        st.deliveryTimeline = v;
    }
    if (get("user", v)) st.user = v;
    if (get("password", v)) st.password = v;
    if (get("namespace", v)) st.ns = v;
    // The traffic settings are applied last, after every other state value has been accepted.
    return traffic::Apply(st.traffic, get, error);
}

namespace {

// The returned getter holds the request by reference, so it must be used only while the handler is
// running.
std::function<bool(const char*, std::string&)> ParamGetter(const httplib::Request& req) {
    return [&req](const char* name, std::string& out) {
        if (!req.has_param(name)) return false;
        out = req.get_param_value(name);
        return true;
    };
}

void ControlReply(httplib::Response& res, bool ok, const std::string& error) {
    // Success always sends the fixed body "ok"; a failure sends 400 with the error text.
    res.status = ok ? 200 : 400;
    res.set_content(ok ? "ok\n" : error + "\n", "text/plain");
}

// Setters answer GET as well, so that a browser or a bare "curl URL" can steer the simulator.
void Both(httplib::Server& svr, const char* path, const httplib::Server::Handler& h) {
    // Registers the same handler for both methods, so parameters can arrive in the query string or
    // a form body.
    svr.Get(path, h);
    svr.Post(path, h);
}

}  // namespace

void InstallControl(httplib::Server& svr) {
    Both(svr, "/control/fault", [](const httplib::Request& req, httplib::Response& res) {
        // Each control handler holds g_mutex for its whole body, so HandleService never sees a
        // half-applied change.
        std::lock_guard lock(g_mutex);
        std::string error;
        Fault f;
        bool ok = ApplyFault(f, ParamGetter(req), error);
        if (ok) {
            // Only a raw fault takes the request body, which becomes the answer body sent
            // verbatim.
            if (f.mode == "raw") f.body = req.body;
            g_state.fault = f;
        }
        ControlReply(res, ok, error);
    });
    Both(svr, "/control/state", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::string error;
        ControlReply(res, ApplyState(g_state, ParamGetter(req), error), error);
    });
    Both(svr, "/control/delivery", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::int64_t id;
        // A missing or non-numeric batch id is refused with 400 before anything is stored.
        if (!ParseInt(req.get_param_value("batch"), id))
            return ControlReply(res, false, "bad batch " + req.get_param_value("batch"));
        Batch b;
        b.numbers = SplitList(req.get_param_value("numbers"));
        b.statuses = SplitList(req.get_param_value("statuses"));
        b.timeline = req.get_param_value("timeline");
        if (!ValidTimeline(b.timeline))
            return ControlReply(res, false, "bad timeline " + b.timeline);
        // The id is added to batchOrder only the first time, so redefining a batch replaces its
        // numbers, statuses and timeline without adding a duplicate entry.
        if (!g_state.batches.count(id)) g_state.batchOrder.push_back(id);
        g_state.batches[id] = std::move(b);
        ControlReply(res, true, "");
    });
    Both(svr, "/control/messages", [](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        // Any value except generated=1 makes the body, even an empty one, the verbatim GetMessages
        // list; generated=1 switches back to building the list from sent messages.
        g_state.rawMessagesSet = req.get_param_value("generated") != "1";
        g_state.rawMessages = g_state.rawMessagesSet ? req.body : "";
        ControlReply(res, true, "");
    });
    Both(svr, "/control/reset", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        // Restores every state value, including faults, batches, counters and records, from the
        // copy in g_initial, then resets the traffic counters.
        g_state = g_initial;
        traffic::Reset();
        ControlReply(res, true, "");
    });
    Both(svr, "/control/clear-requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        // Only the request log is cleared; seq keeps counting, so later sequence numbers continue
        // past the cleared ones.
        g_state.records.clear();
        ControlReply(res, true, "");
    });
    svr.Get("/control/requests", [](const httplib::Request& req, httplib::Response& res) {
        std::int64_t since = 0;
        // A missing or unparsable since value leaves 0, which lists every kept record.
        ParseInt(req.get_param_value("since"), since);
        std::string out;
        std::lock_guard lock(g_mutex);
        for (const auto& r : g_state.records) {
            // Records with seq at or below since are skipped, so a caller can pass the last number
            // it saw and receive only newer requests.
            if (static_cast<std::int64_t>(r.seq) <= since) continue;
            // The header line gives the header count and body length so a reader can split what
            // follows: one line per header, then the body and a newline.
            out += "REQUEST " + std::to_string(r.seq) + " " + (r.op.empty() ? "-" : r.op) + " " +
                   std::to_string(r.headers.size()) + " " + std::to_string(r.body.size()) + "\n";
            for (const auto& h : r.headers) out += h.first + ": " + h.second + "\n";
            out += r.body + "\n";
        }
        res.set_content(out, "application/octet-stream");
    });
    // Accepted sends per recipient since the start (or the last reset), one "<number> <n>"
    // line each: who got a message more than once.
    svr.Get("/control/recipients", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        std::string out;
        for (const auto& [number, n] : g_state.perRecipient)
            out += number + " " + std::to_string(n) + "\n";
        res.set_content(out, "text/plain");
    });
    svr.Get("/control/stats", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mutex);
        // The request count is the running seq, which clear-requests does not reset.
        std::string out = "requests " + std::to_string(g_state.seq) + "\n";
        for (const auto& [op, n] : g_state.counts) out += op + " " + std::to_string(n) + "\n";
        out += "credit " + g_state.credit + "\nnext-batch-id " +
               std::to_string(g_state.nextBatchId) + "\n" + traffic::StatsLines();
        res.set_content(out, "text/plain");
    });
    // Sends by the second they arrived in, one "<unix second> <sends>" line each.
    svr.Get("/control/rate", [](const httplib::Request&, httplib::Response& res) {
        // Takes no g_mutex; the data comes from the traffic module.
        res.set_content(traffic::RateLines(), "text/plain");
    });
}

}  // namespace sim
