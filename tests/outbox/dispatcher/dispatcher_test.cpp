/*
 * Drives the outbox dispatcher end to end: a cycle reads Outbox_High_Auto in ID order, flags rows
 * that cannot be sent, sends each remaining row to the provider simulator, writes the outcome into
 * the row and moves accepted rows to Sent_Item, while every report reaches TestHost as a line.
 * Cycle arms the timer flag and calls RunCycleIfActive, and TestHost's ProcessMessages hook lets a
 * test act between rows; in these tests, call n comes before row n's request. Parameterised cases
 * run on SQLite and PostgreSQL, and the other fixtures cover what only one backend shows. Several
 * tests run with and without the Send_Journal table, which decides whether a lost database stops
 * sending or whether outcomes are kept and written later.
 */
#include "outbox/Dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "outbox/dispatcher/DispatcherFixture.h"

using namespace kavar;
namespace fs = std::filesystem;

namespace {

using namespace kavar::test;

INSTANTIATE_TEST_SUITE_P(Backends, Dispatcher,
                         ::testing::Values(test::Backend::SQLite, test::Backend::PostgreSQL),
                         test::BackendParamName());

TEST(Statements, AreTheServersTextsByteForByte) {
    // The statements are compared byte for byte, including the repeated spaces.
    EXPECT_STREQ(outbox::kOutboxQuery,
                 "SELECT * FROM Outbox_High_Auto WHERE IsNull(ResultCode,-1) <> 0   AND "
                 "ISNULL(IsNotValid,0) = 0 ORDER BY ID");
    EXPECT_EQ(outbox::SetSMStoIsNotValidSql("Outbox_High_Auto", 42),
              "UPDATE Outbox_High_Auto SET IsNotValid = 1 WHERE RowID = 42");
    // The arguments are table, RowID, SmsId, ResultCode and tries: (42, 5521, 0, 1) gives SmsId =
    // 5521, ResultCode = 0 and Send_Number_Try = 1.
    EXPECT_EQ(outbox::FinalizedSMSSql("Outbox_High_Auto", 42, 5521, 0, 1),
              "UPDATE Outbox_High_Auto SET    SmsId = 5521 , ResultCode = 0 , Send_Number_Try = 1 "
              "WHERE RowID = 42");
    EXPECT_EQ(outbox::FinalizedSMSSql("Outbox_High_Auto", 3, -1, -1, 12),
              "UPDATE Outbox_High_Auto SET    SmsId = -1 , ResultCode = -1 , Send_Number_Try = 12 "
              "WHERE RowID = 3");
    EXPECT_EQ(outbox::SendedSMSMoveToSendItemSql("Outbox_High_Auto", 42),
              "EXEC [dbo].[SendedSMSMoveToSendItem] 'Outbox_High_Auto',42");
    // A quote inside the table name is doubled, so "It's" becomes 'It''s'.
    EXPECT_EQ(outbox::SendedSMSMoveToSendItemSql("It's", 7),
              "EXEC [dbo].[SendedSMSMoveToSendItem] 'It''s',7");
}

TEST(ConnectionSettingsOf, TakesTheOdbcDriverFromTheSettingsFile) {
    test::TempDir dir;
    TSMSUtil::ApplicationExeName = dir.Path();
    TAppSetting s;
    s.SQL_ServerName = "db1";
    s.SQL_User = "sa";
    s.SQL_Pass = "pw";
    s.SQL_DBName = "Kavar_SMS";
    // With no KavarConfig.ini in the program folder, the driver is FreeTDS.
    EXPECT_EQ(outbox::ConnectionSettingsOf(s).OdbcDriver, "FreeTDS");
    std::ofstream(dir.File("KavarConfig.ini"))
        << "[SETTING]\r\nSQL_ServerName=db1\r\n[Database]\r\nsql_odbcdriver=ODBC Driver 18 for SQL "
           "Server\r\n";
    // The [Database] sql_odbcdriver entry of the settings file replaces the default; the other
    // fields still come from TAppSetting, and DefaultFolder is the program folder.
    auto settings = outbox::ConnectionSettingsOf(s);
    EXPECT_EQ(settings.OdbcDriver, "ODBC Driver 18 for SQL Server");
    EXPECT_EQ(settings.DefaultFolder, dir.Path());
    EXPECT_EQ(settings.Password, "pw");
}

TEST_P(Dispatcher, EmptyOutboxReportsTheConnectionAndTheCountOnly) {
    Cycle();
    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 0"}));
    // Panel traits report only "InitializeDatabase", with no success text and no count.
    host.traits = &outbox::PanelTraits();
    Cycle();
    EXPECT_EQ(host.reports, (Lines{"InitializeDatabase"}));
    EXPECT_TRUE(Sends().empty());
}

TEST_P(Dispatcher, SendsRowsInIdOrderAndMovesAcceptedRowsToSentItem) {
    sim.SetNextBatchId(5521);
    Insert(7, "'09120000007'", "'seven'");
    // Inserted after ID 7 but sent first, because the query orders by ID; the batch ids follow
    // 5521 then 5522 in send order.
    Insert(3, "'09120000003'", "'three & more'",
           ", CustomerID, Send_Number_Try, Auto_Send, ServiceLine, DeliveyCode",
           ", 'C-3', 2, 0, 2, 4");
    Cycle();

    auto sends = Sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_NE(sends[0].Body.find("<a:string>09120000003</a:string>"), std::string::npos);
    // The '&' in the message is escaped as &amp; in the SOAP body.
    EXPECT_NE(sends[0].Body.find("<messageContent>three &amp; more</messageContent>"),
              std::string::npos);
    EXPECT_NE(sends[0].Body.find("<fromNumber>30001234</fromNumber>"), std::string::npos);
    EXPECT_NE(sends[0].Body.find("<isFlash>false</isFlash>"), std::string::npos);
    EXPECT_NE(sends[1].Body.find("<a:string>09120000007</a:string>"), std::string::npos);

    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 2",
                     Accepted(5521), kDash, Accepted(5522), kDash}));
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
    // The Sent_Item ID equals the SmsID, and Sent_Number_Try is the earlier tries plus one (2
    // becomes 3 for row 3, 0 becomes 1 for row 7). Row 7, inserted without them, holds 1 for
    // Auto_Send and ServiceLine.
    EXPECT_EQ(Rows(Db(),
                   "SELECT ID, CustomerID, Mobile_Number, Message, Sent_Number_Try, "
                   "Send_Status, Sms_Index, Delivery_Status, Delivery_Date, Auto_Send, "
                   "ServiceLine, ResultCode, DeliveyCode, SmsID, IsNotValid FROM Sent_Item "
                   "ORDER BY ID"),
              (Table{{"5521", "C-3", "09120000003", "three & more", "3", "NULL", "NULL", "NULL",
                      "NULL", "0", "2", "0", "4", "5521", "NULL"},
                     {"5522", "NULL", "09120000007", "seven", "1", "NULL", "NULL", "NULL", "NULL",
                      "1", "1", "0", "NULL", "5522", "NULL"}}));
}

