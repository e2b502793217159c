/*
 * Tests the kavar::db connection layer on three backends: embedded SQLite files, ODBC through the
 * SQLite3 driver, and a PostgreSQL cluster from the test support code. CreateSample,
 * CheckQueryAndErrors and CheckBoundAndBatches run the same expectations on whatever open
 * Connection they receive, so every backend is held to one behaviour. ErrorOf turns an
 * EDatabaseError into its message text, which lets tests compare driver and server wording
 * directly. Each SQLite test works in its own TempDir. The PostgreSQL fixture starts the shared
 * cluster and resets "Db Test" before each test. The ResolveTarget tests check how settings become
 * a file path or an ODBC connect string.
 */
#include "platform/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/PostgresCluster.h"

namespace fs = std::filesystem;
using kavar::db::Connection;
using kavar::db::ConnectionSettings;
using kavar::db::ConnectionTarget;
using kavar::db::Dialect;
using kavar::db::EDatabaseError;

namespace {

// A fresh folder per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX inside this buffer and creates the folder, so the
        // pattern must end in exactly those six characters and be writable.
        std::string pattern = (fs::temp_directory_path() / "kavar-db-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(path_, ec);
    }
    // Only builds a path and creates nothing, so a test can name a file that must not exist yet.
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

// unixODBC finds the ODBC drivers through an odbcinst.ini of our own; it must be in place
// before the first ODBC call of the process.
const std::string& odbcConfig = kavar::test::UseTestOdbcDrivers();

// Returns the what() text of an EDatabaseError thrown by f, or "<no error>" if f returns normally;
// other exception types propagate. EXPECT_NE against "<no error>" therefore only demands some
// database error.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "<no error>";
}

// Rows are inserted out of ID order, with the NULLs in different rows (ID 7 has no Num, ID 3 has
// no Name), so ordering and null reads can both be checked.
void CreateSample(Connection& c) {
    c.Execute(
        "CREATE TABLE T (ID int NOT NULL, Name varchar(20) NULL, Num int NULL);"
        "INSERT INTO T VALUES (7, 'seven', NULL);"
        "INSERT INTO T VALUES (3, NULL, 30);"
        "INSERT INTO T VALUES (5, 'five', -5);");
}

TEST(SQLiteConnection, OpensOnlyExistingDatabasesUnlessAskedToCreate) {
    TempDir dir;
    Connection c;
    std::string missing = dir.File("none.sqlite");
    // Without CreateIfMissing a missing file fails with SQLite's text plus the path in
    // parentheses, and no file may be left behind.
    EXPECT_EQ(ErrorOf([&] { c.OpenSQLite(missing); }),
              "unable to open database file (" + missing + ")");
    EXPECT_FALSE(c.Connected());
    EXPECT_FALSE(fs::exists(missing));

    // The temporary stream is flushed and closed at the end of this statement, before the open
    // attempt reads the file.
    std::ofstream(dir.File("junk.sqlite")) << "this is not a database file, just some text...";
    EXPECT_EQ(ErrorOf([&] { c.OpenSQLite(dir.File("junk.sqlite")); }), "file is not a database");
    EXPECT_FALSE(c.Connected());

    c.OpenSQLite(missing, Connection::OpenMode::CreateIfMissing);
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(c.GetDialect(), Dialect::SQLite);
    c.Close();
    EXPECT_FALSE(c.Connected());
    // The file now exists, so the default mode opens it.
    c.OpenSQLite(missing);
    EXPECT_TRUE(c.Connected());
    // Comma operator: Close runs first, then Execute on the closed connection must throw rather
    // than reconnect.
    EXPECT_EQ(ErrorOf([&] { c.Close(), c.Execute("SELECT 1"); }), "the connection is closed");
}

