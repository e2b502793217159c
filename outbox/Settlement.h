// Settling rows in doubt with the provider. A row is in doubt when its request may have
// reached the provider but its outcome is unknown; before it is sent again, the provider's
// own list of sent messages (GetMessages, type 2, the sender number) is asked whether a
// message to that recipient with that text went out after the send began.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "shared/uSendSmsWSDetail.h"

namespace kavar::outbox {

// The clocks of this machine and of the provider may differ by this much.
constexpr std::int64_t kClockSkewSec = 600;
// Messages asked for per page, and pages read at most for one sender in one cycle.
constexpr std::int32_t kListPageSize = 100;
constexpr int kMaxListPages = 1000;

struct TDoubt {
    std::int32_t RowID = 0;
    std::string ID;
    std::string Mobile;      // the recipient as sent
    std::string Message;     // the text as sent
    std::string Sender;      // the sender number it went out from
    std::int64_t Began = 0;  // when the send began, seconds since 1970 UTC (sender's clock)
};

// The provider's messages sent from `sender`, newest first, read page by page until they
// are older than `since` (minus the clock margin) or the list ends. False, with the
// failure's text, when a page cannot be read or the list goes back too far.
bool ReadSentList(const std::string& user, const std::string& password, const std::string& sender,
                  std::int64_t since, std::vector<sendsms::TListedMessage>& messages,
                  std::string& failure, const sendsms::TAbandon* abandon = nullptr);

// Whether a listed message is the doubt's send: the same recipient (the last ten digits
// when both numbers have that many, so 0912..., 98912... and +98912... agree), the same
// text (its line breaks compared as LF: XML turns CR LF into LF), and sent at or after the
// send began, less the clock margin.
bool SameMessage(const TDoubt& doubt, const sendsms::TListedMessage& listed);

// For each doubt, the index of the listed message that is its send, or -1. A listed
// message answers for one doubt at most (the earliest-begun doubt gets the oldest fitting
// message), and one whose identifier is in `used` (a message already recorded) for none.
std::vector<int> MatchDoubts(const std::vector<TDoubt>& doubts,
                             const std::vector<sendsms::TListedMessage>& listed,
                             const std::set<std::int32_t>& used);

}  // namespace kavar::outbox