TEST_P(Dispatcher, FlagsRowsThatCanNeverBeSentAndSkipsThemFromThenOn) {
    // A whitespace-only message, an empty or NULL mobile and a NULL message are each flagged
    // IsNotValid = 1, never sent, and their tries stay 0.
    Insert(1, "'09120000001'", "' \r\n\t '");
    Insert(2, "''", "'hello'");
    Insert(3, "NULL", "'hello'");
    Insert(4, "'09120000004'", "NULL");
    Cycle();
    EXPECT_EQ(
        host.reports,
        (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 4",
               "ID : (1 ) sms message is invalid.", kDash, "ID : (2 ) mobile number is invalid.",
               kDash, "ID : (3 ) mobile number is invalid.", kDash,
               "ID : (4 ) sms message is invalid.", kDash}));
    EXPECT_EQ(Rows(Db(), "SELECT IsNotValid, ResultCode, Send_Number_Try FROM Outbox_High_Auto"),
              (Table(4, {"1", "NULL", "0"})));
    EXPECT_TRUE(Sends().empty());

    host.traits = &outbox::PanelTraits();
    Insert(5, "'09120000005'", "''");
    Cycle();
    // Under panel traits the report is "ID : (5" followed by the panel's own invalid-message text.
    EXPECT_EQ(host.reports, (Lines{"InitializeDatabase", "ID : (5" + kPanelInvalidMessage, kDash}));
    Cycle();
    // Flagged rows are left out by the query's IsNotValid condition, so the next cycle reports
    // nothing about them.
    EXPECT_EQ(host.reports, (Lines{"InitializeDatabase"}));
}

