// The six operations of ISendService: the request read, the normal answers that keep the
// account state, and the refused and garbage answers of the faults.
#include <algorithm>
#include <cstring>
#include <pugixml.hpp>

#include "Sim.h"

namespace sim {

// ---- the request --------------------------------------------------------------------

namespace {

std::string LocalName(const char* qname) {
    // Drops everything up to the first colon, so "s:Body" gives "Body"; a name without a prefix
    // comes back unchanged.
    const char* colon = std::strchr(qname, ':');
    return colon ? colon + 1 : qname;
}

}  // namespace

bool ParseSoapRequest(const std::string& body, SoapRequest& out, std::string& error) {
    pugi::xml_document doc;
    auto res = doc.load_buffer(body.data(), body.size());
    if (!res) {
        error = std::string("request is not XML: ") + res.description();
        return false;
    }
    pugi::xml_node bodyNode;
    // Looks for Body among the root element's children by local name, so any envelope prefix is
    // accepted; if there are several, the last one wins.
    for (auto n : doc.document_element().children())
        if (LocalName(n.name()) == "Body") bodyNode = n;
    if (!bodyNode || !bodyNode.first_child()) {
        error = "request has no SOAP body";
        return false;
    }
    // The operation is the first child of Body, whatever it is.
    pugi::xml_node opNode = bodyNode.first_child();
    out.op = LocalName(opNode.name());
    for (auto p : opNode.children()) {
        std::string name = LocalName(p.name());
        // Each parameter is stored twice: its text in values and its element children's texts in
        // lists. A scalar therefore also gets an empty list, and a repeated parameter name
        // overwrites values but appends to lists.
        out.values[name] = p.child_value();
        auto& list = out.lists[name];
        for (auto item : p.children())
            if (item.type() == pugi::node_element) list.push_back(item.child_value());
    }
    return true;
}

// ---- answers ------------------------------------------------------------------------

std::string Envelope(const std::string& inner) {
    return std::string("<s:Envelope xmlns:s=\"") + kEnvelopeNs + "\"><s:Body>" + inner +
           "</s:Body></s:Envelope>";
}

namespace {

// The response element: result first, then the further children.
std::string Response(const State& st, const std::string& op, const std::string& resultInner,
                     const std::string& rest = "") {
    // For op "GetCredit" and result "12" this gives GetCreditResponse in the namespace st.ns,
    // holding GetCreditResult 12 and then rest. resultInner is inserted as it is, so callers
    // escape it themselves.
    return Envelope("<" + op + "Response xmlns=\"" + Escape(st.ns) + "\"><" + op + "Result>" +
                    resultInner + "</" + op + "Result>" + rest + "</" + op + "Response>");
}

std::string StringArray(const std::string& name, const std::vector<std::string>& items,
                        const char* itemName) {
    // Items are escaped and prefixed with "a", which is bound to the arrays namespace on the list
    // element.
    std::string s = "<" + name + " xmlns:a=\"" + kArraysNs + "\">";
    for (const auto& i : items)
        s += std::string("<a:") + itemName + ">" + Escape(i) + "</a:" + itemName + ">";
    return s + "</" + name + ">";
}

bool AccountOk(const State& st, const SoapRequest& rq) {
    // With both user and password empty, any request passes; otherwise both parameters must be
    // present and match exactly.
    if (st.user.empty() && st.password.empty()) return true;
    return rq.values.count("userName") && rq.values.at("userName") == st.user &&
           rq.values.count("password") && rq.values.at("password") == st.password;
}

std::string MessageElement(const std::vector<std::string>& f) {
    // Children in the provider's order: the client reads them by position.
    static const char* names[19] = {"ActionDateTime", "Content",         "Count",   "Description",
                                    "IsFlash",        "IsRead",          "Lang",    "MessageId",
                                    "MessageType",    "MoneyIsRefunded", "NotSent", "Pages",
                                    "Receiver",       "Sender",          "Sent",    "Status",
                                    "Tariff",         "Title",           "UserId"};
    std::string s = "<b:MessageInfo>";
    // f must hold at least 19 values, in the order of names; an empty value becomes a nil element
    // instead of an empty one.
    for (int i = 0; i < 19; ++i) {
        if (f[i].empty())
            s += std::string("<b:") + names[i] + " i:nil=\"true\"/>";
        else
            s += std::string("<b:") + names[i] + ">" + Escape(f[i]) + "</b:" + names[i] + ">";
    }
    return s + "</b:MessageInfo>";
}

std::string MessageFromSent(const SentMessage& m) {
    std::size_t chars = CodePoints(m.content);
    bool ascii = IsAscii(m.content);
    std::size_t perPage = ascii ? 160 : 70;
    // Pages are the characters divided by the page size, rounded up, with a minimum of 1. For
    // example, 200 ASCII characters give 2 pages of 160, 100 non-ASCII characters give 2 pages of
    // 70, and empty content gives 1.
    std::size_t pages = std::max<std::size_t>(1, (chars + perPage - 1) / perPage);
    std::string receivers;
    for (const auto& n : m.to) receivers += (receivers.empty() ? "" : ",") + n;
    // Count and Sent are both the number of recipients, Tariff is pages times recipients, and the
    // remaining fields are fixed values.
    return MessageElement({IsoUtc(m.when), m.content, std::to_string(m.to.size()), "",
                           m.flash ? "true" : "false", "true", ascii ? "EN" : "FA",
                           std::to_string(m.id), "Out", "false", "0", std::to_string(pages),
                           receivers, m.from, std::to_string(m.to.size()), "Sending",
                           std::to_string(pages * m.to.size()), "Web Service", "1"});
}

std::int64_t IntValue(const SoapRequest& rq, const std::string& name, std::int64_t dflt) {
    std::int64_t v;
    auto it = rq.values.find(name);
    // The default is returned both when the value is missing and when it does not parse as an
    // integer.
    return it != rq.values.end() && ParseInt(it->second, v) ? v : dflt;
}

// Pages through a list: index counts from 1, a count below 1 means "all".
template <typename T>
std::vector<T> Page(const std::vector<T>& all, std::int64_t index, std::int64_t count) {
    // Index 0 or below counts as 1. Example: with 5 items, index 2 and count 2 give from 1 and n
    // 2, so items 2 and 3; index 6 gives an empty list.
    std::size_t from = index > 1 ? static_cast<std::size_t>(index - 1) : 0;
    if (from >= all.size()) return {};
    std::size_t n = all.size() - from;
    if (count > 0 && static_cast<std::size_t>(count) < n) n = static_cast<std::size_t>(count);
    return std::vector<T>(all.begin() + from, all.begin() + from + n);
}

// The code of the batch's timeline in force at its age now; "" when none is.
std::string TimelineCode(const Batch& b) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - b.accepted)
                         .count();
    std::string code;
    for (const std::string& entry : SplitList(b.timeline)) {
        const std::size_t colon = entry.find(':');
        std::int64_t ms = 0;
        // Stops at the first entry whose time is still in the future, so code holds the last entry
        // already reached. For "0:1,5000:2", an age of 3000 ms gives "1" and 6000 ms gives "2".
        if (!ParseInt(entry.substr(0, colon), ms) || ms > age) break;
        code = entry.substr(colon + 1);
    }
    return code;
}

}  // namespace

