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

// Statements that differ only by the server clock's expression and by how the outbox row
// is read for a claim: `outbox` names the table (with a lock hint where the dialect puts
// it there), `tail` ends the claim.
TJournalSql Common(const std::string& now, const std::string& outbox = "Outbox_High_Auto",
                   const std::string& tail = "") {
    TJournalSql s;
    s.ServerNow = "SELECT " + now + " AS ServerNow";
    // The outbox row read again, locked against an outcome written meanwhile, so that a
    // sender working from an older snapshot of the outbox cannot claim a row another
    // sender has finished and released.
    s.Claim =
        "INSERT INTO Send_Journal (RowID, ID, Mobile_Number, Message, Sender, Began, "
        "SettleAfter, Tries, Owner, LeaseUntil, State) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
        now + " + ?, 1 FROM " + outbox +
        " WHERE RowID = ? AND COALESCE(ResultCode, -1) <> 0 AND COALESCE(IsNotValid, 0) = 0 AND "
        "COALESCE(Send_Number_Try, 0) = CAST(? AS INTEGER)" +
        tail;
    s.Release = "DELETE FROM Send_Journal WHERE RowID = ? AND Owner = ?";
    s.Forget = "DELETE FROM Send_Journal WHERE RowID = ?";
    s.HolderPrefix = "SELECT Owner FROM Send_Journal WHERE RowID = ";
    s.MarkDoubt =
        "UPDATE Send_Journal SET State = 2, SettleAfter = ? WHERE RowID = ? AND Owner = ?";
    s.RecordAccepted = "UPDATE Send_Journal SET State = 3, SmsID = ? WHERE RowID = ? AND Owner = ?";
    s.Renew = "UPDATE Send_Journal SET LeaseUntil = " + now + " + ? WHERE RowID = ? AND Owner = ?";
    s.RenewAll = "UPDATE Send_Journal SET LeaseUntil = " + now + " + ? WHERE Owner = ?";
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
    // The server's clock in UTC, as whole seconds since 1970. A claim reads the outbox row
    // with a queue's usual hints: UPDLOCK reads the row as last committed (also where reads
    // are versioned, READ_COMMITTED_SNAPSHOT) and keeps another sender's outcome from
    // changing it until the claim commits; READPAST skips a row another session has locked
    // (its outcome being written, or another program's lock) instead of waiting for it: the
    // row is tried again by the next cycle. ROWLOCK keeps it to the one row.
    TJournalSql s = Common("DATEDIFF_BIG(second, '19700101', SYSUTCDATETIME())",
                           "Outbox_High_Auto WITH (ROWLOCK, UPDLOCK, READPAST)");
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
    // FOR SHARE: an outcome committed after the claim's snapshot is seen, and the row cannot
    // change until the claim commits; SKIP LOCKED: a row another session has locked (its
    // outcome being written, or another program's lock) is not waited for but left to the
    // next cycle. A row held by another sender is not an error either: nothing is claimed,
    // so the claim can share a transaction with other statements.
    TJournalSql s = Common("CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)", "Outbox_High_Auto",
                           " FOR SHARE SKIP LOCKED ON CONFLICT DO NOTHING");
    // One statement and one round trip for what is otherwise a transaction of four.
    s.ReleaseAndClaim =
        "WITH Released AS (DELETE FROM Send_Journal WHERE RowID = ? AND Owner = ?) " + s.Claim;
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

std::string UnchangedRowSql(std::int32_t rowId, std::int32_t readTries) {
    return "SELECT RowID FROM Outbox_High_Auto WHERE RowID = " + std::to_string(rowId) +
           " AND COALESCE(ResultCode, -1) <> 0 AND COALESCE(IsNotValid, 0) = 0 AND "
           "COALESCE(Send_Number_Try, 0) = " +
           std::to_string(readTries);
}

std::string UsedIdsSql(const TJournalSql& sql, const std::vector<std::int32_t>& ids) {
    std::string list;
    for (std::int32_t id : ids) {
        // Appended in two steps: GCC 12 at -O3 warns (-Wrestrict) about "," + a temporary.
        if (!list.empty()) list += ',';
        list += std::to_string(id);
    }
    if (list.empty()) list = "NULL";
    std::string out = sql.UsedIds;
    for (std::size_t at; (at = out.find("{ids}")) != std::string::npos;) out.replace(at, 5, list);
    return out;
}

}  // namespace kavar::outbox