TEST_F(SQLiteDispatcher, ARowWhoseCountCannotBeReadIsReportedAndDoesNotHoldUpTheOthers) {
    // Other programs write the outbox, and an embedded database takes any value.
    Insert(1, "'09120000001'", "'one'", ", Send_Number_Try", ", 'abc'");
    Insert(2, "'09120000002'", "'two'");
    sim.SetNextBatchId(400);
    Cycle();
    // Six lines: the two header lines, row 1's line and dash, and row 2's acceptance and dash.
    ASSERT_EQ(host.reports.size(), 6u);
    EXPECT_EQ(host.reports[2].rfind("ID : (1 ) ", 0), 0u) << host.reports[2];
    EXPECT_NE(host.reports[2].find("Send_Number_Try"), std::string::npos) << host.reports[2];
    EXPECT_EQ(host.reports[4], Accepted(400));
    EXPECT_EQ(Sends().size(), 1u);
    EXPECT_EQ(Rows(Db(), "SELECT ID, Send_Number_Try, ResultCode FROM Outbox_High_Auto"),
              (Table{{"1", "abc", "NULL"}}));
    EXPECT_EQ(Count(Db(), "Sent_Item"), 1);
}

TEST_P(Dispatcher, RetriesARefusedRowInEveryCycleUntilItIsAccepted) {
    // The simulator refuses with code 8 and hands back 77, which the row keeps as its SmsID.
    sim.Refuse("8", "", -1, "77");
    Insert(1, "'09120000001'", "'hello'");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Cycle();
        EXPECT_EQ(host.reports, (Lines{"InitializeDatabase Successfully",
                                       "SMSDataset_High.RecordCount : 1", Text(8), kDash}));
        // Each refused cycle adds one to Send_Number_Try, so attempt n leaves n.
        EXPECT_EQ(Rows(Db(), "SELECT ResultCode, SmsID, Send_Number_Try FROM Outbox_High_Auto"),
                  (Table{{"8", "77", std::to_string(attempt)}}));
        // Stored as numbers, as the statement's literals would be.
        if (SQLite()) {
            EXPECT_EQ(Rows(Db(),
                           "SELECT typeof(ResultCode), typeof(SmsID), typeof(Send_Number_Try) "
                           "FROM Outbox_High_Auto"),
                      (Table{{"integer", "integer", "integer"}}));
        }
    }
    sim.Normal();
    sim.SetNextBatchId(900);
    Cycle();
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
    // Once accepted, the row moves with three tries: two refusals and the accepted send.
    EXPECT_EQ(Rows(Db(), "SELECT ID, Sent_Number_Try, ResultCode FROM Sent_Item"),
              (Table{{"900", "3", "0"}}));
}

TEST_P(Dispatcher, ARowWithoutAnAnswerRecordsItsOwnFailureAndIsTriedAgain) {
    sim.SetNextBatchId(5521);
    Insert(1, "'09120000001'", "'one'");
    Insert(2, "'09120000002'", "'two'");
    Insert(3, "'09120000003'", "'three'");
    host.onProcessMessages = [&](int call) {
        // Call 2 comes before row 2's request, so row 2 meets HTTP 500; call 3 restores the
        // simulator but makes GetIsFlash throw, so row 3 fails before any request.
        if (call == 2) sim.HttpStatus(500);
        if (call == 3) sim.Normal(), host.raiseInSend = true;
    };
    Cycle();
    // A thrown error is first reported with the provider-failure text and its message, then with
    // the -1 status text.
    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 3",
                     Accepted(5521), kDash, Text(-1), kDash, kProviderFailed + "connection reset",
                     kDash, Text(-1), kDash}));
    // Neither failed row inherits the accepted row's identifier or code.
    EXPECT_EQ(Rows(Db(),
                   "SELECT ID, ResultCode, SmsID, Send_Number_Try FROM Outbox_High_Auto "
                   "ORDER BY ID"),
              (Table{{"2", "-1", "0", "1"}, {"3", "-1", "0", "1"}}));
    EXPECT_EQ(Count(Db(), "Sent_Item"), 1);

    host.onProcessMessages = nullptr;
    host.raiseInSend = false;
    Cycle();
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
    // In the next cycle both rows are accepted as 5522 and 5523 on their second try.
    EXPECT_EQ(Rows(Db(), "SELECT ID, Sent_Number_Try FROM Sent_Item ORDER BY ID"),
              (Table{{"5521", "1"}, {"5522", "2"}, {"5523", "2"}}));
}