// Whether `text` is a delivery timeline: "ms:code" entries, comma-separated, ms rising.
bool ValidTimeline(const std::string& text) {
    std::int64_t last = -1;
    for (const std::string& entry : SplitList(text)) {
        const std::size_t colon = entry.find(':');
        std::int64_t ms, code;
        // Equal times are allowed because only a fall below the previous time is refused. Codes
        // may be negative, which GetBatchDelivery treats as a whole-call result.
        if (colon == std::string::npos || !ParseInt(entry.substr(0, colon), ms) || ms < last ||
            !ParseInt(entry.substr(colon + 1), code))
            return false;
        last = ms;
    }
    return true;
}

// The normal answer; updates the account state. Called with g_mutex held.
std::string NormalAnswer(State& st, const SoapRequest& rq) {
    const std::string& op = rq.op;
    // The account is checked once here; each operation then decides how a failed check is
    // answered.
    bool account = AccountOk(st, rq);
    if (op == "SendBatchSms") {
        // A failed account check sends result 1 and batch id 0, and no state changes.
        if (!account) return Response(st, op, "1", "<batchSmsId>0</batchSmsId>");
        const auto& to =
            rq.lists.count("toNumbers") ? rq.lists.at("toNumbers") : std::vector<std::string>{};
        double credit;
        bool numeric = ParseNumber(st.credit, credit);
        // When the credit is not a number it is never checked or reduced. Otherwise each recipient
        // costs one: credit "10" with 3 numbers becomes "7", and 2 with 3 numbers is refused with
        // code 8.
        if (numeric && credit < static_cast<double>(to.size()))
            return Response(st, op, "8", "<batchSmsId>0</batchSmsId>");
        if (numeric) st.credit = NumberText(credit - static_cast<double>(to.size()));
        // The batch takes the current nextBatchId, which then moves up by one, so consecutive
        // sends get consecutive ids.
        std::int64_t id = st.nextBatchId++;
        Batch b;
        b.numbers = to;
        // Every recipient starts with the configured delivery status, and the batch copies the
        // timeline in force when it is sent.
        b.statuses.assign(to.size(), st.deliveryStatus);
        b.timeline = st.deliveryTimeline;
        st.batches[id] = std::move(b);
        st.batchOrder.push_back(id);
        // Beyond kMaxBatches the oldest batch is forgotten, and a later GetBatchDelivery for it is
        // answered -2.
        if (st.batchOrder.size() > kMaxBatches) {
            st.batches.erase(st.batchOrder.front());
            st.batchOrder.pop_front();
        }
        SentMessage m;
        m.id = id;
        m.from = rq.values.count("fromNumber") ? rq.values.at("fromNumber") : "";
        m.to = to;
        m.content = rq.values.count("messageContent") ? rq.values.at("messageContent") : "";
        m.flash = rq.values.count("isFlash") && rq.values.at("isFlash") == "true";
        m.when = std::time(nullptr);
        // Counts every recipient of every accepted send; /control/recipients reports these counts.
        for (const auto& number : m.to) ++st.perRecipient[number];
        st.sent.push_back(std::move(m));
        while (st.sent.size() > st.listedLimit) st.sent.pop_front();
        return Response(st, op, "0", "<batchSmsId>" + std::to_string(id) + "</batchSmsId>");
    }
    // With a failed account check, credit and inbox answer "-1" and senders answer an empty
    // result.
    if (op == "GetCredit") return Response(st, op, Escape(account ? st.credit : "-1"));
    if (op == "GetInboxCount") return Response(st, op, Escape(account ? st.inbox : "-1"));
    if (op == "GetSenderNumbers") return Response(st, op, Escape(account ? st.senders : ""));
    if (op == "GetBatchDelivery") {
        // A missing or non-numeric batch id becomes -1, which finds a batch only if one was stored
        // under -1.
        std::int64_t id = IntValue(rq, "batchSmsId", -1);
        auto it = st.batches.find(id);
        if (!account || it == st.batches.end())
            return Response(
                st, op, "-2",
                StringArray("numbers", {}, "string") + StringArray("deliveryStatus", {}, "int"));
        std::int64_t index = IntValue(rq, "index", 1), count = IntValue(rq, "count", 0);
        std::vector<std::string> statuses = it->second.statuses;
        const std::string code = TimelineCode(it->second);
        // A negative timeline code replaces the whole result and empties both arrays. A
        // non-negative code overrides every status, and no code leaves the stored statuses as they
        // are.
        if (!code.empty() && code[0] == '-')
            return Response(
                st, op, code,
                StringArray("numbers", {}, "string") + StringArray("deliveryStatus", {}, "int"));
        if (!code.empty()) statuses.assign(statuses.size(), code);
        // Numbers and statuses are paged with the same index and count, so the two arrays stay
        // aligned.
        return Response(st, op, "0",
                        StringArray("numbers", Page(it->second.numbers, index, count), "string") +
                            StringArray("deliveryStatus", Page(statuses, index, count), "int"));
    }
    if (op == "GetMessages") {
        std::string list;
        // A list set through /control/messages is returned as it is, whatever the account or
        // message type. Messages are generated only for messageType 2 with a valid account;
        // anything else gets an empty list.
        if (st.rawMessagesSet) {
            list = st.rawMessages;
        } else if (account && IntValue(rq, "messageType", 0) == 2) {
            const auto& from = rq.lists.count("fromNumbers") ? rq.lists.at("fromNumbers")
                                                             : std::vector<std::string>{};
            // Newest first; only the page asked for is written out.
            std::int64_t skip = std::max<std::int64_t>(IntValue(rq, "index", 1), 1) - 1;
            // A count of 0 or below never reaches the break below, so every matching message is
            // written.
            std::int64_t left = IntValue(rq, "count", 0);
            for (auto it = st.sent.rbegin(); it != st.sent.rend(); ++it) {
                // An empty fromNumbers list matches every sender.
                if (!from.empty() && std::find(from.begin(), from.end(), it->from) == from.end())
                    continue;
                if (skip > 0) {
                    --skip;
                    continue;
                }
                list += MessageFromSent(*it);
                if (left > 0 && --left == 0) break;
            }
        }
        // Built without Response because the result element must declare the b and i prefixes that
        // MessageElement uses.
        return Envelope("<GetMessagesResponse xmlns=\"" + Escape(st.ns) +
                        "\"><GetMessagesResult xmlns:b=\"" + kContractNs + "\" xmlns:i=\"" +
                        kSchemaInstanceNs + "\">" + list +
                        "</GetMessagesResult></GetMessagesResponse>");
    }
    // An operation not handled above gets an empty answer; HandleService refuses unknown actions
    // before calling this.
    return "";
}

