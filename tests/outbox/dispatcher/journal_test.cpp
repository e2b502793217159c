// The send journal: claims, rows in doubt settled with the provider's list, outcomes the
// database refuses, one sender per embedded database, a stop during a hanging call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "outbox/Dispatcher.h"
#include "outbox/JournalSql.h"
#include "outbox/SenderIdentity.h"
#include "outbox/Settlement.h"
#include "outbox/dispatcher/DispatcherFixture.h"

using namespace kavar;
using namespace kavar::test;
namespace fs = std::filesystem;

namespace {

// The journal's cases: those that concern the database once per backend (Journal), those
// of the embedded database alone on SQLite (SQLiteJournal).
class JournalBase : public DispatcherBase {
  protected:
    // [Sending] SettleAfterSec of the program folder; read when the connection opens.
    void SettleAfter(int seconds) {
        std::ofstream(dir.File("KavarConfig.ini"))
            << "[Sending]\r\nSettleAfterSec=" << seconds << "\r\n";
        dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
    }
    Table JournalRows() { return Rows(Db(), "SELECT ID, State FROM Send_Journal ORDER BY ID"); }
    std::string InDoubt(int id, const std::string& why) {
        return "ID : (" + std::to_string(id) +
               " ) is in doubt: the provider may have received it (" + why +
               "). It is settled with the provider's list of sent messages before it is sent "
               "again.";
    }
    std::string RowIdOf(int id) {
        return Rows(Db(),
                    "SELECT RowID FROM Outbox_High_Auto WHERE ID = " + std::to_string(id))[0][0];
    }
    // A claim of another sender, as that sender wrote it.
    void InsertClaim(int id, const std::string& number, const std::string& text,
                     const std::string& owner, long long began, long long settleAfter,
                     long long leaseUntil) {
        Db().Execute(
            "INSERT INTO Send_Journal (RowID, ID, Mobile_Number, Message, Sender, Began, "
            "SettleAfter, Tries, Owner, LeaseUntil, State) VALUES (" +
            RowIdOf(id) + ", " + std::to_string(id) + ", '" + number + "', '" + text +
            "', '30001234', " + std::to_string(began) + ", " + std::to_string(settleAfter) +
            ", 1, " + outbox::QuotedStr(owner) + ", " + std::to_string(leaseUntil) + ", 1)");
    }
    // A trigger that refuses to record an accepted outcome in the outbox row.
    void RefuseAcceptedOutcomes(bool refuse) {
        if (SQLite()) {
            Db().Execute(refuse ? "CREATE TRIGGER no_outcome BEFORE UPDATE OF ResultCode ON "
                                  "Outbox_High_Auto WHEN NEW.ResultCode = 0 BEGIN SELECT "
                                  "RAISE(ABORT, 'outcomes refused'); END"
                                : "DROP TRIGGER no_outcome");
        } else if (refuse) {
            Db().Execute(
                "CREATE FUNCTION no_outcome() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "NEW.ResultCode = 0 THEN RAISE EXCEPTION 'outcomes refused'; END IF; RETURN NEW; "
                "END $$");
            Db().Execute(
                "CREATE TRIGGER no_outcome BEFORE UPDATE OF ResultCode ON Outbox_High_Auto FOR "
                "EACH ROW EXECUTE FUNCTION no_outcome()");
        } else {
            Db().Execute("DROP TRIGGER no_outcome ON Outbox_High_Auto");
            Db().Execute("DROP FUNCTION no_outcome()");
        }
    }
    // The database goes away (the file renamed, the server stopped), and comes back.
    void TakeDatabaseAway(bool away) {
        if (SQLite()) {
            if (away)
                fs::rename(dbPath, dbPath + ".away");
            else
                fs::rename(dbPath + ".away", dbPath);
        } else if (away) {
            database->Cluster().Stop();
        } else {
            database->Cluster().Start();
            database->CloseView();
        }
    }
};

class Journal : public JournalBase, public ::testing::WithParamInterface<test::Backend> {
  protected:
    test::Backend GetBackend() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, Journal,
                         ::testing::Values(test::Backend::SQLite, test::Backend::PostgreSQL),
                         test::BackendParamName());

class SQLiteJournal : public JournalBase {
  protected:
    test::Backend GetBackend() const override { return test::Backend::SQLite; }
};

// A normal cycle (accepted, refused, invalid rows) carries the same lines in the same
// order whether or not the database has the journal; without it one line says so, once.
TEST_P(Journal, ANormalCycleLogsTheSameLinesWithAndWithoutTheJournal) {
    Lines logs[2];
    for (int journal : {1, 0}) {
        if (!journal) Db().Execute("DROP TABLE Send_Journal");
        dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
        sim.Reset();
        sim.SetNextBatchId(700);
        sim.Refuse(8, "SendBatchSms", 1);
        Insert(1, "'09120000001'", "'refused first'");
        Insert(2, "'09120000002'", "'accepted'");
        Insert(3, "''", "'no number'");
        Lines all;
        for (int cycle = 0; cycle < 2; ++cycle) {
            Cycle();
            all.insert(all.end(), host.reports.begin(), host.reports.end());
        }
        logs[journal] = all;
        Db().Execute("DELETE FROM Outbox_High_Auto");
        Db().Execute("DELETE FROM Sent_Item");
    }
    ASSERT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0].front(), outbox::kProtectionOffText);
    EXPECT_EQ(std::count(logs[0].begin(), logs[0].end(), outbox::kProtectionOffText), 1);
    logs[0].erase(logs[0].begin());
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(logs[1],
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 3", Text(8),
                     kDash, Accepted(700), kDash, "ID : (3 ) mobile number is invalid.", kDash,
                     "InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 1",
                     Accepted(701), kDash}));
}