// An accepted row whose move fails stays in the outbox; it is said once that it cannot move
// for good, and it moves once the cause is gone.
TEST_P(Dispatcher, AFailedMoveIsReportedOnceAndTheRowMovesWhenTheCauseIsGone) {
    const auto stuck = [](int id) {
        return "ID : (" + std::to_string(id) +
               " ) was accepted but cannot be moved to Sent_Item: its SmsID " +
               std::to_string(600 + id) + " is in Sent_Item already. It stays in the outbox.";
    };
    // Service traits first, then panel traits; in each pass Sent_Item already holds the provider's
    // next id, so the move fails on a duplicate key.
    for (bool panel : {false, true}) {
        SCOPED_TRACE(panel ? "panel" : "service");
        host.traits = panel ? &outbox::PanelTraits() : &outbox::ServiceTraits();
        int id = panel ? 2 : 1;
        // The provider's identifier is already a key of Sent_Item.
        sim.SetNextBatchId(600 + id);
        Db().Execute("INSERT INTO Sent_Item (ID) VALUES (" + std::to_string(600 + id) + ")");
        Insert(id, "'0912000000" + std::to_string(id) + "'", "'hello'");
        Cycle();
        Lines expected = {"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 1"};
        // In the panel pass, row 1, still accepted in the outbox from the service pass, is
        // reported as stuck before row 2 is sent.
        if (panel) expected = {"InitializeDatabase", stuck(1), kDash};
        // Each backend reports the duplicate key in its own words.
        const std::string duplicate =
            SQLite() ? "UNIQUE constraint failed: Sent_Item.ID"
                     : "duplicate key value violates unique constraint \"pk_sms_group_sent\" "
                       "DETAIL: Key (id)=(" +
                           std::to_string(600 + id) + ") already exists.";
        for (const std::string& line : Lines{
                 Accepted(600 + id), kDash, "SendedSMSMoveToSendItem Failed. Error = " + duplicate})
            expected.push_back(line);
        if (panel) expected.push_back(kDash);
        EXPECT_EQ(host.reports, expected);
        // The accepted outcome is kept in the outbox row: ResultCode 0, the SmsID and one try.
        EXPECT_EQ(Rows(Db(),
                       "SELECT ResultCode, SmsID, Send_Number_Try FROM Outbox_High_Auto "
                       "WHERE ID = " +
                           std::to_string(id)),
                  (Table{{"0", std::to_string(600 + id), "1"}}));
    }
    // Accepted rows match ResultCode 0 and are excluded by the query's IsNull(ResultCode,-1) <> 0,
    // so they are never sent again.
    Cycle();  // accepted rows are not selected again, nor said twice
    EXPECT_EQ(host.reports, (Lines{"InitializeDatabase", stuck(2), kDash}));
    Cycle();
    EXPECT_EQ(host.reports, (Lines{"InitializeDatabase"}));

    // With 601 freed, row 1 moves in the next cycle without a new send; row 2 stays, because 602
    // is still taken.
    Db().Execute("DELETE FROM Sent_Item WHERE ID = 601");
    Cycle();
    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase",
                     "ID : (1 ) was accepted earlier (SmsId = 601); it is moved to Sent_Item now.",
                     kDash}));
    EXPECT_EQ(Rows(Db(), "SELECT ID FROM Outbox_High_Auto"), (Table{{"2"}}));
    EXPECT_EQ(Rows(Db(), "SELECT ID, Mobile_Number FROM Sent_Item WHERE ID = 601"),
              (Table{{"601", "09120000001"}}));
    EXPECT_EQ(Sends().size(), 2u);
}

