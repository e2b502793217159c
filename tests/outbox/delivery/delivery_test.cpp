// The delivery reports job against the provider simulator's delivery states, on a real
// Sent_Item of each backend.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "outbox/DeliveryPoll.h"
#include "outbox/OutboxTestSupport.h"
#include "support/ProviderSimProcess.h"

namespace kavar::test {
namespace {

using Table = std::vector<std::vector<std::string>>;

// Returns the wall-clock time in whole seconds, which the tests shift by fixed offsets (now - 300,
// now + 60) to put each row before, inside or after the poller's window.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The server's default text of a date-time, as the move writes Send_Date.
std::string SendDateText(std::int64_t utc) {
    // Builds "Mon dd yyyy hh:mmAM" in local time, with %2d padding day and hour with a space; for
    // example, 13:05 on 1 Dec 2024 gives "Dec  1 2024  1:05PM". The table is indexed by tm_mon,
    // which runs 0 to 11.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    // Turns the 24-hour clock into a 12-hour one: tm_hour 0 gives 12 (AM), 12 gives 12 (PM), and
    // 13 gives 1 (PM).
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    std::snprintf(buf, sizeof buf, "%s %2d %d %2d:%02d%s", months[tm.tm_mon], tm.tm_mday,
                  tm.tm_year + 1900, hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

TEST(SendDate, BothShapesOfTheServerTextReadAsLocalTime) {
    std::int64_t utc = 0;
    // The text carries no seconds, so now is cut to whole minutes before the round trip; for
    // example, 1000 becomes 960.
    const std::int64_t now = Now() / 60 * 60;
    ASSERT_TRUE(outbox::ParseSendDate(SendDateText(now), utc)) << SendDateText(now);
    EXPECT_EQ(utc, now);
    // ParseSendDate must also read the shape that DeliveryDateText writes, and get the same
    // instant back.
    ASSERT_TRUE(outbox::ParseSendDate(outbox::DeliveryDateText(now), utc));
    EXPECT_EQ(utc, now);

    std::int64_t noon = 0, midnight = 0;
    ASSERT_TRUE(outbox::ParseSendDate("Dec  1 2024 12:05PM", noon));
    ASSERT_TRUE(outbox::ParseSendDate("Dec  1 2024 12:05AM", midnight));
    // 12:05PM minus 12:05AM is exactly 12 hours, which shows that 12AM reads as midnight and 12PM
    // as noon.
    EXPECT_EQ(noon - midnight, 12 * 3600);
    // The ISO shape with a fraction gives the same value as the "12:05AM" text, so the .123 is
    // dropped at one-second resolution.
    ASSERT_TRUE(outbox::ParseSendDate("2024-12-01 00:05:00.123", utc));
    EXPECT_EQ(utc, midnight);

    // Each of these is rejected: empty, a word, day 32, an unknown month, hour 13 with PM, no
    // AM/PM, month 13, and a trailing character.
    for (const char* odd :
         {"", "yesterday", "Dec 32 2024  9:05AM", "Dex  1 2024  9:05AM", "Dec  1 2024 13:05PM",
          "Dec  1 2024  9:05", "2024-13-01 09:05:00", "2024-12-01 09:05:00x"})
        EXPECT_FALSE(outbox::ParseSendDate(odd, utc)) << odd;
}

// Runs once per backend; each test gets its own temp folder, database and simulator, and each
// poller writes its log lines into log_.
class DeliveryTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::PostgreSQL && !PostgresCluster::Wanted())
            GTEST_SKIP() << "KAVAR_TEST_POSTGRESQL=0";
        TSMSUtil::CallerProg = "APP";
        TSMSUtil::ApplicationExeName = dir_.Path();
        database_ = std::make_unique<TestDatabase>(GetParam(), dir_.Path());
        database_->Create();
        // TearDown clears this global endpoint so it does not outlive this fixture's simulator.
        TSendSmsWS::SetEndpoint(sim_.Url(), sim_.Namespace());
        // With a 60 s interval and a 120 s first delay, a row sent at now is not asked at now, but
        // one sent five minutes earlier is.
        settings_.Poll = true;
        settings_.IntervalSec = 60;
        settings_.FirstAfterSec = 120;
    }
    void TearDown() override { TSendSmsWS::SetEndpoint("", ""); }

    db::Connection& Db() { return database_->View(); }

    // The SQL is built by concatenation: a sendDate of "NULL" goes in bare and any other value is
    // quoted, while status and date go in as written, so callers pass "NULL" or an already quoted
    // literal.
    void AddSent(int id, int smsId, const std::string& mobile, const std::string& sendDate,
                 const std::string& status = "NULL", const std::string& date = "NULL") {
        Db().Execute(
            "INSERT INTO Sent_Item (ID, Mobile_Number, Message, Send_Date, SmsID, "
            "Delivery_Status, Delivery_Date) VALUES (" +
            std::to_string(id) + ", '" + mobile + "', 'text', " +
            (sendDate == "NULL" ? sendDate : "'" + sendDate + "'") + ", " + std::to_string(smsId) +
            ", " + status + ", " + date + ")");
    }