// A row whose request may have reached the provider is never sent again blindly: the next
// cycle asks the provider's list of sent messages.
TEST_P(Journal, ARowInDoubtIsSettledWithTheProvidersListBeforeAnySecondSend) {
    struct Case {
        const char* name;
        std::function<void(ProviderSimProcess&)> firstSend;  // how the first send goes wrong
        std::string why;                                     // in the doubt's line
        int settleAfter;
        bool listUnreadable;  // the provider's list cannot be read in the second cycle
        Lines second;         // the second cycle's lines after the count
        int sends;            // sends the provider got in all
        int accepted;         // sends it took
        int sentItems;        // rows in Sent_Item after the second cycle
    };
    const std::string settledListed =
        "ID : (1 ) in doubt, settled: the provider lists it as sent (SmsId = 900); it is "
        "recorded as accepted.";
    const std::string settledNotListed =
        "ID : (1 ) in doubt, settled: the provider does not list it; it is sent again.";
    const Case cases[] = {
        {"answer cut off after the provider took it: listed",
         [](ProviderSimProcess& s) { s.CloseMidAnswer("SendBatchSms", 1); },
         "its answer could not be read",
         0,
         false,
         {settledListed, kDash},
         1,
         1,
         1},
        {"a gateway's 502, the provider never took it: not listed, sent again",
         [](ProviderSimProcess& s) { s.HttpStatus(502, "SendBatchSms", 1); },
         "its answer could not be read",
         0,
         false,
         {settledNotListed, kDash, Accepted(900), kDash},
         2,
         1,
         1},
        {"not listed, but the provider may list it yet: it waits",
         [](ProviderSimProcess& s) { s.HttpStatus(504, "SendBatchSms", 1); },
         "its answer could not be read",
         3600,
         false,
         {},
         1,
         0,
         0},
        {"the provider's list cannot be read: it waits",
         [](ProviderSimProcess& s) { s.CloseMidAnswer("SendBatchSms", 1); },
         "its answer could not be read",
         0,
         true,
         {"1 row in doubt wait: the provider's list of sent messages cannot be read (HTTP/1.1 "
          "500 Internal Server Error).",
          kDash},
         1,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettleAfter(c.settleAfter);
        sim.Reset();
        sim.SetNextBatchId(900);
        Insert(1, "'09120000001'", "'hello'");
        c.firstSend(sim);
        Cycle();
        EXPECT_EQ(host.reports,
                  (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 1",
                         Text(-1), kDash, InDoubt(1, c.why), kDash}));
        EXPECT_EQ(JournalRows(), (Table{{"1", "2"}}));
        EXPECT_EQ(Rows(Db(), "SELECT ResultCode, Send_Number_Try FROM Outbox_High_Auto"),
                  (Table{{"-1", "1"}}));

        if (c.listUnreadable) sim.HttpStatus(500, "GetMessages");
        Cycle();
        Lines expected = {"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 1"};
        expected.insert(expected.end(), c.second.begin(), c.second.end());
        EXPECT_EQ(host.reports, expected);
        int accepted = 0;
        for (const auto& [number, n] : sim.Recipients()) accepted += static_cast<int>(n);
        EXPECT_EQ(static_cast<int>(Sends().size()), c.sends);
        EXPECT_EQ(accepted, c.accepted);  // never twice
        EXPECT_EQ(Count(Db(), "Sent_Item"), c.sentItems);
        if (c.sentItems == 1) {
            EXPECT_EQ(Rows(Db(), "SELECT ID, SmsID, ResultCode FROM Sent_Item"),
                      (Table{{"900", "900", "0"}}));
            EXPECT_EQ(JournalRows(), Table{});
        } else {
            EXPECT_EQ(JournalRows(), (Table{{"1", "2"}}));
        }
        sim.Normal();
        Db().Execute("DELETE FROM Outbox_High_Auto");
        Db().Execute("DELETE FROM Sent_Item");
        Db().Execute("DELETE FROM Send_Journal");
    }
}