TEST_P(Dispatcher, ACycleThatCannotStartReportsWhyInEveryCycle) {
    // A database without the outbox table.
    test::TestDatabase empty(GetBackend(), dir.Path(), "Empty");
    if (SQLite())
        db::Connection().OpenSQLite(empty.Path(), db::Connection::OpenMode::CreateIfMissing);
    else
        empty.Cluster().ResetDatabase("Empty");

    const std::string open = "Exception in open  ADO Connection.";
    struct Case {
        std::string name;
        std::function<void(TestHost&)> setup;
        // The first report starts with `first` and holds `holds`; the dash line follows.
        std::string first, holds;
    };
    std::vector<Case> cases = {
        // A one-character literal is assigned through a temporary: GCC 12 at -O3 misreads the
        // direct assignment as an overlapping copy (-Wrestrict).
        {"no account", [](TestHost& h) { h.setting.SMS_PanelPass = std::string(" "); },
         "sms panel username or password is invalid.", ""},
        {"panel, no account",
         [](TestHost& h) {
             h.traits = &outbox::PanelTraits();
             h.setting.SMS_PanelUser = "";
         },
         kPanelInvalidAccount, ""},
        {"no sender number", [](TestHost& h) { h.setting.SMS_NormalNumber = std::string("\t"); },
         "sms panel sender number is invlid.", ""},
        {"no database", [](TestHost& h) { h.setting.SQL_DBName = "Missing"; },
         open + "Missing : \r",
         SQLite() ? "unable to open database file (" + dir.Path() + "/Missing.sqlite)"
                  : "database \"Missing\" does not exist"},
        {"no outbox table", [](TestHost& h) { h.setting.SQL_DBName = "Empty"; }, kInitQueryFailed,
         SQLite() ? "no such table: Outbox_High_Auto"
                  : "relation \"outbox_high_auto\" does not exist"},
    };
    // Only a server checks passwords, so the refused login runs only on PostgreSQL.
    if (!SQLite())
        cases.push_back({"refused login", [](TestHost& h) { h.setting.SQL_Pass = "wrong"; },
                         open + "Kavar_SMS : \r", "password authentication failed"});
    Insert(1, "'09120000001'", "'hello'");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        h.setting = host.setting;
        c.setup(h);
        // Each case has its own host and dispatcher, so one case's settings never reach another.
        outbox::TOutboxDispatcher d(h);
        // Two cycles show that the reason is reported in each cycle and that the timer flag stays
        // armed.
        for (int cycle = 0; cycle < 2; ++cycle) {
            h.reports.clear();
            d.MultiSendSMS();
            ASSERT_EQ(h.reports.size(), 2u) << ::testing::PrintToString(h.reports);
            // rfind(prefix, 0) == 0 checks that the line starts with the prefix.
            EXPECT_EQ(h.reports[0].rfind(c.first, 0), 0u) << h.reports[0];
            EXPECT_NE(h.reports[0].find(c.holds), std::string::npos) << h.reports[0];
            EXPECT_EQ(h.reports[1], kDash);
            EXPECT_TRUE(d.TimerIsActived());
        }
    }
    EXPECT_TRUE(Sends().empty());
    // No case touched the row.
    EXPECT_EQ(Rows(Db(), "SELECT ResultCode, Send_Number_Try FROM Outbox_High_Auto"),
              (Table{{"NULL", "0"}}));
}

TEST_P(Dispatcher, AnErrorThatEscapesTheCycleStillReArmsTheFlag) {
    Insert(1, "'09120000001'", "'hello'");
    // AddResult throws on the count report, so the error leaves RunCycleIfActive before any send.
    host.failOn = "SMSDataset_High.RecordCount : 1";
    dispatcher->SetTimerIsActived(true);
    EXPECT_THROW(dispatcher->RunCycleIfActive(), std::runtime_error);
    // Even so, the flag is armed again and the cycle is not marked as running, so the next Cycle
    // sends the row.
    EXPECT_TRUE(dispatcher->TimerIsActived());
    EXPECT_FALSE(dispatcher->CycleRunning());
    EXPECT_TRUE(Sends().empty());
    host.failOn.clear();
    Cycle();
    EXPECT_EQ(Count(Db(), "Sent_Item"), 1);
}

TEST_P(Dispatcher, ConnectOnlyOpensTheConnectionWithoutTheQuery) {
    test::TestDatabase fresh(GetBackend(), dir.Path(), "New");
    if (SQLite())
        db::Connection().OpenSQLite(fresh.Path(), db::Connection::OpenMode::CreateIfMissing);
    else
        fresh.Cluster().ResetDatabase("New");
    host.setting.SQL_DBName = "New";
    host.traits = &outbox::PanelTraits();
    // With true, only the connection is opened, so a database without tables still succeeds; after
    // InstallSchema, the full start with false succeeds too.
    EXPECT_TRUE(dispatcher->InitializeDatabase(true));
    EXPECT_TRUE(dispatcher->Connected());
    EXPECT_EQ(host.reports, (Lines{"InitializeDatabase"}));
    // The installer's statements then run on the same connection.
    outbox::InstallSchema(dispatcher->Connection());
    EXPECT_TRUE(dispatcher->InitializeDatabase(false));
    dispatcher->CloseConnection();
}

