/*
 * Reads the provider's list of sent messages and pairs rows in doubt with entries in it.
 * ReadSentList gathers the list page by page, newest first. SameMessage decides whether one entry
 * fits a doubt by its time, the recipient's digits and the text. MatchDoubts gives each doubt at
 * most one entry and never gives one entry to two doubts.
 */
#include "outbox/Settlement.h"

#include <algorithm>
#include <numeric>

#include "shared/uSmsUtils.h"

namespace kavar::outbox {

namespace {

std::string Digits(const std::string& number) {
    std::string digits;
    for (char c : number)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

bool SameRecipient(const std::string& a, const std::string& b) {
    const std::string x = Digits(a), y = Digits(b);
    // For example, "09121234567" and "+989121234567" both end in "9121234567". When either number
    // has fewer than ten digits, the trimmed texts must be equal instead.
    if (x.size() >= 10 && y.size() >= 10) return x.substr(x.size() - 10) == y.substr(y.size() - 10);
    return Trim(a) == Trim(b);
}

std::string LineBreaksAsLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // A CR LF pair and a lone CR each become one LF.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

bool ReadSentList(const std::string& user, const std::string& password, const std::string& sender,
                  std::int64_t since, std::vector<sendsms::TListedMessage>& messages,
                  std::string& failure, const sendsms::TAbandon* abandon) {
    messages.clear();
    for (int page = 0; page < kMaxListPages; ++page) {
        std::vector<sendsms::TListedMessage> batch;
        // Offsets count from 1: with pages of 100, page 0 starts at 1 and page 1 at 101.
        if (!sendsms::GetMessagesDetailed(user, password, 2, {sender}, 1 + page * kListPageSize,
                                          kListPageSize, batch, failure, abandon))
            return false;
        // A short page means the list has ended.
        const bool last = static_cast<std::int32_t>(batch.size()) < kListPageSize;
        // Only a page's last entry is tested, relying on newest-first order. The whole page is
        // still kept, so the result can hold entries older than since.
        const bool older = !batch.empty() && batch.back().ActionUtc < since - kClockSkewSec;
        for (auto& m : batch) messages.push_back(std::move(m));
        if (last || older) return true;
    }
    // This is reached after 1000 pages of 100, that is 100000 messages, without reaching since.
    failure = "the list of sent messages goes back more than " +
              std::to_string(kMaxListPages * kListPageSize) + " messages";
    return false;
}

bool SameMessage(const TDoubt& doubt, const sendsms::TListedMessage& listed) {
    return listed.ActionUtc >= doubt.Began - kClockSkewSec &&
           SameRecipient(doubt.Mobile, listed.Info.Receiver) &&
           LineBreaksAsLf(Trim(doubt.Message)) == LineBreaksAsLf(Trim(listed.Info.Content));
}

std::vector<int> MatchDoubts(const std::vector<TDoubt>& doubts,
                             const std::vector<sendsms::TListedMessage>& listed,
                             const std::set<std::int32_t>& used) {
    std::vector<int> match(doubts.size(), -1);
    std::vector<bool> taken(listed.size(), false);
    std::vector<std::size_t> order(doubts.size());
    std::iota(order.begin(), order.end(), 0);
    // Doubts are visited earliest Began first, and the stable sort keeps equal Began values in
    // input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return doubts[a].Began < doubts[b].Began;
    });
    for (std::size_t d : order) {
        int best = -1;
        for (std::size_t m = 0; m < listed.size(); ++m) {
            if (taken[m] || !SameMessage(doubts[d], listed[m])) continue;
            const std::int32_t id = listed[m].Info.MessageId;
            // An identifier of zero or below is never checked against used.
            if (id > 0 && used.count(id)) continue;
            // Among the fitting entries the oldest ActionUtc wins, and a tie keeps the lower
            // index. Example: doubts with the same text begun at 100 and 200, and entries at 150
            // and 250; both entries fit both doubts, so the doubt at 100 takes 150 and the one at
            // 200 takes 250.
            if (best < 0 || listed[m].ActionUtc < listed[static_cast<std::size_t>(best)].ActionUtc)
                best = static_cast<int>(m);
        }
        if (best >= 0) {
            taken[static_cast<std::size_t>(best)] = true;
            match[d] = best;
        }
    }
    return match;
}

}  // namespace kavar::outbox