    // One whole round at `now`; the batch ids asked, in order.
    std::vector<std::string> Round(outbox::TDeliveryPoller& poller, std::int64_t now) {
        // Counts the requests made so far, so that only this round's requests are collected below.
        const auto since = sim_.Requests().size();
        // Steps the poller until it no longer reports Busy, so one Round covers everything due at
        // `now`.
        do poller.Step(Db(), "user", "pass", now);
        while (poller.Busy());
        std::vector<std::string> asked;
        const auto requests = sim_.Requests();
        for (std::size_t i = since; i < requests.size(); ++i) {
            const std::string& body = requests[i].Body;
            // 12 is the length of "<batchSmsId>"; the id is the text from there up to the next
            // '<'.
            const auto at = body.find("<batchSmsId>") + 12;
            asked.push_back(body.substr(at, body.find('<', at) - at));
        }
        return asked;
    }

    // Gives the row's Delivery_Status and whether Delivery_Date is set, as 'done', or still NULL,
    // as 'open'.
    Table State(int id) {
        return Rows(Db(),
                    "SELECT Delivery_Status, CASE WHEN Delivery_Date IS NULL THEN 'open' "
                    "ELSE 'done' END FROM Sent_Item WHERE ID = " +
                        std::to_string(id));
    }

    TempDir dir_;
    std::unique_ptr<TestDatabase> database_;
    ProviderSimProcess sim_;
    outbox::TDeliverySettings settings_;
    outbox::TOpenGate gate_;
    std::vector<std::string> log_;
    // The log callback captures this, so a poller must not outlive the fixture.
    outbox::TDeliveryPoller MakePoller() {
        return outbox::TDeliveryPoller(
            settings_, [this](const std::string& line) { log_.push_back(line); }, gate_);
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, DeliveryTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         BackendParamName());

TEST_P(DeliveryTest, FinalStatesEndTheAskingOthersAreWrittenAndAskedAgain) {
    const std::int64_t now = Now();
    const std::string fiveMinutesAgo = SendDateText(now - 300);
    struct Row {
        int id;
        const char* mobile;
        std::string sendDate;
        const char* before;                    // Delivery_Status before
        std::vector<std::string> simStatuses;  // empty: the batch is unknown to the provider
        // Handed to SetDelivery as it stands.
        const char* timeline;
        bool asked;
        Table after;
    };
    // Rows 1, 2 and 7 end done with their state and row 3 stays open on state 5; row 4's batch is
    // unknown to the simulator and ends done with -2. Rows 8 to 12 are not asked: 8 was sent at
    // now, 9 nine days ago, 10 has an unreadable date, 11 has none, and 12 already holds 9
    // although its date is in the other accepted shape.
    const Row rows[] = {
        {1, "0912001", fiveMinutesAgo, "NULL", {"1"}, "", true, {{"1", "done"}}},
        {2, "0912002", fiveMinutesAgo, "NULL", {"2"}, "", true, {{"2", "done"}}},
        {3, "0912003", fiveMinutesAgo, "NULL", {"5"}, "", true, {{"5", "open"}}},
        {4, "0912004", fiveMinutesAgo, "NULL", {}, "", true, {{"-2", "done"}}},
        // The week is over: the last state stands, the asking ends.
        {5, "0912005", fiveMinutesAgo, "0", {"0"}, "0:-3", true, {{"0", "done"}}},
        {6, "0912006", fiveMinutesAgo, "NULL", {"1"}, "0:-5", true, {{"NULL", "open"}}},
        // The number in another form, alone in its batch.
        {7, "0912007", fiveMinutesAgo, "NULL", {"7"}, "", true, {{"7", "done"}}},
        {8, "0912008", SendDateText(now), "NULL", {"1"}, "", false, {{"NULL", "open"}}},
        {9, "0912009", SendDateText(now - 9 * 86400), "NULL", {"1"}, "", false, {{"NULL", "open"}}},
        {10, "0912010", "yesterday", "NULL", {"1"}, "", false, {{"NULL", "open"}}},
        {11, "0912011", "NULL", "NULL", {"1"}, "", false, {{"NULL", "open"}}},
        {12,
         "0912012",
         outbox::DeliveryDateText(now - 600),
         "9",
         {"1"},
         "",
         false,
         {{"9", "open"}}},
    };
    for (const Row& r : rows) {
        // SmsID is 5000 + ID, so the expected batch list follows from the table; for example, row
        // 3 is asked as "5003".
        const int smsId = 5000 + r.id;
        AddSent(r.id, smsId, r.mobile, r.sendDate, r.before);
        if (!r.simStatuses.empty())
            sim_.SetDelivery(smsId, {r.id == 7 ? std::string("98") + (r.mobile + 1) : r.mobile},
                             r.simStatuses, r.timeline);
    }
    // A negative SmsID is never asked and the row stays open.
    AddSent(13, -13, "0912013", fiveMinutesAgo);  // marked as sent by hand
    // Delivery_Date is already set, so row 14 counts as done and is not asked.
    AddSent(14, 5014, "0912014", fiveMinutesAgo, "NULL", "'2024-01-01 00:00:00'");  // done

    auto poller = MakePoller();
    const std::vector<std::string> asked = Round(poller, now);
    std::vector<std::string> expected;
    for (const Row& r : rows)
        if (r.asked) expected.push_back(std::to_string(5000 + r.id));
    // The table is in ID order, so the expected list is too.
    EXPECT_EQ(asked, expected);  // oldest (lowest ID) first, each once
    for (const Row& r : rows) EXPECT_EQ(State(r.id), r.after) << "ID " << r.id;
    EXPECT_EQ(State(13), (Table{{"NULL", "open"}}));
    // gtest evaluates the streamed message only when the expectation fails, so front() is read
    // only when log_ holds a line.
    EXPECT_TRUE(log_.empty()) << log_.front();

    // Within the interval nothing is asked; after it, only the rows still open.
    EXPECT_TRUE(Round(poller, now + 30).empty());
    // Batch 5003 now reaches final state 1, so the next round closes row 3.
    sim_.SetDelivery(5003, {"0912003"}, {"1"});
    // At now + 60 only rows 3 and 6 are open and inside the window; row 8 is still under 120 s
    // old.
    EXPECT_EQ(Round(poller, now + 60), (std::vector<std::string>{"5003", "5006"}));
    EXPECT_EQ(State(3), (Table{{"1", "done"}}));
    // Delivery_Date is written in a form that ParseSendDate reads, and it holds the round's `now`
    // to within 5 seconds.
    const Table date = Rows(Db(), "SELECT Delivery_Date FROM Sent_Item WHERE ID = 1");
    std::int64_t answered = 0;
    ASSERT_TRUE(outbox::ParseSendDate(date[0][0], answered)) << date[0][0];
    EXPECT_LE(std::abs(answered - now), 5);
}

TEST_P(DeliveryTest, AStateThatChangesIsFollowedToTheFinalOne) {
    // With no first delay, a row sent at now is asked in the first round.
    settings_.FirstAfterSec = 0;
    const std::int64_t now = Now();
    AddSent(1, 7001, "0912001", SendDateText(now));
    auto poller = MakePoller();
    // Too early, then with the operator, then delivered; one round an interval apart each.
    const std::pair<const char*, Table> rounds[] = {
        {"0:-5", {{"NULL", "open"}}}, {"", {{"5", "open"}}}, {"", {{"1", "done"}}}};
    // The rounds run at now, now + 60 and now + 120: state 0 with its timeline writes nothing, 5
    // is written but stays open, and 1 is written and closes the row.
    const char* const states[] = {"0", "5", "1"};
    for (int i = 0; i < 3; ++i) {
        sim_.SetDelivery(7001, {"0912001"}, {states[i]}, rounds[i].first);
        EXPECT_EQ(Round(poller, now + 60 * i), (std::vector<std::string>{"7001"}));
        EXPECT_EQ(State(1), rounds[i].second) << "round " << i;
    }
    // Once the row is done, the next interval asks nothing.
    EXPECT_TRUE(Round(poller, now + 180).empty());
}

TEST_P(DeliveryTest, AFailureLeavesTheRowWithOneLineAndItIsAskedAgain) {
    const std::int64_t now = Now();
    AddSent(1, 8001, "0912001", SendDateText(now - 600));
    sim_.SetDelivery(8001, {"0912001"}, {"1"});
    auto poller = MakePoller();

    // The provider fails: the client's own line, nothing written.
    sim_.HttpStatus(500, "GetBatchDelivery", 1);
    EXPECT_EQ(Round(poller, now).size(), 1u);
    EXPECT_EQ(State(1), (Table{{"NULL", "open"}}));

    // The database refuses the write: one line of the job, nothing written.
    if (GetParam() == Backend::SQLite) {
        Db().Execute(
            "CREATE TRIGGER refuse BEFORE UPDATE ON Sent_Item BEGIN SELECT "
            "RAISE(ABORT, 'Sent_Item is read-only'); END");
    } else {
        Db().Execute(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
            "'Sent_Item is read-only'; END $$ LANGUAGE plpgsql");
        Db().Execute(
            "CREATE TRIGGER refuse BEFORE UPDATE ON Sent_Item FOR EACH ROW EXECUTE "
            "FUNCTION refuse()");
    }
    // One interval later the row is asked again; the refused update leaves one job line that
    // carries the database's error text.
    EXPECT_EQ(Round(poller, now + 60).size(), 1u);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("Sent_Item is read-only"), std::string::npos) << log_[0];
    EXPECT_EQ(State(1), (Table{{"NULL", "open"}}));