TEST_F(SQLiteDispatcher, ALostConnectionIsClosedAndOpenedAgainByTheNextCycle) {
    Cycle();
    ASSERT_TRUE(dispatcher->Connected());
    // The file goes away under the open connection (a database restart, for SQLite).
    fs::rename(dbPath, dbPath + ".away");
    Cycle();
    EXPECT_EQ(host.reports,
              (Lines{kInitQueryFailed + "the database file was moved or deleted (" + dbPath + ")",
                     kDash}));
    EXPECT_FALSE(dispatcher->Connected());
    fs::rename(dbPath + ".away", dbPath);
    Insert(1, "'09120000001'", "'hello'");
    Cycle();
    EXPECT_EQ(host.reports[1], "SMSDataset_High.RecordCount : 1");
    EXPECT_EQ(Count(Db(), "Sent_Item"), 1);
}

// The database goes away under a cycle. With the journal nothing more is sent, as its claim
// cannot be written; without it the row in hand is sent, its outcome cannot be written, and
// the cycle ends there instead of sending every later row unrecorded.
TEST_F(SQLiteDispatcher, ALostConnectionMidCycleStopsSendingWhatCannotBeRecorded) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "no journal");
        // The second pass drops Send_Journal and builds a new dispatcher, so no state carries over
        // from the first pass.
        if (!journal) Db().Execute("DROP TABLE Send_Journal");
        dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
        sim.Reset();
        host.processCalls = 0;
        Insert(1, "'09120000001'", "'one'");
        Insert(2, "'09120000002'", "'two'");
        // The RowID appears in the FinalizedSMS failure line.
        const std::string rowId =
            Rows(Db(), "SELECT RowID FROM Outbox_High_Auto WHERE ID = 1")[0][0];
        host.onProcessMessages = [&](int call) {
            // The file goes away at call 1, before row 1's request.
            if (call == 1) fs::rename(dbPath, dbPath + ".away");
        };
        Cycle();
        host.onProcessMessages = nullptr;
        const std::string moved = "the database file was moved or deleted (" + dbPath + ")";
        if (journal) {
            EXPECT_EQ(Sends().size(), 0u);
            EXPECT_EQ(host.reports,
                      (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 2",
                             "ID : (1 ) was not sent: the send journal cannot record it (" + moved +
                                 "). The cycle ends here.",
                             kDash}));
        } else {
            EXPECT_EQ(Sends().size(), 1u);  // row 2 waits for a connection that can record it
            ASSERT_EQ(host.reports.size(), 8u);
            // Without the journal the cycle first reports kProtectionOffText; row 1 is sent, both
            // of its writes fail, and row 2 is not sent.
            EXPECT_EQ(host.reports[0], outbox::kProtectionOffText);
            EXPECT_EQ(host.reports[3],
                      "FinalizedSMS Failed. (Outbox_High_Auto," + rowId + ")Error = " + moved);
            EXPECT_EQ(host.reports[5].rfind(Text(0), 0), 0u);
            EXPECT_EQ(host.reports[7], "SendedSMSMoveToSendItem Failed. Error = " + moved);
        }
        EXPECT_FALSE(dispatcher->Connected());

        fs::rename(dbPath + ".away", dbPath);
        Cycle();
        EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
        // Without the journal the row whose outcome was lost goes out a second time.
        EXPECT_EQ(sim.Duplicates(), journal ? 0 : 1);
        // Clears Sent_Item so the second pass starts from an empty table.
        Db().Execute("DELETE FROM Sent_Item");
    }
}