// The database takes the claim but not the accepted outcome: the outcome is kept (in the
// journal, or when even that refuses, in Journal/outcomes), the row is not sent again, and
// the outcome is written once the database takes it.
TEST_P(Journal, AnAcceptedOutcomeTheDatabaseRefusesIsKeptAndWrittenLater) {
    struct Case {
        const char* name;
        std::function<void()> refuse, allow;
        std::string keptIn, recorded;
    };
    const Case cases[] = {
        {"an update the outbox refuses: the journal keeps it",
         [this] { RefuseAcceptedOutcomes(true); }, [this] { RefuseAcceptedOutcomes(false); },
         "the send journal",
         "ID : (1 ) was accepted (SmsId = 950); its outcome, kept in the send journal, is "
         "recorded now."},
        {"a database that went away (file renamed, server stopped): the file keeps it",
         [this] { TakeDatabaseAway(true); }, [this] { TakeDatabaseAway(false); }, "",
         "ID : (1 ) was accepted (SmsId = 950); its outcome, kept while the database did not "
         "take it, is recorded now."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Reset();
        sim.SetNextBatchId(950);
        sim.SetHold(1500);  // the provider takes it at once and answers late
        Insert(1, "'09120000001'", "'hello'");
        std::thread refuser;
        host.onProcessMessages = [&](int) {
            // Once the request is out (the claim is written), before the answer.
            refuser = std::thread([&] {
                while (Sends().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                c.refuse();
            });
        };
        Cycle();
        refuser.join();
        host.onProcessMessages = nullptr;
        sim.SetHold(0);
        const std::string where = c.keptIn.empty() ? dir.File("Journal/outcomes") : c.keptIn;
        ASSERT_GE(host.reports.size(), 2u);
        EXPECT_EQ(host.reports[host.reports.size() - 2],
                  "ID : (1 ) was accepted (SmsId = 950) but the database did not take the "
                  "outcome; it is kept in " +
                      where + " and written once the database takes writes again.");

        Cycle();  // still refused: the row waits, unsent
        c.allow();
        Cycle();
        EXPECT_NE(std::find(host.reports.begin(), host.reports.end(), c.recorded),
                  host.reports.end());
        Cycle();
        EXPECT_EQ(Sends().size(), 1u);
        EXPECT_EQ(Rows(Db(), "SELECT ID, Mobile_Number, Sent_Number_Try FROM Sent_Item"),
                  (Table{{"950", "09120000001", "1"}}));
        EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
        EXPECT_EQ(JournalRows(), Table{});
        EXPECT_FALSE(fs::exists(dir.File("Journal/outcomes")));
        Db().Execute("DELETE FROM Sent_Item");
    }
}

// A stop while the provider hangs: the call is abandoned after the stop's grace, the cycle
// ends and the row is in doubt.
TEST_P(Journal, AStopAbandonsAHangingCallAndLeavesItsRowInDoubt) {
    sim.SetDelay(6000);
    Insert(1, "'09120000001'", "'hello'");
    Insert(2, "'09120000002'", "'hello'");
    std::thread stopper;
    std::chrono::steady_clock::time_point asked;
    host.onProcessMessages = [&](int call) {
        if (call != 1) return;
        stopper = std::thread([&] {
            while (sim.Requests().empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            asked = std::chrono::steady_clock::now();
            dispatcher->CloseConnection();
        });
    };
    Cycle();
    stopper.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GE(took, outbox::TOutboxDispatcher::kStopGrace);
    EXPECT_FALSE(dispatcher->Connected());
    EXPECT_EQ(host.reports.back(), kDash);
    EXPECT_EQ(host.reports[host.reports.size() - 2],
              InDoubt(1, "the call was abandoned at a stop"));
    EXPECT_EQ(JournalRows(), (Table{{"1", "2"}}));
    EXPECT_EQ(Sends().size(), 1u);
}

// Two senders on one embedded database: the second is refused, said once, until the first
// stops.
TEST_F(SQLiteJournal, ASecondSenderOnTheEmbeddedDatabaseIsRefused) {
    Insert(1, "'09120000001'", "'one'");
    Cycle();  // the service-like first sender keeps the lock from now on
    ASSERT_EQ(Count(Db(), "Sent_Item"), 1);

    TestHost second;
    second.setting = host.setting;
    outbox::TOutboxDispatcher other(second);
    Insert(2, "'09120000002'", "'two'");
    for (int cycle = 0; cycle < 2; ++cycle) {
        second.reports.clear();
        other.MultiSendSMS();
        Lines expected = {"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 1"};
        if (cycle == 0) {
            ASSERT_EQ(second.reports.size(), 4u);
            EXPECT_EQ(second.reports[2].rfind("Another sender is sending from this database (", 0),
                      0u);
            EXPECT_NE(second.reports[2].find(std::to_string(getpid())), std::string::npos);
            EXPECT_NE(second.reports[2].find("); this program sends nothing while it does."),
                      std::string::npos);
        } else {
            EXPECT_EQ(second.reports, expected);
        }
    }
    EXPECT_EQ(Count(Db(), "Sent_Item"), 1);
    dispatcher->CloseConnection();
    other.MultiSendSMS();
    EXPECT_EQ(Count(Db(), "Sent_Item"), 2);
}

// The claim of a sender that died mid-send is taken over and settled: as sent when the
// provider lists it, sent again when it does not.
TEST_P(Journal, TheClaimOfASenderThatDiedIsTakenOverAndSettled) {
    // A process of this machine that has ended.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    outbox::TSenderIdentity dead = outbox::ThisSender("SVC", "/elsewhere");
    dead.Pid = gone;
    SettleAfter(0);
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        sim.Reset();
        sim.SetNextBatchId(300);
        if (listed) {
            // The dead sender's request had got through.
            std::int32_t id = 0;
            ASSERT_EQ(TSendSmsWS::SendSms("kavar", "secret", {"09120000001"}, "30001234", "hi",
                                          false, id),
                      0);
        }
        Insert(1, "'09120000001'", "'hi'");
        const long long began = static_cast<long long>(std::time(nullptr)) - 5;
        InsertClaim(1, "09120000001", "hi", dead.Text(), began, began + 3600, began + 3600);
        Cycle();
        ASSERT_GE(host.reports.size(), 4u);
        EXPECT_EQ(host.reports[2], "ID : (1 ) is in doubt: the sender that was sending it (" +
                                       dead.Text() + ") stopped before its outcome was known.");
        EXPECT_EQ(host.reports[4],
                  listed ? "ID : (1 ) in doubt, settled: the provider lists it as sent (SmsId = "
                           "300); it is recorded as accepted."
                         : "ID : (1 ) in doubt, settled: the provider does not list it; it is "
                           "sent again.");
        EXPECT_EQ(Rows(Db(), "SELECT ID FROM Sent_Item"), (Table{{"300"}}));
        EXPECT_EQ(sim.Duplicates(), 0);
        EXPECT_EQ(JournalRows(), Table{});
        Db().Execute("DELETE FROM Sent_Item");
    }
}

// Another sender's claim is taken only when that sender stopped: at once when it is known
// dead, after its lease (the server's clock) when it runs elsewhere, never while it runs.
// The embedded database through the ODBC backend, where its sender lock does not apply.
TEST_P(Journal, AClaimIsTakenOverOnlyFromASenderThatStopped) {
    if (SQLite()) {
        test::UseTestOdbcDrivers();
        host.setting.SQL_ServerName = "odbc:Driver={SQLite3};Database=" + dbPath + ";";
    }
    SettleAfter(0);
    outbox::TSenderIdentity running = outbox::ThisSender("APP", "/another/folder");
    outbox::TSenderIdentity elsewhere = running;
    elsewhere.Host = "another-host";
    const long long now = static_cast<long long>(std::time(nullptr));
    struct Case {
        std::string owner;
        long long leaseUntil;
        bool takenOver;
    } cases[] = {
        {running.Text(), now - 3600, false},  // runs here: its lease does not matter
        {elsewhere.Text(), now + 3600, false},
        {elsewhere.Text(), now - 60, true},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner + " until " + std::to_string(c.leaseUntil));
        ++id;
        const std::string number = "0912000000" + std::to_string(id);
        Insert(id, "'" + number + "'", "'hi'");
        InsertClaim(id, number, "hi", c.owner, now - 120, now - 60, c.leaseUntil);
        Cycle();
        EXPECT_EQ(
            Rows(Db(), "SELECT Owner FROM Send_Journal WHERE ID = " + std::to_string(id)).empty(),
            c.takenOver);
        EXPECT_EQ(sim.Recipients().count(number), c.takenOver ? 1u : 0u);
    }
    EXPECT_EQ(sim.Duplicates(), 0);
}

// Another sender finishes rows while this cycle works from its snapshot of the outbox: a row
// that it sent and moved, or tried and was refused for, is not claimed, sent or reported by
// this cycle; the refused one is tried again by the next.
TEST_P(Journal, WhatAnotherSenderDidSinceTheCycleReadTheOutboxIsNotDoneAgain) {
    sim.SetNextBatchId(70);
    for (int id = 1; id <= 4; ++id) Insert(id, "'0912000000" + std::to_string(id) + "'", "'text'");
    host.onProcessMessages = [&](int call) {
        if (call != 1) return;
        Db().Execute("DELETE FROM Outbox_High_Auto WHERE ID = 2");
        Db().Execute(
            "UPDATE Outbox_High_Auto SET ResultCode = 8, Send_Number_Try = 1 WHERE ID = 3");
    };
    Cycle();
    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 4",
                     Accepted(70), kDash, Accepted(71), kDash}));
    EXPECT_EQ(sim.Recipients(),
              (std::map<std::string, std::size_t>{{"09120000001", 1}, {"09120000004", 1}}));
    host.onProcessMessages = nullptr;
    Cycle();
    EXPECT_EQ(Rows(Db(), "SELECT Mobile_Number, Sent_Number_Try FROM Sent_Item ORDER BY ID"),
              (Table{{"09120000001", "1"}, {"09120000004", "1"}, {"09120000003", "2"}}));
    EXPECT_EQ(JournalRows(), Table{});
    EXPECT_EQ(sim.Duplicates(), 0);
}