    // PostgreSQL names a trigger together with its table, so the DROP statement differs.
    Db().Execute(GetParam() == Backend::SQLite ? "DROP TRIGGER refuse"
                                               : "DROP TRIGGER refuse ON Sent_Item");
    EXPECT_EQ(Round(poller, now + 120).size(), 1u);
    EXPECT_EQ(State(1), (Table{{"1", "done"}}));
    // The successful write adds no line.
    EXPECT_EQ(log_.size(), 1u);
}

// The embedded database keeps what other programs write, whatever the column's type.
TEST(DeliveryOdd, RowsWithValuesNoServerColumnHoldsAreSkippedWithOneLine) {
    TempDir dir;
    TestDatabase database(Backend::SQLite, dir.Path());
    database.Create();
    ProviderSimProcess sim;
    TSendSmsWS::SetEndpoint(sim.Url(), sim.Namespace());
    TSMSUtil::CallerProg = "APP";
    TSMSUtil::ApplicationExeName = dir.Path();
    const std::string sent = SendDateText(Now() - 600);
    db::Connection& c = database.View();
    // SQLite keeps the text '12abc' in SmsID and 'x' in Delivery_Status; both rows are skipped,
    // while row 3, with a NULL mobile, is still asked.
    c.Execute("INSERT INTO Sent_Item (ID, Mobile_Number, Send_Date, SmsID) VALUES (1, '0912', '" +
              sent + "', '12abc')");
    c.Execute(
        "INSERT INTO Sent_Item (ID, Mobile_Number, Send_Date, SmsID, Delivery_Status) "
        "VALUES (2, '0912', '" +
        sent + "', 9002, 'x')");
    c.Execute("INSERT INTO Sent_Item (ID, Mobile_Number, Send_Date, SmsID) VALUES (3, NULL, '" +
              sent + "', 9003)");
    sim.SetDelivery(9003, {"0912"}, {"2"});
    std::vector<std::string> log;
    outbox::TOpenGate gate;
    outbox::TDeliveryPoller poller(
        {true, 60, 120, 0}, [&](const std::string& l) { log.push_back(l); }, gate);
    // The rows were sent 600 s ago, past the 120 s first delay used here.
    do poller.Step(c, "user", "pass", Now());
    while (poller.Busy());
    ASSERT_EQ(log.size(), 1u);
    // One line covers both odd rows.
    EXPECT_NE(log[0].find("2 rows of Sent_Item are not asked about"), std::string::npos) << log[0];
    // A row without a number takes the state of its one-number batch.
    EXPECT_EQ(Rows(c, "SELECT Delivery_Status FROM Sent_Item WHERE ID = 3"), (Table{{"2"}}));
    // There is no fixture TearDown here, so the global endpoint is cleared by hand.
    TSendSmsWS::SetEndpoint("", "");
}

// The rate limit's gate: no token, no call; the row waits for the next step.
TEST(DeliveryGate, NoCallWithoutAToken) {
    struct Gate : outbox::TCallGate {
        int tokens = 0;
        // Grants a call and takes a token only while tokens > 0; at 0 it refuses without going
        // negative, so one token allows exactly one call.
        bool TryTake() override { return tokens > 0 && tokens-- > 0; }
    } gate;
    TempDir dir;
    TestDatabase database(Backend::SQLite, dir.Path());
    database.Create();
    ProviderSimProcess sim;
    TSendSmsWS::SetEndpoint(sim.Url(), sim.Namespace());
    db::Connection& c = database.View();
    c.Execute("INSERT INTO Sent_Item (ID, Mobile_Number, Send_Date, SmsID) VALUES (1, '0912', '" +
              SendDateText(Now() - 600) + "', 9001)");
    outbox::TDeliveryPoller poller(
        {true, 60, 120, 0}, [](const std::string&) {}, gate);
    // With no token the step asks nothing and the poller stays Busy, so the row waits.
    EXPECT_FALSE(poller.Step(c, "user", "pass", Now()).Asked);
    EXPECT_TRUE(poller.Busy());
    gate.tokens = 1;
    EXPECT_TRUE(poller.Step(c, "user", "pass", Now()).Asked);
    // The single token produced exactly one request to the simulator.
    EXPECT_EQ(sim.Requests().size(), 1u);
    TSendSmsWS::SetEndpoint("", "");
}

}  // namespace
}  // namespace kavar::test
