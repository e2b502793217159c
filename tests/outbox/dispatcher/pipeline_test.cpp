// [Sending]: several rows in flight, kept connections, a cycle that stops at a refusal of
// the whole account, rows set aside after too many failures of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "outbox/Dispatcher.h"
#include "outbox/dispatcher/DispatcherFixture.h"
#include "shared/uSendSmsWSDetail.h"

using namespace kavar;
using namespace kavar::test;

namespace {

const std::string kPrefix = "log: ";
const std::string kSendFailed = "(TSendSmsWS.SendSms) خطا در ارتباط با سرويس دهنده - ";
const std::string kAccount =
    "Sending stops for this cycle: the provider refused the account (ResultCode ";
const std::string kUnreachable =
    "Sending stops for this cycle: the provider could not be reached for 3 rows in a row. ";

// The log entries the shared code writes (validators, the client's failures) go into the
// host's lines too, marked, so one list shows the order of everything the cycle said.
class LogIntoReports : public TLogDivert {
  public:
    explicit LogIntoReports(Lines& lines) : lines_(lines) {}
    bool TakeLogEntry(const std::string& text) override {
        lines_.push_back(kPrefix + text);
        return true;
    }

  private:
    Lines& lines_;
};

class Sending : public DispatcherBase, public ::testing::WithParamInterface<Backend> {
  protected:
    Backend GetBackend() const override { return GetParam(); }
    void TearDown() override {
        sendsms::SetExchangeTimeoutMs(0);
        DispatcherBase::TearDown();
    }
    void InsertRows(const std::vector<int>& ids) {
        for (int id : ids)
            Insert(id, "'0912" + std::to_string(1000000 + id) + "'",
                   "'message " + std::to_string(id) + "'");
    }
    // The lines a row says: accepted with its SmsId, or failed with the client's line first.
    Lines RowLines(int id) {
        const Table moved = Rows(Db(), "SELECT SmsID FROM Sent_Item WHERE Message = 'message " +
                                           std::to_string(id) + "'");
        if (!moved.empty()) return {Accepted(std::stoi(moved[0][0])), kDash};
        return {kPrefix + kSendFailed + "HTTP/1.1 500 Internal Server Error", Text(-1), kDash};
    }
    int Pending() { return Count(Db(), "Outbox_High_Auto WHERE ISNULL(IsNotValid,0) = 0"); }
    Table TriedRows() {
        return Rows(Db(),
                    "SELECT ID, Send_Number_Try, ResultCode FROM Outbox_High_Auto WHERE "
                    "Send_Number_Try > 0 ORDER BY ID");
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Sending, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         BackendParamName());

// Answers that come back out of order still read as one row at a time: each row's lines
// together, rows in ID order, the client's own log line within its row. No row goes out
// twice, and no more requests are open at once than Parallel.
TEST_P(Sending, ManyRowsInFlightReportInIdOrderAndSendEachRowOnce) {
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "kept connections" : "a connection per request");
        sim.Reset();
        Db().Execute("DELETE FROM Sent_Item");
        std::vector<int> ids;
        for (int id = 1; id <= 40; ++id) ids.push_back(id);
        std::reverse(ids.begin() + 10, ids.end());  // RowID order is not ID order
        InsertRows(ids);
        Db().Execute("UPDATE Outbox_High_Auto SET Message = '  ' WHERE ID = 17");
        sim.SetState({{"delay-ms", "40"}, {"jitter-ms", "35"}});
        sim.HttpStatus(500, "SendBatchSms", 6);
        host.setting.Sending.Parallel = 8;
        host.setting.Sending.ReuseConnections = reuse;

        LogIntoReports divert(host.reports);
        TLogDivertScope scope(&divert);
        Cycle();