// The same expectations hold for the embedded backend and for ODBC through the SQLite
// driver: a snapshot in query order, fields by name, null-aware reads, driver errors.
void CheckQueryAndErrors(Connection& c,
                         const std::string& missingTable = "no such table: Nowhere") {
    // The missingTable default is SQLite's wording; the PostgreSQL test passes the server's.
    CreateSample(c);
    auto rs = c.Query("SELECT * FROM T ORDER BY ID");
    ASSERT_EQ(rs.RecordCount(), 3);
    ASSERT_EQ(rs.FieldCount(), 3);
    // Field lookup ignores case. FindField reports a miss as -1, while FieldIndex throws.
    EXPECT_EQ(rs.FieldIndex("name"), 1);
    EXPECT_EQ(rs.FindField("missing"), -1);
    EXPECT_EQ(ErrorOf([&] { rs.FieldIndex("missing"); }), "Field 'missing' not found");

    std::vector<std::tuple<int, std::string, int, bool>> rows;
    // ORDER BY gives IDs 3, 5, 7. Row 3's NULL Name reads as "" and row 7's NULL Num reads as 0,
    // with IsNull true.
    for (rs.First(); !rs.Eof(); rs.Next())
        rows.emplace_back(rs.FieldByName("id").AsInteger(), rs.FieldByName("NAME").AsString(),
                          rs.FieldByName("Num").AsInteger(), rs.FieldByName("Num").IsNull());
    using R = decltype(rows)::value_type;
    EXPECT_EQ(rows,
              (std::vector<R>{{3, "", 30, false}, {5, "five", -5, false}, {7, "seven", 0, true}}));

    // Execute returns the affected row count: IDs 5 and 7 exceed 4, giving 2. No row has ID 99,
    // giving 0.
    EXPECT_EQ(c.Execute("UPDATE T SET Num = 1 WHERE ID > 4"), 2);
    EXPECT_EQ(c.Execute("UPDATE T SET Num = 1 WHERE ID = 99"), 0);

    c.Execute("INSERT INTO T VALUES (9, 'x12', NULL)");
    auto bad = c.Query("SELECT Name FROM T WHERE ID = 9");
    // Positions on the only row before the field is read.
    bad.First();
    // The field as the server names it (PostgreSQL folds unquoted names to lower case).
    EXPECT_EQ(ErrorOf([&] { bad.FieldAt(0).AsInteger(); }),
              "'x12' is not a valid integer value for field '" + bad.FieldName(0) + "'");

    // Only a substring is compared, because drivers wrap the server's message differently.
    EXPECT_NE(ErrorOf([&] { c.Execute("UPDATE Nowhere SET A = 1"); }).find(missingTable),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { c.Query("SELEC 1"); }).find("syntax error"), std::string::npos);

    // Statements written for the server use ISNULL; a quoted "IsNull(" stays as it is.
    auto pending = c.Query(
        "SELECT ID FROM T WHERE IsNull(Num,-1) <> 1 AND ISNULL(Name,'IsNull(') <> 'IsNull(' ORDER "
        "BY ID");
    // After the update, IDs 5 and 7 have Num 1 and drop out. ID 3's NULL Name becomes 'IsNull('
    // and drops out. ID 9's NULL Num becomes -1 and its Name is 'x12', so only 9 remains.
    ASSERT_EQ(pending.RecordCount(), 1);
    EXPECT_EQ(pending.Value(0, 0).AsInteger(), 9);
}

TEST(SQLiteConnection, QueriesExecutesAndReportsDriverErrors) {
    TempDir dir;
    Connection c;
    c.OpenSQLite(dir.File("a.sqlite"), Connection::OpenMode::CreateIfMissing);
    CheckQueryAndErrors(c);
}

