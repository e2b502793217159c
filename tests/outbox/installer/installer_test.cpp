/*
 * Tests the database installer on three backends. For SQL Server, no server is contacted:
 * RecordingConnections logs each statement together with the connection it was sent to. The tests
 * compare that log against a golden file, count statements per connection for several existence,
 * switch and failure cases, and check how names are quoted. The SQLite and PostgreSQL fixtures run
 * the installer for real, checking creation, repeat runs, upgrades of older tables and failures.
 * Each fixture keeps a Host (whose reports collect AddResult lines), a master connection and a
 * dispatcher across its Install calls, so a second run reuses the first run's connections.
 */
#include "outbox/Installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "outbox/OutboxTestSupport.h"
#include "outbox/Schema.h"

using namespace kavar;
using kavar::test::Count;
using kavar::test::Rows;
using Table = std::vector<std::vector<std::string>>;

namespace {

// ---------------------------------------------------------------------------------------
// The SQL Server run. No server runs here, so its statements are recorded.

struct Recorded {
    std::string where;  // "master query", "master", "switch", "database"
    // Empty for a "switch" entry, which carries no statement.
    std::string sql;
};

// Stands in for the server connections: both sides answer with the TSql dialect, so the installer
// writes SQL Server statements, and every call is appended to log in call order. The embedded
// stages report a test failure instead of throwing, so a wrong path shows up without changing the
// run's control flow.
class RecordingConnections : public outbox::TInstallConnections {
  public:
    // Returned by every existence query whatever its text; true makes the installer skip the 30
    // creation statements on master.
    bool databaseExists = false;
    // False makes the installer raise before it sends any statement inside the database.
    bool switchSucceeds = true;
    std::string failOn;  // a statement the server refuses
    // Filled in call order; Render and the per-connection counts read it after the run.
    std::vector<Recorded> log;

    db::Dialect OpenMaster() override { return db::Dialect::TSql; }
    // The query is logged before the answer, so even a run that fails early starts with a "master
    // query" entry.
    bool MasterQueryHasRows(const std::string& sql) override {
        Run("master query", sql);
        return databaseExists;
    }
    void MasterExecute(const std::string& sql) override { Run("master", sql); }
    void CreateEmbeddedDatabase() override { ADD_FAILURE() << "embedded stage on a server"; }
    // The switch is logged whether or not it succeeds, so a failed switch still counts one
    // "switch" entry.
    bool SwitchToDatabase() override {
        log.push_back({"switch", ""});
        return switchSucceeds;
    }
    db::Dialect DatabaseDialect() override { return db::Dialect::TSql; }
    void DatabaseExecute(const std::string& sql) override { Run("database", sql); }
    void UpgradeEmbeddedDatabase() override { ADD_FAILURE() << "embedded stage on a server"; }