// A report that cannot be written (a log file that cannot be) ends the cycle in the
// middle of an accepted row: what was written stays, the next cycle finishes the row, and
// it is not sent twice.
TEST_P(Journal, AReportThatFailsMidRowCostsNoSecondSend) {
    sim.SetNextBatchId(500);
    Insert(1, "'09120000001'", "'one'");
    Insert(2, "'09120000002'", "'two'");
    host.failOn = Accepted(500);
    dispatcher->SetTimerIsActived(true);
    EXPECT_THROW(dispatcher->RunCycleIfActive(), std::runtime_error);
    host.failOn.clear();
    Cycle();
    Cycle();
    EXPECT_EQ(Rows(Db(), "SELECT ID, Mobile_Number FROM Sent_Item ORDER BY ID"),
              (Table{{"500", "09120000001"}, {"501", "09120000002"}}));
    EXPECT_EQ(Sends().size(), 2u);
    EXPECT_EQ(JournalRows(), Table{});
}

// The journal's statements for the servers, checked as texts, one golden file each
// (KAVAR_WRITE_GOLDEN=1 rewrites them): SQL Server's cannot run here; PostgreSQL's also run
// in the tests of each backend, and are kept here to be read beside SQL Server's.
TEST(JournalSql, TheServersStatementsAreTheGoldenTexts) {
    struct Dialect {
        const char* file;
        outbox::TJournalSql sql;
    } dialects[] = {
        {"tsql_journal.txt", outbox::JournalSqlFor(db::Dialect::TSql)},
        {"postgresql_journal.txt", outbox::PostgreSqlJournalSql()},
    };
    for (const Dialect& d : dialects) {
        SCOPED_TRACE(d.file);
        const outbox::TJournalSql& sql = d.sql;
        std::string rendered;
        const auto add = [&](const char* name, const std::string& text) {
            rendered += "== " + std::string(name) + "\n";
            for (char c : text) rendered += c == '\r' ? std::string("<CR>\n") : std::string(1, c);
            rendered += "<END>\n";
        };
        add("Exists", sql.Exists);
        for (const std::string& s : sql.Create) add("Create", s);
        add("ServerNow", sql.ServerNow);
        add("Begin", sql.Begin);
        add("Commit", sql.Commit);
        add("Rollback", sql.Rollback);
        add("Claim", sql.Claim);
        if (!sql.ReleaseAndClaim.empty()) add("ReleaseAndClaim", sql.ReleaseAndClaim);
        add("Release", sql.Release);
        add("Forget", sql.Forget);
        add("MarkDoubt", sql.MarkDoubt);
        add("RecordAccepted", sql.RecordAccepted);
        add("Renew", sql.Renew);
        add("RenewAll", sql.RenewAll);
        add("TakeOverDead", sql.TakeOverDead);
        add("TakeOverExpired", sql.TakeOverExpired);
        add("List", sql.List);
        add("Stranded", sql.Stranded);
        add("UsedIds", outbox::UsedIdsSql(sql, {1001, 1002}));
        add("Holder", sql.HolderPrefix + "42");
        add("UnchangedRow", outbox::UnchangedRowSql(42, 3));
        const std::string golden =
            std::string(KAVAR_SOURCE_DIR) + "/tests/outbox/dispatcher/" + d.file;
        if (getenv("KAVAR_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << rendered;
        std::ifstream in(golden, std::ios::binary);
        std::stringstream expected;
        expected << in.rdbuf();
        EXPECT_EQ(rendered, expected.str());
    }
}

TEST(SenderIdentity, TellsASenderThatRunsFromOneThatStopped) {
    const outbox::TSenderIdentity me = outbox::ThisSender("SVC", "/opt/kavar|sms");
    outbox::TSenderIdentity parsed;
    ASSERT_TRUE(outbox::TSenderIdentity::Parse(me.Text(), parsed));
    EXPECT_EQ(parsed.Text(), me.Text());
    EXPECT_EQ(parsed.Folder, "/opt/kavar|sms");

    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    outbox::TSenderIdentity ended = me, reused = me, rebooted = me, elsewhere = me;
    ended.Pid = gone;
    reused.Start = me.Start + 1;  // the same pid, started later: another process
    rebooted.Boot = "another-boot";
    elsewhere.Host = "another-host";
    struct Case {
        std::string owner;
        outbox::TSenderLife life;
    } cases[] = {
        {me.Text(), outbox::TSenderLife::Alive},
        {ended.Text(), outbox::TSenderLife::Dead},
        {reused.Text(), outbox::TSenderLife::Dead},
        {rebooted.Text(), outbox::TSenderLife::Dead},
        {elsewhere.Text(), outbox::TSenderLife::Elsewhere},
        {"written by another program", outbox::TSenderLife::Elsewhere},
    };
    for (const Case& c : cases) EXPECT_EQ(outbox::LifeOf(c.owner), c.life) << c.owner;
}

TEST(Settlement, AListedMessageIsTheDoubtsOwnOnlyWhenEverythingAgrees) {
    outbox::TDoubt doubt;
    doubt.Mobile = "09121234567";
    doubt.Message = " line one\r\nline two ";
    doubt.Began = 1'700'000'000;
    const auto listed = [](const std::string& to, const std::string& text, std::int64_t at,
                           std::int32_t id = 5) {
        sendsms::TListedMessage m;
        m.Info.Receiver = to;
        m.Info.Content = text;
        m.Info.MessageId = id;
        m.ActionUtc = at;
        return m;
    };
    struct Case {
        const char* name;
        sendsms::TListedMessage message;
        bool same;
    } cases[] = {
        {"the same", listed("09121234567", "line one\r\nline two", doubt.Began + 1), true},
        {"line breaks as LF", listed("09121234567", "line one\nline two", doubt.Began), true},
        {"number in international form", listed("+989121234567", "line one\nline two", doubt.Began),
         true},
        {"within the clock margin", listed("9121234567", "line one\nline two", doubt.Began - 590),
         true},
        {"sent before the send began",
         listed("09121234567", "line one\nline two", doubt.Began - outbox::kClockSkewSec - 1),
         false},
        {"another recipient", listed("09121234568", "line one\nline two", doubt.Began), false},
        {"another text", listed("09121234567", "line one\nline 2", doubt.Began), false},
    };
    for (const Case& c : cases) EXPECT_EQ(outbox::SameMessage(doubt, c.message), c.same) << c.name;

    // Two doubts of the same message, one listed send, one identifier recorded already.
    outbox::TDoubt later = doubt;
    later.Began = doubt.Began + 60;
    const std::vector<sendsms::TListedMessage> list = {
        listed("09121234567", "line one\nline two", doubt.Began + 70, 7),
        listed("09121234567", "line one\nline two", doubt.Began + 2, 6),
    };
    EXPECT_EQ(outbox::MatchDoubts({later, doubt}, list, {}), (std::vector<int>{0, 1}));
    EXPECT_EQ(outbox::MatchDoubts({later, doubt}, list, {6}), (std::vector<int>{-1, 0}));
    EXPECT_EQ(outbox::MatchDoubts({doubt}, {list[1]}, {6}), (std::vector<int>{-1}));
}

}  // namespace