std::string RefusedAnswer(const State& st, const std::string& op, const Fault& f) {
    if (op == "SendBatchSms")
        return Response(st, op, Escape(f.code), "<batchSmsId>" + Escape(f.id) + "</batchSmsId>");
    if (op == "GetBatchDelivery")
        return Response(
            st, op, Escape(f.code),
            StringArray("numbers", {}, "string") + StringArray("deliveryStatus", {}, "int"));
    // GetMessages is refused with an empty result.
    if (op == "GetMessages") return Response(st, op, "");
    return Response(st, op, Escape(f.code));
}

std::string GarbageAnswer(const State& st, const std::string& op, const Fault& f) {
    // The same escaped text fills every field. The lists below receive f.text unescaped because
    // StringArray escapes its items itself.
    std::string t = Escape(f.text);
    if (op == "SendBatchSms") return Response(st, op, t, "<batchSmsId>" + t + "</batchSmsId>");
    if (op == "GetBatchDelivery")
        return Response(st, op, t,
                        StringArray("numbers", {f.text}, "string") +
                            StringArray("deliveryStatus", {f.text}, "int"));
    if (op == "GetMessages")
        return Response(
            st, op, std::string("<b:MessageInfo xmlns:b=\"") + kContractNs + "\">" + [&] {
                std::string s;
                // Nineteen children all named F, matching the count of MessageElement but not its
                // names.
                for (int i = 0; i < 19; ++i) s += "<b:F>" + t + "</b:F>";
                return s;
            }() + "</b:MessageInfo>");
    return Response(st, op, t);
}

std::string SoapFault(const std::string& code, const std::string& text) {
    // Both values are escaped.
    return Envelope("<s:Fault><faultcode>" + Escape(code) + "</faultcode><faultstring>" +
                    Escape(text) + "</faultstring></s:Fault>");
}

}  // namespace sim