  private:
    // Logs first and throws afterwards, so a refused statement still counts. With failOn set to
    // creation[5], five statements succeed and the sixth is logged and refused: six "master"
    // entries.
    void Run(const std::string& where, const std::string& sql) {
        log.push_back({where, sql});
        // substr(0, 20) keeps the message short; a shorter statement is taken whole.
        if (sql == failOn) throw db::EDatabaseError("refused: " + sql.substr(0, 20));
    }
};

// One block per statement: a header naming the connection, then the text with every CR
// and tab shown as <CR>/<TAB> (a CR also ends the line here) and <END> after its last
// character, so trailing blanks are visible too.
std::string Render(const std::vector<Recorded>& log) {
    std::string out;
    for (const Recorded& r : log) {
        out += "== " + r.where + "\n";
        // A switch entry gets only its header, with no text and no <END>.
        if (r.where == "switch") continue;
        for (char c : r.sql) {
            // A CR is shown and also starts a new line, so the golden file breaks where the
            // statement does. An LF is only marked, so LF-only text stays on one line of the file.
            if (c == '\r')
                out += "<CR>\n";
            else if (c == '\t')
                out += "<TAB>";
            else if (c == '\n')
                out += "<LF>";
            else
                out += c;
        }
        out += "<END>\n";
    }
    return out;
}

// Binary mode, so CR bytes in the golden file reach the comparison unchanged and match Render's
// output.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// databaseExists keeps its default false, so this is the full run: existence query, creation,
// switch, schema.
TEST(TSqlInstall, AFreshDatabaseGetsEveryStatementInOrder) {
    RecordingConnections c;
    outbox::InstallDatabase("Kavar_SMS", c);
    const std::string golden =
        std::string(KAVAR_SOURCE_DIR) + "/tests/outbox/installer/tsql_fresh_Kavar_SMS.txt";
    const std::string rendered = Render(c.log);
    // With KAVAR_WRITE_GOLDEN set, the golden file is first overwritten with this run's output.
    // The comparison then passes, and the run serves to regenerate the file.
    if (getenv("KAVAR_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << rendered;
    EXPECT_EQ(rendered, ReadFile(golden));
    // 1 existence query + 30 creation statements on master + 1 switch + 44 statements inside the
    // database = 76 entries.
    ASSERT_EQ(c.log.size(), 1u + 30u + 1u + 44u);
}

// Where each run stops and what it leaves out.
TEST(TSqlInstall, TheExistenceTestTheSwitchAndFailuresDecideWhatRuns) {
    // Built by the same generators the installer uses, so picking creation[5] or inside[10] gives
    // the exact text that failOn must match.
    const std::vector<std::string> creation = outbox::TSqlCreateDatabase("Kavar_SMS");
    const std::vector<std::string> inside = outbox::TSqlSchema().All();
    struct Case {
        const char* name;
        bool exists;
        bool switches;
        std::string failOn;
        std::size_t master, switched, database;  // statements run on each side
        bool raises;
    } cases[] = {
        {"existing database: no creation, no options", true, true, "", 0, 1, 44, false},
        {"failed switch: nothing inside, nothing on master", false, false, "", 30, 1, 0, true},
        {"failed option: the run ends there", false, true, creation[5], 6, 0, 0, true},
        {"failed table: later statements not sent", true, true, inside[10], 0, 1, 11, true},
        {"failed procedure drop: no creation", true, true, inside[41], 0, 1, 42, true},
    };
    // A new RecordingConnections for each case, so logs and flags do not carry over between cases.
    for (const Case& k : cases) {
        RecordingConnections c;
        c.databaseExists = k.exists;
        c.switchSucceeds = k.switches;
        c.failOn = k.failOn;
        bool raised = false;
        try {
            outbox::InstallDatabase("Kavar_SMS", c);
        } catch (const db::EDatabaseError& e) {
            raised = true;
            // The message is checked only for a failed switch. Other failures carry the double's
            // "refused: …" text.
            if (!k.switches) {
                EXPECT_STREQ(e.what(),
                             "Could not connect to the database Kavar_SMS; the installation "
                             "stopped before its tables.");
            }
        }
        std::size_t master = 0, switched = 0, database = 0;
        // Each bool adds 0 or 1. For inside[10], statements 0–10 are sent and the 11th is refused,
        // so database = 11; for inside[41], 42.
        for (const Recorded& r : c.log) {
            master += r.where == "master";
            switched += r.where == "switch";
            database += r.where == "database";
        }
        // The existence query comes first in every case, including the ones that raise.
        EXPECT_EQ(c.log.front().where, "master query") << k.name;
        EXPECT_EQ(master, k.master) << k.name;
        EXPECT_EQ(switched, k.switched) << k.name;
        EXPECT_EQ(database, k.database) << k.name;
        EXPECT_EQ(raised, k.raises) << k.name;
    }
}

// Each kind of quoting doubles only its own delimiter. A string literal doubles the quote
// ('O''Ha]ra SMS'), and a bracketed name doubles the closing bracket ([O'Ha]]ra SMS]).
TEST(TSqlInstall, ANameWithQuotesAndBracketsStaysOneNameInEveryStatement) {
    RecordingConnections c;
    outbox::InstallDatabase("O'Ha]ra SMS", c);
    EXPECT_EQ(c.log[0].sql, "SELECT * FROM master..sysdatabases WHERE [name] ='O''Ha]ra SMS'");
    EXPECT_EQ(c.log[1].sql, "CREATE DATABASE [O'Ha]]ra SMS]");
    EXPECT_EQ(c.log[2].sql, "ALTER DATABASE [O'Ha]]ra SMS] SET COMPATIBILITY_LEVEL = 100");
    // This statement holds the name inside a longer text with leading blanks, so only its presence
    // is checked.
    EXPECT_NE(c.log[3].sql.find("   EXEC [O'Ha]]ra SMS].[dbo].[sp_fulltext_database]"),
              std::string::npos);
    // Entry 30 is the last creation statement: entry 0 is the query and entries 1–30 are the
    // creation. Its N'…' literal doubles the quote just as the first query does.
    EXPECT_EQ(c.log[30].sql, "EXEC sys.sp_db_vardecimal_storage_format N'O''Ha]ra SMS', N'ON'");
}

// The master settings keep the configured server, user and password but name Master as the
// database. In the ODBC string, each value is wrapped in braces and a closing brace inside it is
// doubled, so p;}x becomes {p;}}x} and its ; stays part of the password.
TEST(MasterConnection, IsTheConfiguredServerOnItsMasterDatabase) {
    test::TempDir dir;
    TSMSUtil::ApplicationExeName = dir.Path();
    TAppSetting s;
    s.SQL_ServerName = "db1\\SQLEXPRESS";
    s.SQL_User = "sa";
    s.SQL_Pass = "p;}x";
    s.SQL_DBName = "Kavar_SMS";
    EXPECT_EQ(db::ResolveTarget(outbox::MasterConnectionSettingsOf(s)).OdbcConnectString,
              "Driver={FreeTDS};Server={db1\\SQLEXPRESS};Database={Master};UID={sa};"
              "PWD={p;}}x};ClientCharset=UTF-8;");
}

// ---------------------------------------------------------------------------------------
// The embedded database, for real.

class Host : public outbox::TOutboxHost {
  public:
    // GetAppSetting returns this by value, so a test changes it before calling Install.
    TAppSetting setting;
    std::vector<std::string> reports;
    const outbox::TOutboxHostTraits& Traits() const override { return outbox::PanelTraits(); }
    // Messages are kept in arrival order; the flag is ignored.
    void AddResult(const std::string& msg, bool) override { reports.push_back(msg); }
    TAppSetting GetAppSetting() override { return setting; }
    std::string GetPanelUser() override { return {}; }
    std::string GetPanelPass() override { return {}; }
    std::string GetActiveNumber() override { return {}; }
    bool GetIsFlash() override { return false; }
    void ProcessMessages() override {}
};

// Runs the installer for real on an SQLite file. The server name "sqlite:" selects the embedded
// backend, and the file is expected at dir.File(name + ".sqlite").
class SQLiteInstall : public ::testing::Test {
  protected:
    SQLiteInstall() {
        // Set before anything resolves the database path, so the file is expected inside the
        // temporary directory. AnEmptyNameCreatesNothing relies on that directory staying empty.
        TSMSUtil::ApplicationExeName = dir.Path();
        host.setting.SQL_ServerName = "sqlite:";
        host.setting.SQL_DBName = "Kavar_SMS";
        path = dir.File("Kavar_SMS.sqlite");
    }

    // The same master and dispatcher are passed on every call, so a repeated Install finds the
    // connections the previous run left.
    void Install() { outbox::InstallDatabase(host.setting, master, dispatcher); }

    // The test's own connection, opened afresh.
    db::Connection& Db() {
        // Reopened on each call, so every check reads the file as the installer left it.
        own.OpenSQLite(path);
        return own;
    }

    // Column names in declaration order (row[1] of table_info). A missing table gives no rows, so
    // the list is empty.
    std::vector<std::string> Columns(const std::string& table) {
        std::vector<std::string> names;
        for (auto& row : Rows(Db(), "PRAGMA table_info([" + table + "])")) names.push_back(row[1]);
        return names;
    }

    // Everything a run could change: the schema's objects and every row of every table.
    Table Snapshot() {
        // The sql column is included, so a rebuild that rewrites a CREATE text shows up as a
        // difference. sqlite_sequence counts as a table, so a changed AUTOINCREMENT mark shows up
        // too.
        Table all = Rows(Db(), "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
        for (auto& row : Rows(Db(), "SELECT name FROM sqlite_master WHERE type = 'table'"))
            for (auto& data : Rows(Db(), "SELECT * FROM [" + row[0] + "]")) {
                // The table name is put in front of each data row, so rows of different tables
                // stay apart in the comparison.
                data.insert(data.begin(), row[0]);
                all.push_back(data);
            }
        return all;
    }

    test::TempDir dir;
    Host host;
    db::Connection master;
    // Built from host, which must be declared above it because members are initialised in
    // declaration order.
    outbox::TOutboxDispatcher dispatcher{host};
    std::string path;
    db::Connection own;
};

TEST_F(SQLiteInstall, CreatesTheFileWithItsOptionsAndAWorkingSchema) {
    Install();
    // A fresh file reports only the dispatcher's line for its initialisation.
    EXPECT_EQ(host.reports, (std::vector<std::string>{"InitializeDatabase"}));
    EXPECT_EQ(Rows(Db(), "PRAGMA journal_mode"), (Table{{"wal"}}));
    EXPECT_EQ(Rows(Db(), "PRAGMA page_size"), (Table{{"4096"}}));
    EXPECT_EQ(Rows(Db(), "PRAGMA auto_vacuum"), (Table{{"0"}}));
    EXPECT_EQ(Rows(Db(),
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                   "'sqlite%'"),
              (Table{{"13"}}));  // the twelve and the send journal
    EXPECT_EQ(Columns("Sent_Item").back(), "IsNotValid");
    EXPECT_EQ(Columns("Outbox_Low_Auto").back(), "RowID");

    // Defaults, the identity and the move, on the dispatcher's own connection.
    db::Connection& AC = dispatcher.Connection();
    // Only ID, number and SmsID are given. The move of RowID 1 (the first identity value) must
    // fill the rest: Sent_Item's ID comes from SmsID 99, the try count 0 and Auto_Send and
    // ServiceLine 1 come from the defaults.
    AC.Execute("INSERT INTO Outbox_High_Auto (ID, Mobile_Number, SmsID) VALUES (7, '0912', 99)");
    dispatcher.SendedSMSMoveToSendItem("Outbox_High_Auto", 1);
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 0);
    EXPECT_EQ(Rows(Db(),
                   "SELECT ID, Mobile_Number, Sent_Number_Try, Auto_Send, ServiceLine "
                   "FROM Sent_Item"),
              (Table{{"99", "0912", "0", "1", "1"}}));
    // The server connection is an in-memory database, kept open for the next run.
    EXPECT_TRUE(master.Connected());
    // An in-memory SQLite database lists an empty file name for main.
    EXPECT_EQ(Rows(master, "SELECT file FROM pragma_database_list WHERE name = 'main'"),
              (Table{{""}}));
}

TEST_F(SQLiteInstall, ASecondRunChangesNothingAndReusesTheServerConnection) {
    Install();
    // Inserting two rows and deleting one leaves the identity mark at 2 in sqlite_sequence, which
    // Snapshot then records.
    dispatcher.Connection().Execute(
        "INSERT INTO Outbox_Low_Auto (ID, Message) VALUES (1, 'a'), (2, 'b')");
    dispatcher.Connection().Execute("DELETE FROM Outbox_Low_Auto WHERE ID = 2");
    const Table before = Snapshot();
    // Exists only on this in-memory master. If the second run opened a new one, the count query
    // below would fail instead of returning 0.
    master.Execute("CREATE TABLE marker (x)");
    dispatcher.CloseConnection();

    Install();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Rows(master, "SELECT count(*) FROM marker"), (Table{{"0"}}));
    // An existing file keeps its options: a second run applies none.
    dispatcher.CloseConnection();
    Db().Execute("PRAGMA journal_mode = DELETE");
    own.Close();
    Install();
    // The options are applied only when the file is created; here the file exists and keeps
    // "delete".
    EXPECT_EQ(Rows(Db(), "PRAGMA journal_mode"), (Table{{"delete"}}));
}

// An older database: an outbox table without RowID, defaults or late columns and with a
// column of its own, an index and a view on it; a table with RowID but one default
// short and rows moved away; Sent_Item without its late columns; Inbox missing.
TEST_F(SQLiteInstall, AnOlderDatabaseGetsWhatItLacksWithItsRowsKept) {
    {
        db::Connection old;
        old.OpenSQLite(path, db::Connection::OpenMode::CreateIfMissing);
        old.Execute(
            "CREATE TABLE Outbox_High_Auto (ID int NOT NULL, CustomerID varchar(20), "
            "Mobile_Number varchar(50), Message varchar(200), Send_Number_Try int, Auto_Send int, "
            "ServiceLine int, Extra text DEFAULT 'x');"
            "CREATE INDEX ix_high_mobile ON Outbox_High_Auto (Mobile_Number);"
            "CREATE VIEW high_ids AS SELECT ID FROM Outbox_High_Auto;"
            "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message, Send_Number_Try) VALUES "
            "(30, '0930', 'c', 2), (10, '0910', 'a', NULL), (20, '0920', 'b', 5);"
            "CREATE TABLE Outbox_Low_Auto (ID int NOT NULL, CustomerID varchar(20), "
            "Mobile_Number varchar(50), Message varchar(200), Send_Number_Try int DEFAULT 0, "
            "Auto_Send int DEFAULT 1, ServiceLine int, ResultCode int, DeliveyCode int, "
            "IsNotValid bit, SmsID int, RowID INTEGER PRIMARY KEY AUTOINCREMENT);"
            "INSERT INTO Outbox_Low_Auto (ID) VALUES (1), (2), (3);"
            "DELETE FROM Outbox_Low_Auto WHERE ID = 3;"
            "CREATE TABLE Sent_Item (ID int NOT NULL PRIMARY KEY, CustomerID varchar(20), "
            "Mobile_Number varchar(50), Message varchar(200), Sent_Number_Try int, Send_Status "
            "int, Sms_Index int, Send_Date varchar(50), Delivery_Status int, Delivery_Date "
            "varchar(50), Auto_Send int);"
            "INSERT INTO Sent_Item (ID, Message) VALUES (5, 'sent');");
    }
    Install();

    // Existing columns, including the foreign Extra, keep their places. RowID is appended first,
    // then the late columns.
    EXPECT_EQ(
        Columns("Outbox_High_Auto"),
        (std::vector<std::string>{"ID", "CustomerID", "Mobile_Number", "Message", "Send_Number_Try",
                                  "Auto_Send", "ServiceLine", "Extra", "RowID", "ResultCode",
                                  "DeliveyCode", "IsNotValid", "SmsID"}));
    // RowIDs follow the rows' stored order, not ID order: the rows inserted as 30, 10, 20 get 1,
    // 2, 3. The added columns are NULL and Extra keeps its value.
    EXPECT_EQ(Rows(Db(),
                   "SELECT RowID, ID, Message, Send_Number_Try, Extra, ResultCode, SmsID "
                   "FROM Outbox_High_Auto ORDER BY RowID"),
              (Table{{"1", "30", "c", "2", "x", "NULL", "NULL"},
                     {"2", "10", "a", "NULL", "x", "NULL", "NULL"},
                     {"3", "20", "b", "5", "x", "NULL", "NULL"}}));
    // The view and the index on the rebuilt table survive.
    EXPECT_EQ(Rows(Db(), "SELECT ID FROM high_ids ORDER BY ID"), (Table{{"10"}, {"20"}, {"30"}}));
    EXPECT_EQ(Rows(Db(), "SELECT count(*) FROM sqlite_master WHERE name = 'ix_high_mobile'"),
              (Table{{"1"}}));
    // A new row gets the next RowID, 4, and the added defaults 0, 1, 1 for the try count,
    // Auto_Send and ServiceLine.
    Db().Execute("INSERT INTO Outbox_High_Auto (ID) VALUES (40)");
    EXPECT_EQ(Rows(Db(),
                   "SELECT RowID, Send_Number_Try, Auto_Send, ServiceLine FROM "
                   "Outbox_High_Auto WHERE ID = 40"),
              (Table{{"4", "0", "1", "1"}}));

    // The missing ServiceLine default: rebuilt, rows and numbers kept, and a number of a
    // row that is gone is not handed out again.
    Db().Execute("INSERT INTO Outbox_Low_Auto (ID) VALUES (4)");
    // Old rows keep RowIDs 1 and 2 and their NULL ServiceLine, because the default fills only new
    // rows. ID 3 had taken number 3 before it was deleted, so the new row gets 4.
    EXPECT_EQ(Rows(Db(), "SELECT ID, RowID, ServiceLine FROM Outbox_Low_Auto ORDER BY RowID"),
              (Table{{"1", "1", "NULL"}, {"2", "2", "NULL"}, {"4", "4", "1"}}));

    // Appended in the installer's order, as the server would.
    const auto sent = Columns("Sent_Item");
    // Sent_Item had 11 columns, so index 10 is its last one, Auto_Send. The six that follow were
    // added, 16 in all.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 10, sent.end()),
              (std::vector<std::string>{"Auto_Send", "ServiceLine", "ResultCode", "DeliveyCode",
                                        "IsNotValid", "SmsID"}));
    EXPECT_EQ(Rows(Db(), "SELECT ID, Message, ServiceLine, IsNotValid FROM Sent_Item"),
              (Table{{"5", "sent", "NULL", "NULL"}}));
    // The missing table is created whole.
    EXPECT_EQ(Columns("Inbox").size(), 5u);
    // Not a new database: its journal mode is its own.
    EXPECT_EQ(Rows(Db(), "PRAGMA journal_mode"), (Table{{"delete"}}));

    // And the upgraded database serves the send cycle's query.
    EXPECT_TRUE(dispatcher.InitializeDatabase(false));
    // A second run leaves it as it is.
    const Table before = Snapshot();
    Install();
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(SQLiteInstall, AFailedRunKeepsWhatRanAndTheNextRunCompletesIt) {
    {
        db::Connection old;
        old.OpenSQLite(path, db::Connection::OpenMode::CreateIfMissing);
        // A view with a table's name makes the installer's CREATE TABLE for it fail.
        old.Execute("CREATE VIEW Panel_Setting AS SELECT 1 AS ID");
    }
    try {
        Install();
        FAIL() << "the conflicting view went unnoticed";
    } catch (const db::EDatabaseError& e) {
        // SQLite's own error text reaches the caller unchanged.
        EXPECT_STREQ(e.what(), "view [Panel_Setting] already exists");
    }
    // Statements that ran before the conflict stay: Outbox_Normal_Auto exists, Sent_Item does not.
    EXPECT_EQ(Columns("Outbox_Normal_Auto").size(), 12u);  // before the conflict
    EXPECT_TRUE(Columns("Sent_Item").empty());             // after it

    Db().Execute("DROP VIEW Panel_Setting");
    own.Close();
    // Once the obstacle is gone, the next run completes the rest without tripping over what the
    // failed run already made.
    Install();
    EXPECT_EQ(Columns("Panel_Setting").size(), 7u);
    EXPECT_EQ(Columns("Sent_Item").size(), 16u);
}

// Rows whose RowID cannot become the key: the rebuild fails as a whole and the table
// keeps its rows and its layout.
TEST_F(SQLiteInstall, AFailedRebuildLeavesTheTableAsItWas) {
    {
        db::Connection old;
        old.OpenSQLite(path, db::Connection::OpenMode::CreateIfMissing);
        // Two rows share RowID 7, so they cannot both keep their number once RowID becomes the
        // key.
        old.Execute(
            "CREATE TABLE Outbox_High_Auto (ID int NOT NULL, Send_Number_Try int, Auto_Send int, "
            "ServiceLine int, RowID int);"
            "INSERT INTO Outbox_High_Auto VALUES (1, 0, 1, 1, 7), (2, 0, 1, 1, 7);");
    }
    const Table before = Rows(Db(), "SELECT * FROM Outbox_High_Auto");
    const Table schemaBefore =
        Rows(Db(), "SELECT sql FROM sqlite_master WHERE name LIKE '%Outbox_High_Auto'");
    own.Close();
    try {
        Install();
        FAIL() << "duplicate RowIDs went into the key";
    } catch (const db::EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: kavar_rebuild_Outbox_High_Auto.RowID");
    }
    EXPECT_EQ(Rows(Db(), "SELECT * FROM Outbox_High_Auto"), before);
    EXPECT_EQ(Rows(Db(), "SELECT sql FROM sqlite_master WHERE name LIKE '%Outbox_High_Auto'"),
              schemaBefore);
}

// A rebuild for a missing default changes no existing column: a legacy NULL ID, a
// default of its own and a text-typed column stay as they were (the server only adds the
// constraint). An emptied table keeps its identity's high-water mark too.
TEST_F(SQLiteInstall, ARebuildForADefaultKeepsTheColumnsAndTheIdentityMark) {
    {
        db::Connection old;
        old.OpenSQLite(path, db::Connection::OpenMode::CreateIfMissing);
        // Both tables already have RowID and Send_Number_Try's default. Only ServiceLine lacks its
        // default, which is what triggers the rebuild.
        for (const char* table : {"Outbox_Normal_Auto", "Outbox_Low_Auto"})
            old.Execute(std::string("CREATE TABLE ") + table +
                        " (ID int, CustomerID varchar(20), Mobile_Number text, Message "
                        "varchar(200), Send_Number_Try int DEFAULT 0, Auto_Send int DEFAULT 5, "
                        "ServiceLine int, ResultCode int, DeliveyCode int, IsNotValid bit, SmsID "
                        "int, RowID INTEGER PRIMARY KEY AUTOINCREMENT)");
        // Normal keeps a NULL-ID row (RowID 1) after deleting RowID 2. Low is emptied after using
        // RowIDs 1–3, so its mark stays at 3.
        old.Execute(
            "INSERT INTO Outbox_Normal_Auto (ID, Mobile_Number) VALUES (NULL, '0912'), (2, "
            "'0913');"
            "DELETE FROM Outbox_Normal_Auto WHERE ID = 2;"
            "INSERT INTO Outbox_Low_Auto (ID) VALUES (1), (2), (3);"
            "DELETE FROM Outbox_Low_Auto;");
    }
    Install();

    Db().Execute("INSERT INTO Outbox_Normal_Auto (ID, Mobile_Number) VALUES (3, '0914')");
    Db().Execute("INSERT INTO Outbox_Low_Auto (ID) VALUES (4)");
    // The NULL ID and the table's own Auto_Send default 5 survive the rebuild. The new row takes
    // RowID 3 because 2 was already used, and it is the only row that gets ServiceLine 1.
    EXPECT_EQ(Rows(Db(),
                   "SELECT RowID, ID, Mobile_Number, Auto_Send, ServiceLine FROM "
                   "Outbox_Normal_Auto ORDER BY RowID"),
              (Table{{"1", "NULL", "0912", "5", "NULL"}, {"3", "3", "0914", "5", "1"}}));
    // The emptied table hands out 4, not 1.
    EXPECT_EQ(Rows(Db(), "SELECT RowID, Auto_Send, ServiceLine FROM Outbox_Low_Auto"),
              (Table{{"4", "5", "1"}}));
    EXPECT_EQ(Rows(Db(),
                   "SELECT upper(type) FROM pragma_table_info('Outbox_Low_Auto') WHERE name = "
                   "'Mobile_Number'"),
              (Table{{"TEXT"}}));
}

TEST_F(SQLiteInstall, ANameWithAQuoteAndABracketIsOneFile) {
    host.setting.SQL_DBName = "O'Ha]ra";
    Install();
    // path is set after Install, because the constructor built it from the old name. The file is
    // named with the quote and bracket as they are.
    path = dir.File("O'Ha]ra.sqlite");
    EXPECT_EQ(Columns("Outbox_High_Auto").size(), 12u);
    EXPECT_EQ(Rows(Db(), "PRAGMA journal_mode"), (Table{{"wal"}}));
}

// The database cannot be opened: the dispatcher says why, the installer stops before any
// table, and the file is left as it was.
TEST_F(SQLiteInstall, AFailedSwitchEndsTheRunBeforeItsTables) {
    // Written as plain text, so opening it as a database fails.
    std::ofstream(path) << "not a database, but someone's file";
    try {
        Install();
        FAIL() << "the run went on without its database";
    } catch (const db::EDatabaseError& e) {
        EXPECT_STREQ(e.what(),
                     "Could not connect to the database Kavar_SMS; the installation stopped "
                     "before its tables.");
    }
    ASSERT_EQ(host.reports.size(), 1u);
    // The dispatcher's report of the open failure, with a CR before SQLite's reason.
    EXPECT_EQ(host.reports[0],
              "Exception in open  ADO Connection.Kavar_SMS : \rfile is not a database");
    // The foreign file is not overwritten or initialised.
    EXPECT_EQ(ReadFile(path), "not a database, but someone's file");
}

TEST_F(SQLiteInstall, AnEmptyNameCreatesNothing) {
    host.setting.SQL_DBName = "";
    EXPECT_THROW(
        {
            try {
                Install();
            } catch (const db::EDatabaseError& e) {
                // Rethrown after the message check, so EXPECT_THROW still sees the exception.
                EXPECT_STREQ(e.what(), "The database name is empty.");
                throw;
            }
        },
        db::EDatabaseError);
    // The empty name leaves no file in the directory, not even one named ".sqlite".
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST_F(SQLiteInstall, RunsThroughAnOdbcDataSourceWhoseDbmsIsSQLite) {
    test::UseTestOdbcDrivers();
    // An ODBC connection string, pointed at the same file, replaces "sqlite:". The installer has
    // to recognise SQLite behind the driver.
    host.setting.SQL_ServerName = "odbc:Driver={SQLite3};Database=" + path + ";";
    Install();
    // Run twice, so the repeat path is covered through ODBC as well.
    Install();
    EXPECT_EQ(Columns("Sent_Item").back(), "IsNotValid");
    EXPECT_EQ(master.DbmsName().find("SQLite") != std::string::npos, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PostgreSQL, for real, on the private cluster.

class PostgreSqlInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test skips, rather than fails, when no cluster is wanted.
        if (!test::PostgresCluster::Wanted()) GTEST_SKIP() << "KAVAR_TEST_POSTGRESQL=0";
        TSMSUtil::ApplicationExeName = dir.Path();
        // A name that must be quoted: a capital letter, a blank and a quote.
        database = std::make_unique<test::TestDatabase>(test::Backend::PostgreSQL, dir.Path(),
                                                        "Kavar's SMS");
        // Writes the test database's connection settings into host.setting before any Install.
        database->ApplyTo(host.setting);
    }

    void Install() { outbox::InstallDatabase(host.setting, master, dispatcher); }
    db::Connection& Db() { return database->View(); }
    test::PostgresCluster& Pg() { return test::PostgresCluster::Instance(); }

    // Everything a run could change but the routines: columns with their types and
    // defaults, constraints, and every row of the outbox tables.
    Table Snapshot() {
        // Columns with type, default and nullability, ordered by table and position, so an added
        // default or a changed type shows up.
        Table all = Rows(Db(),
                         "SELECT table_name, column_name, data_type, column_default, is_nullable "
                         "FROM information_schema.columns WHERE table_schema = 'public' ORDER BY "
                         "table_name, ordinal_position");
        for (auto& row : Rows(Db(),
                              "SELECT conname, contype FROM pg_constraint WHERE connamespace = "
                              "'public'::regnamespace ORDER BY conname"))
            all.push_back(row);
        // Ordered by ID, so the comparison does not depend on the row order PostgreSQL returns.
        for (const char* t : {"Outbox_High_Auto", "Outbox_Low_Auto", "Sent_Item"})
            for (auto& row : Rows(Db(), std::string("SELECT * FROM ") + t + " ORDER BY ID"))
                all.push_back(row);
        return all;
    }

    test::TempDir dir;
    Host host;
    db::Connection master;
    outbox::TOutboxDispatcher dispatcher{host};
    // Declared last, so it is destroyed before the connections and the temporary directory.
    std::unique_ptr<test::TestDatabase> database;
};

TEST_F(PostgreSqlInstall, CreatesTheDatabaseAndASchemaOtherSoftwareUsesUnquoted) {
    Install();
    EXPECT_EQ(host.reports, (std::vector<std::string>{"InitializeDatabase"}));
    // The master connection sits on the cluster's postgres database, not on the one it created.
    EXPECT_EQ(master.Query("SELECT current_database()").Value(0, 0).AsString(), "postgres");
    EXPECT_EQ(
        Rows(Db(), "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"),
        (Table{{"13"}}));  // the twelve tables and the send journal

    // Statements as other software writes them for SQL Server.
    db::Connection& other = Db();
    // Written in SQL Server style: an N'…' literal and, below, ISNULL and IsNull. The schema must
    // accept them unchanged.
    other.Execute(
        "INSERT INTO Outbox_High_Auto (ID, CustomerID, Mobile_Number, Message) VALUES (7, "
        "'C-7', '09120000007', N'\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85')");
    other.Execute(
        "INSERT INTO Outbox_High_Auto (ID, Mobile_Number, Message) VALUES (8, '0912', '')");
    // ID 8 is marked invalid, so the pending query below returns only ID 7 with its defaults and
    // RowID 1.
    other.Execute("UPDATE Outbox_High_Auto SET IsNotValid = 1 WHERE ID = 8");
    EXPECT_EQ(
        Rows(other,
             "SELECT ID, Send_Number_Try, Auto_Send, ServiceLine, RowID FROM "
             "Outbox_High_Auto WHERE ISNULL(IsNotValid,0) = 0 AND IsNull(ResultCode,-1) <> 0"),
        (Table{{"7", "0", "1", "1", "1"}}));
    EXPECT_EQ(Rows(other, "SELECT * FROM Sent_Item"), Table{});

    // The move, called as the dispatcher calls it, with the table's name in any case.
    other.Execute("UPDATE Outbox_High_Auto SET SmsID = 5521, ResultCode = 0 WHERE ID = 7");
    // The table name in mixed case must still find the table. RowID 1 is ID 7, whose SmsID 5521
    // becomes Sent_Item's ID.
    dispatcher.SendedSMSMoveToSendItem("OUTBOX_high_auto", 1);
    auto sent = Rows(Db(), "SELECT * FROM Sent_Item");
    ASSERT_EQ(sent.size(), 1u);
    // The send date's text is checked only by the length of a sample format, then masked before
    // the row is compared.
    EXPECT_EQ(sent[0][7].size(), std::string("Dec  1 2024  9:05AM").size()) << sent[0][7];
    sent[0][7] = "<date>";
    EXPECT_EQ(sent[0],
              (std::vector<std::string>{
                  "5521", "C-7", "09120000007", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "0", "NULL",
                  "NULL", "<date>", "NULL", "NULL", "1", "1", "0", "NULL", "5521", "NULL"}));
    // ID 7 left the outbox; only the invalid ID 8 remains.
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 1);

    // A missing row moves nothing; a duplicate or NULL SmsID rolls back and says why.
    other.Execute("INSERT INTO Outbox_High_Auto (ID, SmsID) VALUES (9, 5521), (10, NULL)");
    dispatcher.SendedSMSMoveToSendItem("Outbox_High_Auto", 99);
    // Cleared after the move of the missing RowID 99, so only the two failing moves are counted
    // below.
    host.reports.clear();
    dispatcher.SendedSMSMoveToSendItem("Outbox_High_Auto", 3);
    dispatcher.SendedSMSMoveToSendItem("Outbox_High_Auto", 4);
    ASSERT_EQ(host.reports.size(), 2u);
    EXPECT_EQ(host.reports[0].rfind("SendedSMSMoveToSendItem Failed. Error = duplicate key value "
                                    "violates unique constraint \"pk_sms_group_sent\"",
                                    0),
              0u)
        << host.reports[0];
    EXPECT_EQ(host.reports[1].rfind("SendedSMSMoveToSendItem Failed. Error = null value in "
                                    "column \"id\" of relation \"sent_item\"",
                                    0),
              0u)
        << host.reports[1];
    // Both failed moves roll back: rows 8, 9 and 10 stay in the outbox and Sent_Item keeps its
    // single row.
    EXPECT_EQ(Count(Db(), "Outbox_High_Auto"), 3);
    EXPECT_EQ(Count(Db(), "Sent_Item"), 1);
}

// A second run touches no table, default or column; an older database gets what it lacks:
// RowID numbering the rows it holds, the defaults, the late columns.
TEST_F(PostgreSqlInstall, ASecondRunChangesNothingAndAnOlderDatabaseIsCompleted) {
    // Starts from an empty database, so the older tables below are the only ones present.
    Pg().ResetDatabase(database->Name());
    Db().Execute(
        "CREATE TABLE Outbox_High_Auto (ID int NOT NULL, CustomerID varchar(20), Mobile_Number "
        "varchar(50), Message varchar(200), Send_Number_Try int, Auto_Send int DEFAULT 5, "
        "ServiceLine int)");
    Db().Execute(
        "INSERT INTO Outbox_High_Auto (ID, Message) VALUES (30, 'c'), (10, 'a'), (20, 'b')");
    Db().Execute("CREATE TABLE Sent_Item (ID int NOT NULL PRIMARY KEY, Message varchar(200))");
    Db().Execute("INSERT INTO Sent_Item VALUES (5, 'sent')");
    Install();

    // Rows are numbered 1–3 in insertion order (30, 10, 20), and the table's own Auto_Send default
    // 5 is kept.
    EXPECT_EQ(Rows(Db(),
                   "SELECT RowID, ID, Message, Send_Number_Try, Auto_Send, ResultCode FROM "
                   "Outbox_High_Auto ORDER BY RowID"),
              (Table{{"1", "30", "c", "NULL", "5", "NULL"},
                     {"2", "10", "a", "NULL", "5", "NULL"},
                     {"3", "20", "b", "NULL", "5", "NULL"}}));
    Db().Execute("INSERT INTO Outbox_High_Auto (ID) VALUES (40)");
    // New rows get RowID 4, the added defaults 0 and 1, and the kept default 5.
    EXPECT_EQ(Rows(Db(),
                   "SELECT RowID, Send_Number_Try, Auto_Send, ServiceLine FROM Outbox_High_Auto "
                   "WHERE ID = 40"),
              (Table{{"4", "0", "5", "1"}}));
    // The late columns were added to the existing Sent_Item row, as NULL.
    EXPECT_EQ(Rows(Db(), "SELECT ID, Message, ServiceLine, IsNotValid, SmsID FROM Sent_Item"),
              (Table{{"5", "sent", "NULL", "NULL", "NULL"}}));

    const Table before = Snapshot();
    dispatcher.CloseConnection();
    Install();
    EXPECT_EQ(Snapshot(), before);
}

// A login without the right to create databases: the server's refusal and what to do.
TEST_F(PostgreSqlInstall, ALoginThatMayNotCreateTheDatabaseIsToldSo) {
    // The test starts the same whether or not the role already exists.
    Pg().Execute("DROP ROLE IF EXISTS kavar_app");
    Pg().Execute("CREATE ROLE kavar_app LOGIN PASSWORD 'app pass'");
    host.setting.SQL_User = "kavar_app";
    host.setting.SQL_Pass = "app pass";
    try {
        Install();
        FAIL() << "a login without CREATEDB created a database";
    } catch (const db::EDatabaseError& e) {
        // The server's refusal comes first, then guidance naming the database and the CREATEDB
        // right.
        EXPECT_EQ(std::string(e.what()),
                  "permission denied to create database\nThe login may not create the database "
                  "Kavar's SMS. Create it on the server with this login as its owner, or give "
                  "the login the right to create databases (CREATEDB), then run the "
                  "installation again.");
    }
    // No line is reported, because the run stopped before the dispatcher opened anything.
    EXPECT_TRUE(host.reports.empty());

    // With the database made for it by the administrator, the same login completes it.
    Pg().Execute("CREATE DATABASE \"Kavar's SMS\" OWNER kavar_app");
    // With the database already there, the run skips creation and builds the schema as the same
    // login.
    Install();
    EXPECT_EQ(Count(Db(), "Outbox_Normal_Auto"), 0);
    // Connections and the test database are released before the role is dropped.
    dispatcher.CloseConnection();
    master.Close();
    database.reset();
    Pg().Execute("DROP ROLE kavar_app");
}
