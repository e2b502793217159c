#include "outbox/JournalSql.h"

#include <stdexcept>

#include "outbox/SqlScripts.h"

namespace kavar::outbox {

const char* const kJournalTable = "Send_Journal";

namespace {

// The table itself is data beside the other tables (outbox/sql/journal.*.sql).
std::vector<std::string> CreateStatements(db::Dialect dialect) {
    std::vector<std::string> texts;
    for (const SqlStatement& s : SqlScript("journal", dialect)) texts.push_back(s.Text);
    return texts;
}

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
    s.Create = CreateStatements(db::Dialect::TSql);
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
    s.Create = CreateStatements(db::Dialect::SQLite);
    return s;
}

}  // namespace

TJournalSql PostgreSqlJournalSql() {
    TJournalSql s = Common("CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)");
    s.Begin = "BEGIN";
    s.Commit = "COMMIT";
    s.Rollback = "ROLLBACK";
    s.Exists = "SELECT 1 WHERE to_regclass('send_journal') IS NOT NULL";
    s.Create = CreateStatements(db::Dialect::PostgreSQL);
    return s;
}

const TJournalSql* FindJournalSql(db::Dialect dialect) {
    static const TJournalSql tsql = BuildTSql();
    static const TJournalSql sqlite = BuildSQLite();
    static const TJournalSql postgresql = PostgreSqlJournalSql();
    switch (dialect) {
        case db::Dialect::TSql:
            return &tsql;
        case db::Dialect::SQLite:
            return &sqlite;
        case db::Dialect::PostgreSQL:
            return &postgresql;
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
    for (std::int32_t id : ids) {
        // Appended piece by piece: GCC 12 sees a false overlap in "," + to_string (-Wrestrict).
        if (!list.empty()) list += ',';
        list += std::to_string(id);
    }
    if (list.empty()) list = "NULL";
    std::string out = sql.UsedIds;
    for (std::size_t at; (at = out.find("{ids}")) != std::string::npos;) out.replace(at, 5, list);
    return out;
}

}  // namespace kavar::outbox