// Bound statements repeat with new values each time (a prepared statement is kept), and a
// batch takes effect whole or not at all. Values that would end a literal or look like a
// marker arrive as they are (PostgreSQL writes a batch's values into its text).
void CheckBoundAndBatches(Connection& c) {
    // The primary key lets a duplicate insert make a whole batch fail.
    c.Execute("CREATE TABLE B (ID int PRIMARY KEY, Name varchar(40) NULL)");
    // Holds a quote, a backslash, a question mark, a doubled quote, an ODBC escape and a numbered
    // marker; each must be stored character for character.
    const std::string odd = "it's \\ a ? and '' {fn x} $1";
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(c.Execute("INSERT INTO B (ID, Name) VALUES (?, ?)",
                            {std::to_string(id), odd + std::to_string(id)}),
                  1);
    // Two markers with one value must raise an error.
    EXPECT_NE(ErrorOf([&] { c.Execute("INSERT INTO B (ID, Name) VALUES (?, ?)", {"4"}); }),
              "<no error>");

    // The expected result matches the DELETE's rows: ID 3 exists in round 0 and is gone in round
    // 1. The UPDATE hits IDs 1 and 2 in both rounds.
    for (int round = 0; round < 2; ++round) {
        const std::string id = std::to_string(10 + round);
        EXPECT_EQ(c.ExecuteBatch({{"INSERT INTO B (ID, Name) VALUES (?, ?)", {id, odd}},
                                  {"UPDATE B SET Name = ? WHERE ID <= ?", {odd + "!", "2"}},
                                  {"DELETE FROM B WHERE ID = 3", {}}}),
                  round == 0 ? 1 : 0);
    }
    // ID 11 comes from round 1 and keeps odd. ID 2 was rewritten by the UPDATE.
    EXPECT_EQ(c.Query("SELECT Name FROM B WHERE ID = 11").Value(0, 0).AsString(), odd);
    EXPECT_EQ(c.Query("SELECT Name FROM B WHERE ID = 2").Value(0, 0).AsString(), odd + "!");

    // The second statement fails (a duplicate key): the first took no effect either.
    EXPECT_NE(ErrorOf([&] {
                  // ID 10 already exists, so the INSERT fails and the UPDATE before it must be
                  // rolled back.
                  c.ExecuteBatch({{"UPDATE B SET Name = 'changed' WHERE ID = 1", {}},
                                  {"INSERT INTO B (ID, Name) VALUES (?, ?)", {"10", "again"}}});
              }),
              "<no error>");
    EXPECT_EQ(c.Query("SELECT Name FROM B WHERE ID = 1").Value(0, 0).AsString(), odd + "!");
    // IDs 1, 2, 10 and 11 remain: 3 was deleted and the bad insert of 4 never ran.
    EXPECT_EQ(c.Query("SELECT count(*) FROM B").Value(0, 0).AsInteger(), 4);
}

TEST(SQLiteConnection, RepeatsBoundStatementsAndRunsBatchesWhole) {
    TempDir dir;
    Connection c;
    c.OpenSQLite(dir.File("b.sqlite"), Connection::OpenMode::CreateIfMissing);
    // Runs once on the embedded backend, then again on the same file through ODBC.
    CheckBoundAndBatches(c);
    c.Close();
    c.OpenOdbc("Driver={SQLite3};Database=" + dir.File("b.sqlite") + ";");
    // CheckBoundAndBatches creates B afresh, so the table from the first run must go.
    c.Execute("DROP TABLE B");
    CheckBoundAndBatches(c);
}

TEST(OdbcConnection, WorksThroughTheSQLiteDriver) {
    TempDir dir;
    Connection c;
    std::string file = dir.File("odbc.sqlite");
    // Creates the database file through the embedded backend so that it exists before ODBC opens
    // it.
    c.OpenSQLite(file, Connection::OpenMode::CreateIfMissing);
    c.Close();
    c.OpenOdbc("Driver={SQLite3};Database=" + file + ";");
    EXPECT_NE(c.DbmsName().find("SQLite"), std::string::npos);
    // The dialect reports SQLite even though the connection goes through ODBC.
    EXPECT_EQ(c.GetDialect(), Dialect::SQLite);
    CheckQueryAndErrors(c);

    // Values longer than one read buffer arrive whole.
    std::string longText(10000, 'x');
    // 10003 characters; the "end" tail shows the value is not cut at a buffer boundary.
    longText += "end";
    c.Execute("CREATE TABLE L (V text)");
    c.Execute("INSERT INTO L VALUES ('" + longText + "')");
    auto rs = c.Query("SELECT V FROM L");
    ASSERT_EQ(rs.RecordCount(), 1);
    EXPECT_EQ(rs.Value(0, 0).AsString(), longText);
}

