// The service endpoint: records each request, shapes its traffic, then answers it normally
// or with the fault in force.
#include <algorithm>
#include <thread>

#include "Sim.h"

namespace sim {

namespace {

void SetXml(httplib::Response& res, int status, const std::string& body,
            const std::string& type = kXmlType) {
    res.status = status;
    res.set_content(body, type);
}

// The server library adds the connection's addresses to the request headers.
bool IsPseudoHeader(const std::string& name) {
    // These values come from the connection, not from the client, so they are left out of the
    // recorded headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

std::string ActionOperation(const std::string& soapAction, const std::string& ns) {
    std::string a = soapAction;
    // Quotes around the value are optional. For "<ns>ISendService/GetCredit" with matching ns the
    // result is "GetCredit"; any other prefix gives "", which is counted as "(unknown)".
    if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    std::string prefix = ns + "ISendService/";
    if (a.compare(0, prefix.size(), prefix) != 0) return "";
    return a.substr(prefix.size());
}

}  // namespace

void HandleService(const httplib::Request& req, httplib::Response& res) {
    traffic::TOpen open;
    Fault fault;
    long delayMs;
    long holdMs;
    traffic::TSettings trafficSettings;
    std::string action;
    std::string ns;
    {
        // Records the request and copies every setting in one locked step, so the rest of the
        // request runs on a consistent snapshot without holding g_mutex.
        std::lock_guard lock(g_mutex);
        Recorded r;
        // Pre-increment: the first request gets 1, so since=0 on /control/requests lists it.
        r.seq = ++g_state.seq;
        for (const auto& h : req.headers)
            if (!IsPseudoHeader(h.first)) r.headers.emplace_back(h.first, h.second);
        r.body = req.body;
        ns = g_state.ns;
        action = ActionOperation(req.get_header_value("SOAPAction"), ns);
        r.op = action;
        ++g_state.counts[action.empty() ? "(unknown)" : action];
        g_state.records.push_back(std::move(r));
        while (g_state.records.size() > g_state.recordLimit) g_state.records.pop_front();
        delayMs = g_state.delayMs;
        holdMs = g_state.holdMs;
        // This request uses the fault as it stood when it arrived, even if the countdown below
        // clears it.
        fault = g_state.fault;
        trafficSettings = g_state.traffic;
        // Requests may be open several at once: the answers a fault lasts are counted as the
        // requests come, so that no more than that many get it.
        if (fault.mode != "ok" && (fault.op.empty() || fault.op == action) &&
            g_state.fault.times > 0 && --g_state.fault.times == 0)
            g_state.fault = Fault{};
    }
    const traffic::TArrival arrival =
        traffic::Arrive(trafficSettings, req, action == "SendBatchSms", delayMs);
    if (arrival.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(arrival.delayMs));
    // Cut stage 1 drops the request before anything is parsed or any state changes.
    if (arrival.cut == 1) return traffic::Cut(req);

    SoapRequest rq;
    std::string error;
    // An unknown action is answered 500 before the body is even parsed.
    if (std::find(kOperations.begin(), kOperations.end(), action) == kOperations.end()) {
        SetXml(res, 500,
               SoapFault("a:ActionNotSupported", "The SOAPAction '" +
                                                     req.get_header_value("SOAPAction") +
                                                     "' is not an operation of ISendService"));
        return;
    }
    if (!ParseSoapRequest(req.body, rq, error)) {
        SetXml(res, 400, SoapFault("s:Client", error));
        return;
    }
    // The body's operation element must match the SOAPAction; a mismatch is answered 400.
    if (rq.op != action) {
        SetXml(res, 400,
               SoapFault("s:Client", "operation element " + rq.op +
                                         " does not match the SOAPAction " + action));
        return;
    }

    if (arrival.throttled) {
        // Beyond the sends one second may have: refused, not taken.
        Fault throttle;
        throttle.code = trafficSettings.throttleCode;
        // RefusedAnswer reads only the namespace from the state, so a blank State carrying ns is
        // enough and the account state is not touched.
        State view;
        view.ns = ns;
        SetXml(res, 200, RefusedAnswer(view, action, throttle));
        return;
    }
    // Uses the snapshot taken under the lock, so this decision agrees with the fault countdown
    // above.
    bool applies = fault.mode != "ok" && (fault.op.empty() || fault.op == action);
    std::string answer;
    {
        std::lock_guard lock(g_mutex);
        // NormalAnswer changes g_state, for example credit, batches and sent messages, so it runs
        // under g_mutex.
        if (!applies) answer = NormalAnswer(g_state, rq);
    }
    // Cut stage 2 comes after the normal answer has already changed state: the send is taken, but
    // the client gets no reply.
    if (arrival.cut == 2) return traffic::Cut(req);
    if (!applies) {
        // Done, but the answer is held back: a provider that took the message and is slow
        // to say so.
        if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        SetXml(res, 200, answer);
        return;
    }
    const std::string& m = fault.mode;
    State view;
    view.ns = ns;
    if (m == "refuse") {
        SetXml(res, 200, RefusedAnswer(view, action, fault));
    } else if (m == "garbage") {
        SetXml(res, 200, GarbageAnswer(view, action, fault));
    } else if (m == "http") {
        SetXml(res, fault.status, SoapFault("s:Server", "Simulated server error"));
    } else if (m == "raw") {
        // The body is the one stored with the fault; the content type is the fault's own, with no
        // XML default.
        res.status = fault.status;
        res.set_content(fault.body, fault.contentType);
    } else if (m == "malformed") {
        // The envelope is left unclosed after the result.
        SetXml(res, 200,
               "<s:Envelope xmlns:s=\"" + std::string(kEnvelopeNs) + "\"><s:Body><" + action +
                   "Response xmlns=\"" + Escape(ns) + "\"><" + action + "Result>0</" + action +
                   "Result>");
    } else if (m == "html") {
        SetXml(res, 200,
               "<html><head><title>Runtime Error</title></head><body><h1>Server Error in '/' "
               "Application.<br></h1><p>Runtime Error & more</p></body></html>",
               "text/html; charset=utf-8");
    } else if (m == "notxml") {
        SetXml(res, 200, "Service Unavailable", "text/plain");
    } else if (m == "doctype") {
        // Entities that would turn into a valid answer if expanded, and an exponential one
        // after the values the client reads.
        std::string dtd =
            "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY ok \"0\"><!ENTITY id "
            "\"4242\"><!ENTITY l0 \"lol\"><!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
            "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\"><!ENTITY l3 "
            "\"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">]>";
        SetXml(res, 200,
               dtd + Envelope("<" + action + "Response xmlns=\"" + Escape(ns) + "\"><" + action +
                              "Result>&ok;</" + action +
                              "Result><batchSmsId>&id;</batchSmsId><pad>&l3;</pad></" + action +
                              "Response>"));
    } else if (m == "deep") {
        std::string s = "<s:Envelope xmlns:s=\"" + std::string(kEnvelopeNs) + "\"><s:Body>";
        // Reserves 7 bytes per level: 3 for each opening tag and 4 for each closing tag.
        s.reserve(s.size() + fault.depth * 7 + 32);
        for (std::size_t i = 0; i < fault.depth; ++i) s += "<a>";
        for (std::size_t i = 0; i < fault.depth; ++i) s += "</a>";
        SetXml(res, 200, s + "</s:Body></s:Envelope>");
    } else if (m == "huge" || m == "close") {
        // huge: a well-formed answer padded to fault.size bytes; close: the normal answer
        // cut off in the middle, after a Content-Length that promises all of it.
        std::string head, tail;
        std::size_t total;
        if (m == "huge") {
            head = "<s:Envelope xmlns:s=\"" + std::string(kEnvelopeNs) + "\"><s:Body><" + action +
                   "Response xmlns=\"" + Escape(ns) + "\"><" + action + "Result>0</" + action +
                   "Result><batchSmsId>1</batchSmsId><pad>";
            tail = "</pad></" + action + "Response></s:Body></s:Envelope>";
            // The size never drops below head plus tail, so a size of 0 sends just those two parts
            // with an empty pad.
            total = std::max(fault.size, head.size() + tail.size());
        } else {
            std::lock_guard lock(g_mutex);
            // The normal answer is computed under the lock, so state changes as for a real send
            // even though the client gets only half of it.
            head = NormalAnswer(g_state, rq);
            total = head.size();
        }
        bool cut = m == "close";
        res.status = 200;
        // The provider runs after this handler returns, so it captures copies of the pieces. total
        // is declared as the content length even when the stream is cut short.
        res.set_content_provider(
            total, kXmlType,
            [head, tail, total, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (cut) {
                    // Writes only the first half of the answer, once, then returns false.
                    if (offset == 0) sink.write(head.data(), head.size() / 2);
                    return false;  // drops the connection
                }
                static const std::string pad(64 * 1024, 'x');
                std::size_t padEnd = total - tail.size();
                // Streams the answer in three parts by offset: the rest of head, then padding in
                // chunks of up to 64 KiB until padEnd, then the tail up to total.
                if (offset < head.size())
                    return sink.write(head.data() + offset, head.size() - offset);
                if (offset < padEnd)
                    return sink.write(pad.data(), std::min(pad.size(), padEnd - offset));
                return sink.write(tail.data() + (offset - padEnd), total - offset);
            });
    } else {
        // Any other mode is answered with a 500 SOAP fault that names it.
        SetXml(res, 500, SoapFault("s:Server", "unknown simulator mode " + m));
    }
}

}  // namespace sim