TEST_P(Dispatcher, TicksDuringACycleNeverStartASecondOne) {
    for (int id = 1; id <= 3; ++id) Insert(id, "'0912000000" + std::to_string(id) + "'", "'x'");
    std::vector<bool> started;
    host.onProcessMessages = [&](int) {
        // The panel's save re-arms the flag from inside the cycle, then a tick arrives.
        dispatcher->SetTimerIsActived(true);
        started.push_back(dispatcher->RunCycleIfActive());
        dispatcher->MultiSendSMS();
    };
    Cycle();
    EXPECT_EQ(started, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(Sends().size(), 3u);
    EXPECT_EQ(
        std::count(host.reports.begin(), host.reports.end(), "SMSDataset_High.RecordCount : 3"), 1);
    EXPECT_EQ(Count(Db(), "Sent_Item"), 3);
}

TEST_P(Dispatcher, ClosingWaitsForTheRowInHandAndEndsTheCycle) {
    for (int id = 1; id <= 4; ++id) Insert(id, "'0912000000" + std::to_string(id) + "'", "'x'");
    // From another thread (the service's stop) while a send is under way.
    sim.SetDelay(200);
    std::thread stopper;
    host.onProcessMessages = [&](int call) {
        // Started at call 1 and joined after Cycle; the references it captures stay valid because
        // the fixture outlives it.
        if (call == 1) stopper = std::thread([&] { dispatcher->CloseConnection(); });
    };
    Cycle();
    stopper.join();
    EXPECT_FALSE(dispatcher->Connected());
    for (const auto& line : host.reports) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
    // Whatever was sent was recorded and moved; the rest is still pending.
    EXPECT_EQ(static_cast<int>(Sends().size()), Count(Db(), "Sent_Item"));
    EXPECT_EQ(Count(Db(), "Sent_Item") + Count(Db(), "Outbox_High_Auto"), 4);

    // From inside the cycle (the panel closing while it processes its messages): the row
    // in hand is not begun.
    sim.SetDelay(0);
    sim.ClearRequests();
    // Closing from inside the cycle stops it before the row in hand is sent; the cycle after that
    // reopens and empties the outbox.
    host.onProcessMessages = [&](int) { dispatcher->CloseConnection(); };
    int pending = Count(Db(), "Outbox_High_Auto");
    ASSERT_GE(pending, 2);
    Cycle();
    EXPECT_EQ(Sends().size(), 0u);
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), pending);
    EXPECT_FALSE(dispatcher->Connected());
    host.onProcessMessages = nullptr;
    Cycle();
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
}

TEST_F(SQLiteDispatcher, RunsTheSameCycleThroughTheOdbcBackend) {
    test::UseTestOdbcDrivers();
    // An "odbc:" server name sends the same SQLite file through the ODBC driver.
    host.setting.SQL_ServerName = "odbc:Driver={SQLite3};Database=" + dbPath + ";";
    sim.SetNextBatchId(42);
    Insert(2, "'09120000002'", "'two'");
    // ID 1 sorts first but is flagged for its empty mobile; ID 2 is accepted as 42.
    Insert(1, "''", "'one'");
    Cycle();
    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 2",
                     "ID : (1 ) mobile number is invalid.", kDash, Accepted(42), kDash}));
    EXPECT_EQ(Rows(Db(), "SELECT ID, Mobile_Number, SmsID FROM Sent_Item"),
              (Table{{"42", "09120000002", "42"}}));
    EXPECT_EQ(Rows(Db(), "SELECT ID, IsNotValid FROM Outbox_High_Auto"), (Table{{"1", "1"}}));
}

}  // namespace

namespace {

// Another session holds an outbox row's lock. With the send journal the claim does not
// wait for it: the row is left for a later cycle, said so, and the cycle sends the others at
// once. Without the journal (the system's own cycle) the outcome's update waits for the
// lock up to the command time-out, fails, is reported, and the cycle ends at that row. In
// both, the row is sent once the lock is gone.
TEST_F(PostgreSqlDispatcher, ARowLockHeldElsewhereCostsTheCycleNoMoreThanTheTimeOut) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "with the journal" : "without the journal");
        if (!journal) {
            Db().Execute("DROP TABLE Send_Journal");
            // Without the journal a new dispatcher is built, as in the SQLite test.
            dispatcher = std::make_unique<outbox::TOutboxDispatcher>(host);
        }
        sim.Reset();
        Insert(1, "'09120000001'", "'locked'");
        Insert(2, "'09120000002'", "'free'");
        const std::string lockedRowId =
            Rows(Db(), "SELECT RowID FROM Outbox_High_Auto WHERE ID = 1")[0][0];
        db::Connection holder;
        holder.Open(database->Settings());
        holder.Execute("BEGIN");
        // FOR UPDATE inside an open transaction holds row 1's lock until COMMIT.
        holder.Execute("SELECT ID FROM Outbox_High_Auto WHERE ID = 1 FOR UPDATE");
        const auto start = std::chrono::steady_clock::now();
        Cycle();
        const auto took = std::chrono::steady_clock::now() - start;
        if (journal) {
            // With the journal the locked row is skipped at once, well inside half the command
            // time-out.
            EXPECT_LT(took, std::chrono::seconds(db::kCommandTimeoutSec / 2));
            EXPECT_EQ(host.reports[2],
                      "ID : (1 ) is locked by another session of the database; it is tried "
                      "again in the next cycle.")
                << ::testing::PrintToString(host.reports);
            EXPECT_EQ(Rows(Db(), "SELECT Mobile_Number FROM Sent_Item"), (Table{{"09120000002"}}));
            EXPECT_EQ(Sends().size(), 1u);  // the locked row's outcome could not be written
        } else {
            // The time-out ended the wait, not the lock's release.
            EXPECT_GE(took, std::chrono::seconds(db::kCommandTimeoutSec - 1));
            EXPECT_LT(took, std::chrono::seconds(db::kCommandTimeoutSec + 10));
            EXPECT_NE(std::find(host.reports.begin(), host.reports.end(),
                                "FinalizedSMS Failed. (Outbox_High_Auto," + lockedRowId +
                                    ")Error = canceling statement due to statement timeout"),
                      host.reports.end())
                << ::testing::PrintToString(host.reports);
        }
        holder.Execute("COMMIT");
        // Two cycles after the lock is released; the counts after them show both rows moved.
        Cycle();
        Cycle();
        EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0) << ::testing::PrintToString(host.reports);
        EXPECT_EQ(Count(Db(), "Sent_Item"), 2);
        Db().Execute("DELETE FROM Sent_Item");
    }
}