TEST(OdbcConnection, FailedOpenCarriesTheDriverManagersText) {
    Connection c;
    // An unknown driver fails inside the driver manager, and its message must name the driver.
    std::string error = ErrorOf([&] { c.OpenOdbc("Driver={NoSuchDriver};Server={x};"); });
    EXPECT_NE(error.find("NoSuchDriver"), std::string::npos) << error;
    EXPECT_FALSE(c.Connected());
}

TEST(ConnectionSettings, ResolveTheBackendFromTheServerName) {
    ConnectionSettings s;
    s.Database = "Kavar_SMS";
    s.DefaultFolder = "/opt/kavar";
    s.User = "sa";
    // The ';' and '}' in the password exercise brace quoting in every ODBC string below.
    s.Password = "p;w}d";

    // Worked example: "sqlite:" with no path falls back to DefaultFolder, giving /opt/kavar/ plus
    // Database plus ".sqlite".
    struct Case {
        std::string server, driver;
        ConnectionTarget::Kind kind;
        std::string expected;
    } cases[] = {
        {"sqlite:", "", ConnectionTarget::Kind::SQLiteFile, "/opt/kavar/Kavar_SMS.sqlite"},
        {"SQLite:/var/db/", "", ConnectionTarget::Kind::SQLiteFile, "/var/db/Kavar_SMS.sqlite"},
        {"odbc:DSN=x;UID=u", "", ConnectionTarget::Kind::Odbc, "DSN=x;UID=u"},
        // A ";" or "}" in a value cannot start another attribute.
        {"db1\\SQLEXPRESS", "", ConnectionTarget::Kind::Odbc,
         "Driver={FreeTDS};Server={db1\\SQLEXPRESS};Database={Kavar_SMS};UID={sa};"
         "PWD={p;w}}d};ClientCharset=UTF-8;"},
        {"db1", "ODBC Driver 18 for SQL Server", ConnectionTarget::Kind::Odbc,
         "Driver={ODBC Driver 18 for SQL Server};Server={db1};Database={Kavar_SMS};UID={sa};"
         "PWD={p;w}}d};ClientCharset=UTF-8;"},
        // psqlODBC reads braces on the password only; the other values reach libpq in
        // its own quoting inside one brace-quoted attribute.
        {"postgresql:db1", "", ConnectionTarget::Kind::Odbc,
         "Driver={PostgreSQL Unicode};pqopt={host='db1' port='5432' dbname='Kavar_SMS' "
         "user='sa' connect_timeout='15'};PWD={p;w}}d};CommLog=0;Debug=0;"},
        {"PostgreSQL:db1:6543", "PostgreSQL ANSI", ConnectionTarget::Kind::Odbc,
         "Driver={PostgreSQL ANSI};pqopt={host='db1' port='6543' dbname='Kavar_SMS' "
         "user='sa' connect_timeout='15'};PWD={p;w}}d};CommLog=0;Debug=0;"},
        {"postgresql:[::1]:6000", "", ConnectionTarget::Kind::Odbc,
         "Driver={PostgreSQL Unicode};pqopt={host='::1' port='6000' dbname='Kavar_SMS' "
         "user='sa' connect_timeout='15'};PWD={p;w}}d};CommLog=0;Debug=0;"},
        {"postgresql:fe80::1", "", ConnectionTarget::Kind::Odbc,
         "Driver={PostgreSQL Unicode};pqopt={host='fe80::1' port='5432' dbname='Kavar_SMS' "
         "user='sa' connect_timeout='15'};PWD={p;w}}d};CommLog=0;Debug=0;"},
    };
    for (const auto& c : cases) {
        s.ServerName = c.server;
        s.OdbcDriver = c.driver;
        auto t = kavar::db::ResolveTarget(s);
        EXPECT_EQ(t.kind, c.kind) << c.server;
        // Only the field matching the resolved kind is compared.
        EXPECT_EQ(t.kind == ConnectionTarget::Kind::Odbc ? t.OdbcConnectString : t.SQLitePath,
                  c.expected);
    }
    // A quote or backslash in a libpq value cannot end it; "}" is doubled for ODBC.
    s.ServerName = "postgresql:h";
    s.OdbcDriver = "";
    s.Database = "O'Ha ra}";
    s.User = "a\\b";
    EXPECT_EQ(kavar::db::ResolveTarget(s).OdbcConnectString,
              "Driver={PostgreSQL Unicode};pqopt={host='h' port='5432' dbname='O\\'Ha ra}}' "
              "user='a\\\\b' connect_timeout='15'};PWD={p;w}}d};CommLog=0;Debug=0;");
}

