#include "outbox/Schema.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "outbox/SqlScripts.h"

namespace kavar::outbox {

namespace {

std::string TwoDigits(int v, char pad) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? std::string(1, pad) + s : s;
}

std::vector<std::string> Texts(const std::vector<SqlStatement>& statements) {
    std::vector<std::string> texts;
    for (const SqlStatement& s : statements) texts.push_back(s.Text);
    return texts;
}

TSqlSchemaStatements BuildTSqlSchema() {
    TSqlSchemaStatements s;
    s.Tables = Texts(SqlScript("tables", db::Dialect::TSql));
    s.Defaults = Texts(SqlScript("defaults", db::Dialect::TSql));
    s.LateColumns = Texts(SqlScript("columns", db::Dialect::TSql));
    const std::vector<std::string> routines = Texts(SqlScript("routines", db::Dialect::TSql));
    if (routines.size() != 2) throw std::logic_error("routines.tsql.sql: drop and create expected");
    s.DropProcedure = routines[0];
    s.CreateProcedure = routines[1];
    s.Journal = Texts(SqlScript("journal", db::Dialect::TSql));
    return s;
}

}  // namespace

std::vector<std::string> TSqlSchemaStatements::All() const {
    return SchemaStatements(db::Dialect::TSql);
}

const TSqlSchemaStatements& TSqlSchema() {
    static const TSqlSchemaStatements schema = BuildTSqlSchema();
    return schema;
}