// On a server the next row's request goes out while the row before it is being written.
// The database lost in that moment costs neither row: both accepted outcomes are kept, the
// next cycle writes them, and the provider has each message once.
TEST_F(PostgreSqlDispatcher, ADatabaseLostWhileTheNextRequestIsOutLosesNeitherRow) {
    sim.SetNextBatchId(700);
    Insert(1, "'09120000001'", "'one'");
    Insert(2, "'09120000002'", "'two'");
    db::Connection holder;
    holder.Open(database->Settings());
    std::thread cutter;
    bool secondWentOut = false;
    // Call 2 comes after row 1 is answered; row 1 is locked here so its write waits while row 2's
    // request goes out.
    host.onProcessMessages = [&](int call) {
        if (call != 2) return;
        // Row 1 is answered: its outcome now waits behind this lock.
        holder.Execute("BEGIN");
        holder.Execute("SELECT ID FROM Outbox_High_Auto WHERE ID = 1 FOR UPDATE");
        cutter = std::thread([&] {
            // Cut once row 2's request is out and row 1's write waits for the lock.
            const std::string waiting =
                "FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                "current_database()";
            db::Connection admin;
            admin.Open(database->Settings());
            // Ready once two sends are seen and a backend of this database is waiting on a lock;
            // checked every 20 ms for up to 10 s.
            const auto ready = [&] {
                return Sends().size() == 2 &&
                       admin.Query("SELECT pid " + waiting).RecordCount() > 0;
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ready() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Recorded before the cut, then every backend waiting on a lock in this database is
            // terminated.
            secondWentOut = Sends().size() == 2;
            admin.Execute("SELECT pg_terminate_backend(pid) " + waiting);
        });
    };
    Cycle();
    cutter.join();
    EXPECT_TRUE(secondWentOut);
    holder.Execute("COMMIT");
    host.onProcessMessages = nullptr;
    // The cut left nothing written to Sent_Item.
    EXPECT_EQ(Count(Db(), "Sent_Item"), 0);

    Cycle();
    // The batch ids start at 700, so row n was accepted as 699 + n: 700 for row 1 and 701 for row
    // 2.
    const auto replayed = [](int id) {
        return "ID : (" + std::to_string(id) +
               " ) was accepted (SmsId = " + std::to_string(699 + id) +
               "); its outcome, kept while the database did not take it, is recorded now.";
    };
    EXPECT_EQ(host.reports,
              (Lines{"InitializeDatabase Successfully", "SMSDataset_High.RecordCount : 2",
                     replayed(1), kDash, replayed(2), kDash}));
    EXPECT_EQ(Rows(Db(), "SELECT ID, Mobile_Number FROM Sent_Item ORDER BY ID"),
              (Table{{"700", "09120000001"}, {"701", "09120000002"}}));
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
    // The kept outcomes are taken out of Send_Journal once written, and no row is sent a second
    // time.
    EXPECT_EQ(Count(Db(), "Send_Journal"), 0);
    EXPECT_EQ(Sends().size(), 2u);
}

}  // namespace