// ---------------------------------------------------------------------------------------
// A real server: the private cluster of this test program.

class PostgreSqlConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        // KAVAR_TEST_POSTGRESQL=0 skips the test instead of failing it when no server is wanted.
        if (!kavar::test::PostgresCluster::Wanted()) GTEST_SKIP() << "KAVAR_TEST_POSTGRESQL=0";
        // Points at the shared cluster instance; the fixture does not own it.
        pg = &kavar::test::PostgresCluster::Instance();
        pg->Start();
        // Resets the database so tables such as T and B left by earlier tests do not exist.
        pg->ResetDatabase("Db Test");
        c.Open(pg->Settings("Db Test"));
    }
    kavar::test::PostgresCluster* pg = nullptr;
    Connection c;
};

TEST_F(PostgreSqlConnection, SpeaksTheServersStatementsAndPassesItsErrorsOn) {
    EXPECT_EQ(c.GetDialect(), Dialect::PostgreSQL);
    EXPECT_EQ(c.DbmsName(), "PostgreSQL");
    // PostgreSQL folds the unquoted Nowhere to lower case in its message.
    CheckQueryAndErrors(c, "relation \"nowhere\" does not exist");

    // Text arrives as UTF-8 both ways.
    const std::string persian = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\xe2\x80\x8c\xdb\x8c";
    // The literal holds multi-byte UTF-8 sequences, which must survive the round trip byte for
    // byte.
    c.Execute("INSERT INTO T VALUES (10, '" + persian + "', NULL)");
    EXPECT_EQ(c.Query("SELECT Name FROM T WHERE ID = 10").Value(0, 0).AsString(), persian);

    // The server's message, without the driver's wrapping, on one line.
    c.Execute("CREATE TABLE K (ID int PRIMARY KEY)");
    c.Execute("INSERT INTO K VALUES (1)");
    // The server's DETAIL line is joined to the message with a space.
    EXPECT_EQ(ErrorOf([&] { c.Execute("INSERT INTO K VALUES (1)"); }),
              "duplicate key value violates unique constraint \"k_pkey\" DETAIL: Key (id)=(1) "
              "already exists.");

    // The procedure call of the server's form runs the routine of the database.
    c.Execute(
        "CREATE PROCEDURE Move(t varchar, id int) LANGUAGE sql AS "
        "$$ INSERT INTO K VALUES (id + length(t)) $$");
    // 'It''s' is the four-character string It's, so the routine inserts 42 + 4 = 46, the only ID
    // above 1.
    c.Execute("EXEC [dbo].[Move] 'It''s',42");
    EXPECT_EQ(c.Query("SELECT ID FROM K WHERE ID > 1").Value(0, 0).AsInteger(), 46);
    EXPECT_NE(ErrorOf([&] { c.Execute("EXEC [dbo].[Other] 1"); }).find("does not exist"),
              std::string::npos);
    // A procedure name containing ';' yields the not-found message rather than a server error.
    EXPECT_EQ(ErrorOf([&] { c.Execute("EXEC [dbo].[a;b] 1"); }),
              "Could not find stored procedure 'a;b'.");
}

