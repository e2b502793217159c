#include "outbox/JournalSql.h"

#include <stdexcept>

namespace kavar::outbox {

const char* const kJournalTable = "Send_Journal";

namespace {

// Statements that differ only by the server clock's expression.
TJournalSql Common(const std::string& now) {
    TJournalSql s;
    s.ServerNow = "SELECT " + now + " AS ServerNow";
    s.Claim =
        "INSERT INTO Send_Journal (RowID, ID, Mobile_Number, Message, Sender, Began, "
        "SettleAfter, Tries, Owner, LeaseUntil, State) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, " +
        now + " + ?, 1)";
    s.Release = "DELETE FROM Send_Journal WHERE RowID = ? AND Owner = ?";
    s.Forget = "DELETE FROM Send_Journal WHERE RowID = ?";
    s.HolderPrefix = "SELECT Owner FROM Send_Journal WHERE RowID = ";
    s.MarkDoubt =
        "UPDATE Send_Journal SET State = 2, SettleAfter = ? WHERE RowID = ? AND Owner = ?";
    s.RecordAccepted = "UPDATE Send_Journal SET State = 3, SmsID = ? WHERE RowID = ? AND Owner = ?";
    s.Renew = "UPDATE Send_Journal SET LeaseUntil = " + now + " + ? WHERE RowID = ? AND Owner = ?";
    // A row taken over is in doubt, unless its outcome is known already.
    s.TakeOverDead = "UPDATE Send_Journal SET Owner = ?, LeaseUntil = " + now +
                     " + ?, State = CASE WHEN State = 3 THEN 3 ELSE 2 END, SettleAfter = ? "
                     "WHERE RowID = ? AND Owner = ?";
    s.TakeOverExpired = s.TakeOverDead + " AND LeaseUntil < " + now;
    s.List =
        "SELECT j.RowID, j.ID, j.Mobile_Number, j.Message, j.Sender, j.Began, j.SettleAfter, "
        "j.Tries, j.Owner, j.LeaseUntil, j.State, j.SmsID, o.RowID AS OutboxRowID, "
        "o.ResultCode AS OutboxResultCode, o.SmsID AS OutboxSmsID, o.Send_Number_Try AS "
        "OutboxTries, " +
        now +
        " AS ServerNow FROM Send_Journal j LEFT JOIN Outbox_High_Auto o ON o.RowID = j.RowID "
        "ORDER BY j.RowID";
    s.Stranded =
        "SELECT o.RowID, o.ID, o.SmsID, (SELECT COUNT(*) FROM Sent_Item s WHERE s.ID = o.SmsID) "
        "AS Taken FROM Outbox_High_Auto o WHERE o.ResultCode = 0 AND NOT EXISTS (SELECT 1 FROM "
        "Send_Journal j WHERE j.RowID = o.RowID) ORDER BY o.ID";
    s.UsedIds =
        "SELECT ID FROM Sent_Item WHERE ID IN ({ids}) UNION SELECT SmsID FROM Outbox_High_Auto "
        "WHERE ResultCode = 0 AND SmsID IN ({ids}) UNION SELECT SmsID FROM Send_Journal WHERE "
        "State = 3 AND SmsID IN ({ids})";
    return s;
}

TJournalSql BuildTSql() {
    // The server's clock in UTC, as whole seconds since 1970.
    TJournalSql s = Common("DATEDIFF_BIG(second, '19700101', SYSUTCDATETIME())");
    s.Begin = "BEGIN TRANSACTION";
    s.Commit = "COMMIT TRANSACTION";
    s.Rollback = "ROLLBACK TRANSACTION";
    s.Exists =
        "SELECT 1 FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[Send_Journal]') AND type "
        "in (N'U')";
    s.Create = {
        "IF NOT EXISTS (SELECT * FROM sys.objects WHERE object_id = "
        "OBJECT_ID(N'[dbo].[Send_Journal]') AND type in (N'U'))\r"
        "CREATE TABLE [dbo].[Send_Journal](\r"
        "  [RowID] [int] NOT NULL,\r"
        "  [ID] [int] NULL,\r"
        "  [Mobile_Number] [varchar](50) NULL,\r"
        "  [Message] [nvarchar](max) NULL,\r"
        "  [Sender] [varchar](50) NULL,\r"
        "  [Began] [bigint] NOT NULL,\r"
        "  [SettleAfter] [bigint] NOT NULL,\r"
        "  [Tries] [int] NOT NULL,\r"
        "  [Owner] [nvarchar](400) NOT NULL,\r"
        "  [LeaseUntil] [bigint] NOT NULL,\r"
        "  [State] [int] NOT NULL,\r"
        "  [SmsID] [int] NULL,\r"
        " CONSTRAINT [PK_Send_Journal] PRIMARY KEY CLUSTERED\r"
        "([RowID] ASC)WITH (PAD_INDEX = OFF, STATISTICS_NORECOMPUTE = OFF, IGNORE_DUP_KEY = OFF, "
        "ALLOW_ROW_LOCKS = ON, ALLOW_PAGE_LOCKS = ON) ON [PRIMARY]\r"
        ") ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]"};
    return s;
}

TJournalSql BuildSQLite() {
    TJournalSql s = Common("CAST(strftime('%s','now') AS INTEGER)");
    s.Begin = "BEGIN";
    s.Commit = "COMMIT";
    s.Rollback = "ROLLBACK";
    s.Exists =
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'Send_Journal' COLLATE "
        "NOCASE";
    // RowID is the table's own rowid: a claim and every lookup go straight to the row.
    s.Create = {
        "CREATE TABLE IF NOT EXISTS [Send_Journal] (\n"
        "  [RowID] INTEGER NOT NULL CONSTRAINT [PK_Send_Journal] PRIMARY KEY,\n"
        "  [ID] int NULL,\n"
        "  [Mobile_Number] varchar(50) NULL,\n"
        "  [Message] text NULL,\n"
        "  [Sender] varchar(50) NULL,\n"
        "  [Began] bigint NOT NULL,\n"
        "  [SettleAfter] bigint NOT NULL,\n"
        "  [Tries] int NOT NULL,\n"
        "  [Owner] varchar(400) NOT NULL,\n"
        "  [LeaseUntil] bigint NOT NULL,\n"
        "  [State] int NOT NULL,\n"
        "  [SmsID] int NULL\n"
        ")"};
    return s;
}

}  // namespace

TJournalSql PostgreSqlJournalSql() {
    TJournalSql s = Common("CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)");
    s.Begin = "BEGIN";
    s.Commit = "COMMIT";
    s.Rollback = "ROLLBACK";
    s.Exists = "SELECT 1 WHERE to_regclass('send_journal') IS NOT NULL";
    s.Create = {
        "CREATE TABLE IF NOT EXISTS Send_Journal (\n"
        "  RowID integer NOT NULL CONSTRAINT PK_Send_Journal PRIMARY KEY,\n"
        "  ID integer NULL,\n"
        "  Mobile_Number varchar(50) NULL,\n"
        "  Message text NULL,\n"
        "  Sender varchar(50) NULL,\n"
        "  Began bigint NOT NULL,\n"
        "  SettleAfter bigint NOT NULL,\n"
        "  Tries integer NOT NULL,\n"
        "  Owner varchar(400) NOT NULL,\n"
        "  LeaseUntil bigint NOT NULL,\n"
        "  State integer NOT NULL,\n"
        "  SmsID integer NULL\n"
        ")"};
    return s;
}

const TJournalSql* FindJournalSql(db::Dialect dialect) {
    static const TJournalSql tsql = BuildTSql();
    static const TJournalSql sqlite = BuildSQLite();
    switch (dialect) {
        case db::Dialect::TSql:
            return &tsql;
        case db::Dialect::SQLite:
            return &sqlite;
    }
    return nullptr;
}

const TJournalSql& JournalSqlFor(db::Dialect dialect) {
    const TJournalSql* sql = FindJournalSql(dialect);
    if (sql == nullptr) throw std::logic_error("no send journal for this dialect");
    return *sql;
}

std::string UsedIdsSql(const TJournalSql& sql, const std::vector<std::int32_t>& ids) {
    std::string list;
    for (std::int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    if (list.empty()) list = "NULL";
    std::string out = sql.UsedIds;
    for (std::size_t at; (at = out.find("{ids}")) != std::string::npos;) out.replace(at, 5, list);
    return out;
}

}  // namespace kavar::outbox