        Lines expected{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 40"};
        for (int id = 1; id <= 40; ++id) {
            const Lines row = id == 17 ? Lines{kPrefix + "متن پیامک را وارد نمایید",
                                               "ID : (17 ) sms message is invalid.", kDash}
                                       : RowLines(id);
            expected.insert(expected.end(), row.begin(), row.end());
        }
        EXPECT_EQ(host.reports, expected);
        EXPECT_EQ(Count(Db(), "Sent_Item"), 33);
        EXPECT_EQ(sim.Duplicates(), 0);
        const long long maxOpen = sim.StatsValue("max-open");
        EXPECT_LE(maxOpen, 8);
        EXPECT_GE(maxOpen, 2);
        // Kept connections carry many requests each; otherwise every request has its own.
        if (reuse)
            EXPECT_LE(sim.StatsValue("connections"), 16);
        else
            EXPECT_EQ(sim.StatsValue("connections"), 39);
        Db().Execute("DELETE FROM Outbox_High_Auto");
    }
}

// A provider that cuts kept connections at random, before or after it took the message:
// each such call ends in doubt (libcurl is not let to send it again on a new connection),
// is settled with the provider's list, and every row reaches the provider once.
TEST_P(Sending, ConnectionsCutAtRandomCostNoDuplicate) {
    std::ofstream(dir.File("KavarConfig.ini")) << "[Sending]\r\nSettleAfterSec=0\r\n";
    sendsms::SetExchangeTimeoutMs(1000);
    dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
    std::vector<int> ids;
    for (int id = 1; id <= 40; ++id) ids.push_back(id);
    InsertRows(ids);
    sim.SetState({{"drop-rate", "0.2"}, {"delay-ms", "5"}, {"jitter-ms", "5"}});
    host.setting.Sending.Parallel = 8;
    host.setting.Sending.ReuseConnections = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Count(Db(), "Sent_Item") < 40 && std::chrono::steady_clock::now() < deadline) {
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(Count(Db(), "Sent_Item"), 40);
    EXPECT_GT(sim.StatsValue("cuts"), 0);
    EXPECT_EQ(sim.Duplicates(), 0);
    EXPECT_EQ(sim.Recipients().size(), 40u);
}

// A stop starts no new row and gives the rows in flight a grace to finish; those still
// waiting then are abandoned and in doubt, the others keep their state.
TEST_P(Sending, AStopStartsNoNewRowAndAbandonsTheRowsInFlight) {
    InsertRows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    sim.SetDelay(6000);
    host.setting.Sending.Parallel = 4;
    host.setting.Sending.ReuseConnections = true;
    std::thread cycle([&] { Cycle(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim.StatsValue("open") < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto stop = std::chrono::steady_clock::now();
    dispatcher->CloseConnection();
    const auto took = std::chrono::steady_clock::now() - stop;
    cycle.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(sim.StatsValue("SendBatchSms"), 4);
    const Table tried = TriedRows();
    ASSERT_EQ(tried.size(), 4u);
    for (const auto& row : tried) EXPECT_EQ(row[2], "-1");
    EXPECT_EQ(Count(Db(), "Send_Journal WHERE State = 2"), 4);
    EXPECT_EQ(Pending(), 10);
}

// With StopOnAccountRefusal a refusal of the whole account, or a provider out of reach for
// three rows in a row, ends the cycle with one line; the rows not tried keep their state,
// and a refusal that passes with time makes the next cycles wait.
TEST_P(Sending, ARefusalOfTheAccountEndsTheCycleOnce) {
    struct Case {
        const char* name;
        int parallel;
        std::function<void(ProviderSimProcess&)> provider;
        int sends;         // requests of the first cycle
        std::string line;  // its last line
        bool pauses;       // the next cycle, at once, does nothing
    };
    const std::string pause = " The next cycle tries again in 30 s.";
    const Case cases[] = {
        {"no credit", 1, [](ProviderSimProcess& s) { s.Refuse(8); }, 1,
         kAccount + "8). Rows not tried: 9." + pause, true},
        {"wrong password: nothing to wait for", 1, [](ProviderSimProcess& s) { s.Refuse(1); }, 1,
         kAccount + "1). Rows not tried: 9.", false},
        {"a server error three rows in a row", 1, [](ProviderSimProcess& s) { s.HttpStatus(500); },
         3, kUnreachable + "Rows not tried: 7." + pause, true},
        {"rows in flight finish", 4, [](ProviderSimProcess& s) { s.Refuse(9); }, 4,
         kAccount + "9). Rows not tried: 6." + pause, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Reset();
        Db().Execute("DELETE FROM Outbox_High_Auto");
        InsertRows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        c.provider(sim);
        host.setting.Sending = {};
        host.setting.Sending.Parallel = c.parallel;
        host.setting.Sending.StopOnAccountRefusal = true;
        host.setting.Sending.RefusalPauseSec = 30;
        dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
        Cycle();
        EXPECT_EQ(sim.StatsValue("SendBatchSms"), c.sends);
        ASSERT_GE(host.reports.size(), 2u);
        EXPECT_EQ(host.reports[host.reports.size() - 2], c.line);
        EXPECT_EQ(
            std::count_if(host.reports.begin(), host.reports.end(),
                          [](const std::string& l) { return l.rfind("Sending stops", 0) == 0; }),
            1);
        EXPECT_EQ(TriedRows().size(), static_cast<std::size_t>(c.sends));
        Cycle();
        if (c.pauses) {
            EXPECT_TRUE(host.reports.empty());
            EXPECT_EQ(sim.StatsValue("SendBatchSms"), c.sends);
        } else {
            EXPECT_EQ(sim.StatsValue("SendBatchSms"), c.sends + 1);
        }
    }
}

// The pause doubles while the condition lasts, up to its cap, and starts again from the
// first pause once the provider answers.
TEST_P(Sending, ThePauseDoublesUpToItsCapAndEndsWhenTheProviderAnswers) {
    InsertRows({1, 2, 3});
    host.setting.Sending.StopOnAccountRefusal = true;
    host.setting.Sending.RefusalPauseSec = 1;
    host.setting.Sending.RefusalPauseMaxSec = 2;
    sim.Refuse(4);
    auto cycleAfterPause = [&](int seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 + 100));
        Cycle();
        return host.reports.size() >= 2 ? host.reports[host.reports.size() - 2] : "";
    };
    const std::string stop = kAccount + "4). Rows not tried: 2. The next cycle tries again in ";
    EXPECT_EQ(cycleAfterPause(0), stop + "1 s.");
    EXPECT_EQ(cycleAfterPause(1), stop + "2 s.");
    EXPECT_EQ(cycleAfterPause(2), stop + "2 s.");
    sim.Normal();
    Db().Execute(
        "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (4, '09120000004', "
        "'four')");
    cycleAfterPause(2);
    EXPECT_EQ(Count(Db(), "Sent_Item"), 4);
    sim.Refuse(4);
    InsertRows({5, 6});
    EXPECT_EQ(cycleAfterPause(0),
              kAccount + "4). Rows not tried: 1. The next cycle tries again in 1 s.");
}

// MaxTries sets aside a row that failed that often for a reason of its own (here the
// provider's 400 for a message it cannot take), with one line; a provider out of reach or
// refusing the account never makes a row invalid.
TEST_P(Sending, MaxTriesSetsAsideOnlyRowsThatFailForThemselves) {
    struct Case {
        const char* name;
        std::function<void(ProviderSimProcess&)> provider;
        bool setAside;
    };
    const Case cases[] = {
        {"HTTP 400", [](ProviderSimProcess& s) { s.HttpStatus(400); }, true},
        {"filtered words (7)", [](ProviderSimProcess& s) { s.Refuse(7); }, true},
        {"HTTP 500", [](ProviderSimProcess& s) { s.HttpStatus(500); }, false},
        {"no credit (8)", [](ProviderSimProcess& s) { s.Refuse(8); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Reset();
        Db().Execute("DELETE FROM Outbox_High_Auto");
        InsertRows({1});
        c.provider(sim);
        host.setting.Sending.MaxTries = 2;
        Cycle();
        Cycle();
        const Table row =
            Rows(Db(), "SELECT Send_Number_Try, ISNULL(IsNotValid, 0) FROM Outbox_High_Auto");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], "2");
        EXPECT_EQ(row[0][1], c.setAside ? "1" : "0");
        const bool said =
            std::any_of(host.reports.begin(), host.reports.end(), [](const std::string& l) {
                return l.rfind("ID : (1 ) failed 2 times, the last with result ", 0) == 0 &&
                       l.find("; it is not sent again (IsNotValid = 1).") != std::string::npos;
            });
        EXPECT_EQ(said, c.setAside);
        Cycle();
        EXPECT_EQ(sim.StatsValue("SendBatchSms"), c.setAside ? 2 : 3);
    }
}

}  // namespace