TEST_F(PostgreSqlConnection, RepeatsBoundStatementsAndRunsBatchesWhole) {
    CheckBoundAndBatches(c);
    // Whatever standard_conforming_strings says, a batch's literal keeps its backslashes.
    c.Execute("SET standard_conforming_strings = off");
    c.ExecuteBatch({{"INSERT INTO B (ID, Name) VALUES (?, ?)", {"20", "a\\'b"}}});
    EXPECT_EQ(c.Query("SELECT Name FROM B WHERE ID = 20").Value(0, 0).AsString(), "a\\'b");
}

TEST_F(PostgreSqlConnection, ARestartedServerCountsAsALostConnection) {
    c.Execute("CREATE TABLE R (ID int)");
    pg->Restart();
    // Loops twice so that a second call on the dropped connection still reports a lost connection.
    for (int i = 0; i < 2; ++i) {
        try {
            c.Query("SELECT * FROM R");
            FAIL() << "a query on a connection the server dropped succeeded";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.ConnectionLost()) << e.what() << " " << e.SqlState();
        }
    }
    // Reopening recovers; table R survived the restart, empty.
    c.Open(pg->Settings("Db Test"));
    EXPECT_EQ(c.Query("SELECT count(*) FROM R").Value(0, 0).AsInteger(), 0);
}

TEST_F(PostgreSqlConnection, ARefusedLoginOrAMissingDatabaseFailsWithTheServersText) {
    auto settings = pg->Settings("Db Test");
    settings.Password = "wrong";
    // A separate Connection keeps the fixture's open connection untouched.
    Connection other;
    EXPECT_NE(ErrorOf([&] { other.Open(settings); }).find("password authentication failed"),
              std::string::npos);
    EXPECT_FALSE(other.Connected());
    EXPECT_NE(ErrorOf([&] {
                  other.Open(pg->Settings("No Such Db"));
              }).find("database \"No Such Db\" does not exist"),
              std::string::npos);
}

TEST(SQLiteConnection, RunsRegisteredProceduresForExecStatements) {
    TempDir dir;
    Connection c;
    c.OpenSQLite(dir.File("p.sqlite"), Connection::OpenMode::CreateIfMissing);
    std::vector<std::vector<std::string>> calls;
    c.RegisterProcedure(
        "Move", [&](Connection&, const std::vector<std::string>& args) { calls.push_back(args); });
    // Brackets, the schema, letter case, an N prefix, doubled quotes and a trailing semicolon are
    // all accepted. Arguments reach the handler unquoted, and a call without arguments gives an
    // empty list.
    c.Execute("EXEC [dbo].[Move] 'Outbox_High_Auto',42");
    c.Execute("exec dbo.move N'it''s', -7 ;");
    c.Execute("EXECUTE Move");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"Outbox_High_Auto", "42"}, {"it's", "-7"}, {}}));
    // An unregistered name fails with this fixed message.
    EXPECT_EQ(ErrorOf([&] { c.Execute("EXEC [dbo].[Other] 1"); }),
              "Could not find stored procedure 'Other'.");
    // Not a call form we know: SQLite's own error.
    EXPECT_NE(ErrorOf([&] { c.Execute("EXEC [dbo].[Move] 'a',"); }).find("syntax error"),
              std::string::npos);
}

TEST(SQLiteConnection, AMovedDatabaseFileCountsAsALostConnection) {
    TempDir dir;
    Connection c;
    c.OpenSQLite(dir.File("m.sqlite"), Connection::OpenMode::CreateIfMissing);
    CreateSample(c);
    // Renames the file while it is open, so later statements cannot reach the database at its
    // path.
    fs::rename(dir.File("m.sqlite"), dir.File("gone.sqlite"));
    try {
        c.Query("SELECT * FROM T");
        FAIL() << "query on a moved file succeeded";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.ConnectionLost());
    }
    try {
        // The write path must report the loss just as the read path does.
        c.Execute("UPDATE T SET Num = 2");
        FAIL() << "update on a moved file succeeded";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.ConnectionLost()) << e.what();
    }
}

}  // namespace