std::string QuotedStr(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string BracketQuoted(const std::string& name) {
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

DatabaseCreation DatabaseCreationStatements(db::Dialect dialect, const std::string& dbName) {
    DatabaseCreation c;
    for (SqlStatement& s : SqlScript("database", dialect, dbName)) {
        if (s.Key == "exists")
            c.ExistsQuery = std::move(s.Text);
        else
            c.Create.push_back(std::move(s.Text));
    }
    return c;
}

std::string TSqlDatabaseExistsQuery(const std::string& dbName) {
    return DatabaseCreationStatements(db::Dialect::TSql, dbName).ExistsQuery;
}

std::vector<std::string> TSqlCreateDatabase(const std::string& dbName) {
    return DatabaseCreationStatements(db::Dialect::TSql, dbName).Create;
}

namespace {

// An identifier for SQLite in double quotes, inner quotes doubled: names read back from
// the database may hold anything.
std::string Ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

bool IEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A column as a database has it.
struct Existing {
    std::string name;
    std::string type;
    bool notNull = false;
    bool hasDefault = false;
    std::string defaultValue;
    bool key = false;
};

// Only tables count: a view or index of the same name is a conflict that the table's
// creation reports, as the server does.
bool TableExists(db::Connection& c, const std::string& table) {
    return c.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = " +
                   QuotedStr(table) + " COLLATE NOCASE")
               .RecordCount() > 0;
}

std::vector<Existing> ColumnsOf(db::Connection& c, const std::string& table) {
    std::vector<Existing> columns;
    auto rs = c.Query("PRAGMA table_info(" + Ident(table) + ")");
    for (rs.First(); !rs.Eof(); rs.Next()) {
        Existing e;
        e.name = rs.FieldByName("name").AsString();
        e.type = rs.FieldByName("type").AsString();
        e.notNull = rs.FieldByName("notnull").AsInteger() != 0;
        e.hasDefault = !rs.FieldByName("dflt_value").IsNull();
        e.defaultValue = rs.FieldByName("dflt_value").AsString();
        e.key = rs.FieldByName("pk").AsInteger() != 0;
        columns.push_back(std::move(e));
    }
    return columns;
}

const Existing* FindExisting(const std::vector<Existing>& columns, const std::string& name) {
    for (const Existing& e : columns)
        if (IEqual(e.name, name)) return &e;
    return nullptr;
}

// The tables as tables.sqlite.sql declares them, made in an in-memory database: what an
// existing database is compared with, column by column.
struct ReferenceTable {
    std::string name;
    std::string create;
    std::vector<Existing> columns;
    // An outbox table: RowID, the identity by which the dispatcher reaches its rows.
    bool outbox() const { return FindExisting(columns, "RowID") != nullptr; }
};

const std::vector<ReferenceTable>& SQLiteReference() {
    static const std::vector<ReferenceTable> tables = [] {
        std::vector<ReferenceTable> t;
        db::Connection memory;
        memory.OpenSQLite(":memory:", db::Connection::OpenMode::CreateIfMissing);
        for (SqlStatement& s : SqlScript("tables", db::Dialect::SQLite)) {
            memory.Execute(s.Text);
            t.push_back({s.Key, std::move(s.Text), ColumnsOf(memory, s.Key)});
        }
        return t;
    }();
    return tables;
}

// The identity of an outbox table, as the table's creation declares it.
std::string IdentityDefinition(const std::string& column) {
    return Ident(column) + " INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
}

// Runs body in one transaction; on failure rolls back and passes the first error on.
template <typename F>
void InTransaction(db::Connection& c, F body) {
    c.Execute("BEGIN IMMEDIATE");
    try {
        body();
        c.Execute("COMMIT");
    } catch (...) {
        try {
            c.Execute("ROLLBACK");
        } catch (const db::EDatabaseError&) {
            // SQLite may have ended the transaction itself; the first error is the one
            // to report.
        }
        throw;
    }
}

// SQLite can add neither an identity nor a default to an existing table, so the table
// is rebuilt: same columns in the same order (each as declared, the identity as ours),
// RowID appended when missing, rows copied in their stored order (which numbers a new
// RowID in that order), then the table's own indexes and triggers again. Views keep
// their text and see the new table under the old name.
void RebuildOutboxTable(db::Connection& c, const ReferenceTable& t) {
    const std::vector<Existing> existing = ColumnsOf(c, t.name);
    const std::string& name = t.name;
    const std::string temp = "kavar_rebuild_" + name;

    std::vector<std::string> definitions, copied;
    for (const Existing& e : existing) {
        const Existing* known = FindExisting(t.columns, e.name);
        if (known && known->key) {
            definitions.push_back(IdentityDefinition(known->name));
        } else {
            // Every other column keeps its own declaration and default, as the server's
            // upgrade never alters a column: a NOT NULL or a type of ours would refuse or
            // convert rows that are already there. Only a missing default is added.
            std::string d = Ident(e.name) + (e.type.empty() ? "" : " " + e.type);
            if (e.notNull) d += " NOT NULL";
            if (e.hasDefault)
                d += " DEFAULT (" + e.defaultValue + ")";
            else if (known && known->hasDefault)
                d += " CONSTRAINT [DF_" + name + "_" + known->name + "] DEFAULT " +
                     known->defaultValue;
            definitions.push_back(d);
        }
        copied.push_back(Ident(e.name));
    }
    for (const Existing& col : t.columns)
        if (col.key && !FindExisting(existing, col.name))
            definitions.push_back(IdentityDefinition(col.name));

    std::string create = "CREATE TABLE " + Ident(temp) + " (";
    for (std::size_t i = 0; i < definitions.size(); ++i) create += (i ? ", " : "") + definitions[i];
    create += ")";
    std::string columnList;
    for (std::size_t i = 0; i < copied.size(); ++i) columnList += (i ? ", " : "") + copied[i];

    InTransaction(c, [&] {
        const bool withoutRowid =
            c.Query("PRAGMA table_list(" + Ident(name) + ")").FieldByName("wr").AsInteger() != 0;
        std::vector<std::string> dependents;
        auto rs = c.Query(
            "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
            "AND tbl_name = " +
            QuotedStr(name) + " COLLATE NOCASE ORDER BY rowid");
        for (rs.First(); !rs.Eof(); rs.Next()) dependents.push_back(rs.FieldAt(0).AsString());
        // The identity's high-water mark: numbers of rows moved away are not handed out
        // again.
        std::int64_t sequence = 0;
        if (TableExists(c, "sqlite_sequence")) {
            auto seq = c.Query("SELECT seq FROM sqlite_sequence WHERE name = " + QuotedStr(name) +
                               " COLLATE NOCASE");
            if (seq.RecordCount() > 0) sequence = std::stoll("0" + seq.Value(0, 0).AsString());
        }

        c.Execute(create);
        c.Execute("INSERT INTO " + Ident(temp) + " (" + columnList + ") SELECT " + columnList +
                  " FROM " + Ident(name) + (withoutRowid ? "" : " ORDER BY rowid"));
        c.Execute("DROP TABLE " + Ident(name));
        // Legacy rename: the views that name the table are left as they are, instead of
        // being checked against a table that is momentarily missing.
        c.Execute("PRAGMA legacy_alter_table = ON");
        try {
            c.Execute("ALTER TABLE " + Ident(temp) + " RENAME TO " + Ident(name));
        } catch (...) {
            c.Execute("PRAGMA legacy_alter_table = OFF");
            throw;
        }
        c.Execute("PRAGMA legacy_alter_table = OFF");
        for (const std::string& sql : dependents) c.Execute(sql);
        if (sequence > 0)
            c.Execute("UPDATE sqlite_sequence SET seq = max(seq, " + std::to_string(sequence) +
                      ") WHERE name = " + QuotedStr(name));
    });
}

}  // namespace

void ApplySQLiteDatabaseOptions(db::Connection& connection, const std::string& schema) {
    const std::string s = Ident(schema) + ".";
    // Set before the first page is written; later they would need a rewrite.
    connection.Execute("PRAGMA " + s + "page_size = 4096");
    connection.Execute("PRAGMA " + s + "auto_vacuum = NONE");
    // Readers (the panel) and the writer (the service) may share the file; with the
    // log a reader never blocks the writer, and commits need no flush of their own.
    // The mode is kept in the file.
    connection.Execute("PRAGMA " + s + "journal_mode = WAL");
}

void UpgradeSQLiteSchema(db::Connection& c) {
    const std::vector<ReferenceTable>& reference = SQLiteReference();
    // Tables, and the identity of outbox tables that predate it.
    for (const ReferenceTable& t : reference) {
        if (!TableExists(c, t.name)) {
            c.Execute(t.create);
            continue;
        }
        if (t.outbox() && !FindExisting(ColumnsOf(c, t.name), "RowID")) RebuildOutboxTable(c, t);
    }
    // Defaults. A column that has any default keeps it.
    for (const ReferenceTable& t : reference) {
        const std::vector<Existing> existing = ColumnsOf(c, t.name);
        bool missing = false;
        for (const Existing& col : t.columns) {
            if (!col.hasDefault) continue;
            const Existing* e = FindExisting(existing, col.name);
            if (!e)
                throw db::EDatabaseError("Cannot add the default DF_" + t.name + "_" + col.name +
                                         ": table " + t.name + " has no column " + col.name + ".");
            missing = missing || !e->hasDefault;
        }
        if (missing) RebuildOutboxTable(c, t);
    }
    // Late columns: appended, NULL-able, without default; existing rows read NULL.
    for (const SqlStatement& late : SqlScript("columns", db::Dialect::SQLite)) {
        const std::size_t dot = late.Key.find('.');
        const std::string table = late.Key.substr(0, dot), column = late.Key.substr(dot + 1);
        if (!FindExisting(ColumnsOf(c, table), column)) c.Execute(late.Text);
    }
    // The send journal, beside the twelve tables.
    for (const SqlStatement& journal : SqlScript("journal", db::Dialect::SQLite))
        if (!TableExists(c, journal.Key)) c.Execute(journal.Text);
}

void InstallSchema(db::Connection& connection) {
    if (connection.GetDialect() != db::Dialect::SQLite) {
        for (const std::string& statement : SchemaStatements(connection.GetDialect()))
            connection.Execute(statement);
        return;
    }
    if (connection.Query("SELECT 1 FROM sqlite_master").RecordCount() == 0)
        ApplySQLiteDatabaseOptions(connection, "main");
    UpgradeSQLiteSchema(connection);
    PrepareConnection(connection);
}

void PrepareConnection(db::Connection& connection) {
    if (connection.GetDialect() != db::Dialect::SQLite) return;
    connection.RegisterProcedure(
        "SendedSMSMoveToSendItem", [](db::Connection& c, const std::vector<std::string>& args) {
            if (args.size() != 2)
                throw db::EDatabaseError(
                    "Procedure or function 'SendedSMSMoveToSendItem' expects two arguments.");
            std::int32_t id = 0;
            const std::string& text = args[1];
            auto r = std::from_chars(text.data(), text.data() + text.size(), id);
            if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
                throw db::EDatabaseError("Error converting data type varchar to int.");
            // @SrcTblName is VARCHAR(30): the server cuts a longer name.
            MoveToSentItem(c, args[0].substr(0, 30), id);
        });
}

void MoveToSentItem(db::Connection& connection, const std::string& srcTblName, std::int32_t srcId) {
    std::string table = "\"";
    for (char c : srcTblName) {
        table += c;
        if (c == '"') table += '"';
    }
    table += '"';
    const std::string id = std::to_string(srcId);
    const std::string sendDate = ServerDateTimeText(std::time(nullptr));

    connection.Execute("SAVEPOINT SendedSMSMoveToSendItem", {});
    try {
        connection.Execute(
            "INSERT INTO [Sent_Item] ([ID], [CustomerID], [Mobile_Number], [Message], "
            "[Sent_Number_Try], [Send_Date], [Auto_Send], [ServiceLine], [ResultCode], "
            "[DeliveyCode], [SmsID]) SELECT SmsID, CustomerID, Mobile_Number, Message, "
            "Send_Number_Try, ?, Auto_Send, ServiceLine, ResultCode, DeliveyCode, SmsID FROM " +
                table + " WHERE RowID = ?",
            {sendDate, id});
        connection.Execute("DELETE FROM " + table + " WHERE RowID = ?", {id});
        connection.Execute("RELEASE SendedSMSMoveToSendItem", {});
    } catch (...) {
        try {
            connection.Execute("ROLLBACK TO SendedSMSMoveToSendItem");
            connection.Execute("RELEASE SendedSMSMoveToSendItem");
        } catch (const db::EDatabaseError&) {
            // A connection that broke mid-move cannot roll back; its transaction dies
            // with it. The first error is the one the caller must see.
        }
        throw;
    }
}

std::string ServerDateTimeText(std::int64_t unixSeconds) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    return std::string(months[tm.tm_mon]) + " " + TwoDigits(tm.tm_mday, ' ') + " " +
           std::to_string(tm.tm_year + 1900) + " " + TwoDigits(hour12, ' ') + ":" +
           TwoDigits(tm.tm_min, '0') + (tm.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace kavar::outbox
