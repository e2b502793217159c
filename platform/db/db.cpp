// The connection over its backend: settings resolved to a target, the recordset, and the
// dialect each statement is adapted to on its way.
#include "platform/db/db.h"

#include <charconv>
#include <cmath>

#include "platform/db/db_internal.h"

namespace kavar::db {

using detail::AdaptIsNull;
using detail::IEquals;
using detail::IsBlank;
using detail::IStartsWith;
using detail::MayNeedAdapting;
using detail::ParseProcedureCall;
using detail::ProcedureCall;
using detail::ProcedureCallForPostgreSql;

// ---------------------------------------------------------------------------------------
// Settings

std::string OdbcQuote(std::string_view value) {
    // Wraps the value in braces and doubles each '}'. For example, a}b becomes {a}}b}, so the
    // driver reads the whole value back as one attribute.
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

bool IsPostgreSqlServer(std::string_view serverName) {
    return IStartsWith(serverName, "postgresql:");
}

std::string DefaultOdbcDriver(std::string_view serverName) {
    return IsPostgreSqlServer(serverName) ? kDefaultPostgreSqlOdbcDriver : kDefaultOdbcDriver;
}

std::string LibpqQuote(std::string_view value) {
    // Prefixes each quote and backslash with a backslash. For example, O'B becomes 'O\'B', and a
    // lone backslash becomes '\\'.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

namespace {

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address (more than one colon)
// is all host.
void SplitHostPort(std::string_view text, std::string& host, std::string& port) {
    // The port starts at kDefaultPostgreSqlPort (5432) and stays there unless the text names one.
    port = std::to_string(kDefaultPostgreSqlPort);
    std::size_t colon = std::string_view::npos;
    // Bracketed form: the host is what lies between the brackets, and a port is read only when ':'
    // follows ']' directly. "[::1]:5433" gives host ::1 and port 5433, while "[::1]" keeps 5432.
    // Without a ']', the whole text becomes the host.
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close != std::string_view::npos) {
            host = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
            return;
        }
    } else if (text.find(':') == text.rfind(':')) {
        colon = text.find(':');
    }
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
}

}  // namespace

ConnectionTarget ResolveTarget(const ConnectionSettings& settings) {
    ConnectionTarget target;
    const std::string& server = settings.ServerName;
    const std::string driver =
        settings.OdbcDriver.empty() ? DefaultOdbcDriver(server) : settings.OdbcDriver;
    if (IStartsWith(server, "sqlite:")) {
        // Seven is the length of "sqlite:". Trailing slashes are trimmed, but a lone "/" is kept.
        // For example, "sqlite:/data/" with Database kv gives /data/kv.sqlite. An empty folder and
        // an empty DefaultFolder give a bare kv.sqlite with no folder.
        std::string folder = server.substr(7);
        if (folder.empty()) folder = settings.DefaultFolder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        target.kind = ConnectionTarget::Kind::SQLiteFile;
        target.SQLitePath =
            (folder.empty() ? std::string() : folder + "/") + settings.Database + ".sqlite";
    } else if (IStartsWith(server, "odbc:")) {
        target.kind = ConnectionTarget::Kind::Odbc;
        // The text after "odbc:" is used as is. User, Password, Database and OdbcDriver are
        // ignored.
        target.OdbcConnectString = server.substr(5);
    } else if (IsPostgreSqlServer(server)) {
        target.kind = ConnectionTarget::Kind::Odbc;
        std::string host, port;
        // Eleven is the length of "postgresql:", so only the host and port part reaches
        // SplitHostPort.
        SplitHostPort(std::string_view(server).substr(11), host, port);
        // psqlODBC takes braces off the password only; every other value goes to libpq
        // through pqopt, quoted the libpq way inside a brace-quoted attribute. The
        // driver's communication log (on in Debian's driver entry) is turned off.
        const std::string libpq =
            "host=" + LibpqQuote(host) + " port=" + LibpqQuote(port) +
            " dbname=" + LibpqQuote(settings.Database) + " user=" + LibpqQuote(settings.User) +
            " connect_timeout=" + LibpqQuote(std::to_string(kConnectionTimeoutSec));
        target.OdbcConnectString = "Driver=" + OdbcQuote(driver) + ";pqopt=" + OdbcQuote(libpq) +
                                   ";PWD=" + OdbcQuote(settings.Password) + ";CommLog=0;Debug=0;";
    } else {
        // SQL Server form. Each value is brace-quoted, so a ';' or '=' inside a password stays
        // part of that value.
        target.kind = ConnectionTarget::Kind::Odbc;
        // ClientCharset: FreeTDS hands text over as UTF-8, the program's own encoding;
        // other drivers ignore the attribute.
        target.OdbcConnectString = "Driver=" + OdbcQuote(driver) + ";Server=" + OdbcQuote(server) +
                                   ";Database=" + OdbcQuote(settings.Database) +
                                   ";UID=" + OdbcQuote(settings.User) +
                                   ";PWD=" + OdbcQuote(settings.Password) + ";ClientCharset=UTF-8;";
    }
    return target;
}

// ---------------------------------------------------------------------------------------
// Field and Recordset

std::int32_t Field::AsInteger() const {
    // NULL reads as 0 before any parsing.
    if (null_) return 0;
    std::string_view t = text_;
    while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
    std::string_view digits = t;
    // std::from_chars rejects a leading '+', so it is removed first. For example, " +42 " is
    // trimmed to "+42", then read as 42.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t value = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed. "42x" and an empty text both fail here.
    if (!digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size())
        return value;
    // A real that holds a whole number (a value stored through a floating column).
    double real = 0;
    // Falls back to a real. "3.0" gives 3. "3.5" fails the whole-number test, and "3000000000"
    // overflows int32 and then exceeds INT32_MAX, so both end in the throw.
    auto rr = std::from_chars(digits.data(), digits.data() + digits.size(), real);
    if (!digits.empty() && rr.ec == std::errc() && rr.ptr == digits.data() + digits.size() &&
        std::trunc(real) == real && real >= INT32_MIN && real <= INT32_MAX)
        return static_cast<std::int32_t>(real);
    throw EDatabaseError("'" + std::string(text_) + "' is not a valid integer value for field '" +
                         *name_ + "'");
}

// Linear scan. With duplicate names, the first column wins.
int Recordset::FindField(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (IEquals(names_[i], name)) return static_cast<int>(i);
    return -1;
}

int Recordset::FieldIndex(std::string_view name) const {
    int i = FindField(name);
    if (i < 0) throw EDatabaseError("Field '" + std::string(name) + "' not found");
    return i;
}

// Reads the current row_. Once Next has moved past the last row, Value raises "no current record".
Field Recordset::FieldAt(int index) const { return Value(static_cast<int>(row_), index); }

Field Recordset::Value(int row, int index) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rowCount_)
        throw EDatabaseError("no current record");
    if (index < 0 || static_cast<std::size_t>(index) >= names_.size())
        throw EDatabaseError("field index out of range");
    // Cells are stored row by row, so the index is row times the field count plus the column. With
    // 3 fields, row 2 column 1 is cell 7.
    const Cell& c = cells_[static_cast<std::size_t>(row) * names_.size() + index];
    if (c.length == kNull) return Field(&names_[index], {}, true);
    // The Field points into names_ and views data_. It is valid only while the recordset lives
    // unchanged, because Clear or further appends can move that storage.
    return Field(&names_[index], std::string_view(data_).substr(c.offset, c.length), false);
}

void Recordset::SetFields(std::vector<std::string> names) {
    // Building runs in this order: SetFields, then for each row one Append per field followed by
    // EndRow. Starting over with SetFields discards the earlier rows.
    Clear();
    names_ = std::move(names);
}

void Recordset::AppendNull() { cells_.push_back({0, kNull}); }

void Recordset::AppendText(std::string_view text) {
    // Offsets and lengths are 32-bit, and kNull is reserved to mark NULL. The whole text store
    // must therefore stay below that value.
    if (data_.size() + text.size() >= kNull)
        throw EDatabaseError("the query's result is too large to hold");
    cells_.push_back(
        {static_cast<std::uint32_t>(data_.size()), static_cast<std::uint32_t>(text.size())});
    data_.append(text);
}

void Recordset::EndRow() { ++rowCount_; }

void Recordset::Clear() {
    names_.clear();
    cells_.clear();
    // shrink_to_fit releases the memory of a large snapshot, not just its size.
    cells_.shrink_to_fit();
    data_.clear();
    data_.shrink_to_fit();
    rowCount_ = 0;
    row_ = 0;
}

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection() = default;
// Defined here, where Backend is complete, as unique_ptr<Backend> requires for its deleter.
Connection::~Connection() = default;

void Connection::Open(const ConnectionSettings& settings, OpenMode mode) {
    ConnectionTarget target = ResolveTarget(settings);
    if (target.kind == ConnectionTarget::Kind::SQLiteFile)
        OpenSQLite(target.SQLitePath, mode);
    else
        OpenOdbc(target.OdbcConnectString);
}

void Connection::OpenSQLite(const std::string& path, OpenMode mode) {
    // Old server-side prepared names belong to the previous session, so they are dropped along
    // with it.
    Close();
    serverPrepared_.clear();
    backend_ = detail::OpenSQLiteBackend(path, mode);
}

void Connection::OpenOdbc(const std::string& connectString) {
    Close();
    serverPrepared_.clear();
    backend_ = detail::OpenOdbcBackend(connectString);
}

void Connection::Close() noexcept { backend_.reset(); }

bool Connection::Connected() const { return backend_ != nullptr; }

// Every operation goes through here, so a closed connection raises EDatabaseError instead of
// dereferencing null.
Backend& Connection::Require() const {
    if (!backend_) throw EDatabaseError("the connection is closed");
    return *backend_;
}

Dialect Connection::GetDialect() const { return Require().GetDialect(); }

std::string Connection::DbmsName() const { return Require().DbmsName(); }

std::int64_t Connection::Execute(const std::string& sql) {
    Backend& backend = Require();
    // T-SQL text is passed through unchanged. On SQLite, a recognised EXEC of a registered handler
    // runs the handler and reports 0 rows changed. Otherwise, text that MayNeedAdapting flags is
    // rewritten by AdaptIsNull with the dialect's function.
    switch (backend.GetDialect()) {
        case Dialect::TSql:
            return backend.Execute(sql);
        case Dialect::SQLite:
            if (RunEmulatedProcedure(sql)) return 0;
            if (!MayNeedAdapting(sql)) return backend.Execute(sql);
            return backend.Execute(AdaptIsNull(sql, "ifnull"));
        case Dialect::PostgreSQL: {
            std::string call;
            // An EXEC call that ProcedureCallForPostgreSql rewrites is sent in its rewritten form.
            if (ProcedureCallForPostgreSql(sql, call)) return backend.Execute(call);
            if (!MayNeedAdapting(sql)) return backend.Execute(sql);
            return backend.Execute(AdaptIsNull(sql, "coalesce"));
        }
    }
    return backend.Execute(sql);
}

namespace {
const char* IsNullReplacement(Dialect dialect) {
    return dialect == Dialect::SQLite ? "ifnull" : "coalesce";
}
}  // namespace

std::int64_t Connection::Execute(const std::string& sql, const std::vector<std::string>& params) {
    Backend& backend = Require();
    // With parameters there is no procedure handling; only the IsNull rewriting applies.
    if (backend.GetDialect() == Dialect::TSql || !MayNeedAdapting(sql))
        return backend.Execute(sql, params);
    return backend.Execute(AdaptIsNull(sql, IsNullReplacement(backend.GetDialect())), params);
}

std::int64_t Connection::ExecuteBatch(const std::vector<Statement>& statements) {
    Backend& backend = Require();
    if (backend.GetDialect() == Dialect::PostgreSQL) {
        // Statements sent together run in one implicit transaction: an error rolls back
        // the ones before it.
        std::string text;
        for (const Statement& st : statements) {
            std::string one;
            // Only parameterless statements may be procedure calls. A statement with values is
            // adapted, then turned into an EXECUTE of a server-prepared statement. Two statements
            // become "A; B" in one text.
            if (!st.Params.empty() || !ProcedureCallForPostgreSql(st.Sql, one)) {
                one = MayNeedAdapting(st.Sql) ? AdaptIsNull(st.Sql, "coalesce") : st.Sql;
                if (!st.Params.empty()) one = ServerPrepared(one, st.Params);
            }
            if (!text.empty()) text += "; ";
            text += one;
        }
        return backend.Execute(text);
    }
    const bool tsql = backend.GetDialect() == Dialect::TSql;
    // Other dialects open an explicit transaction and go through the Execute overloads, so
    // emulation and adapting still apply. changed keeps the last statement's count.
    Execute(tsql ? "BEGIN TRANSACTION" : "BEGIN");
    try {
        std::int64_t changed = 0;
        for (const Statement& st : statements)
            changed = st.Params.empty() ? Execute(st.Sql) : Execute(st.Sql, st.Params);
        Execute(tsql ? "COMMIT TRANSACTION" : "COMMIT");
        return changed;
    } catch (...) {
        try {
            // On T-SQL it rolls back only if a transaction is still open. A failing rollback is
            // swallowed so that the rethrow below carries the statement's own error.
            Execute(tsql ? "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION" : "ROLLBACK");
        } catch (const std::exception&) {
            // The statement's own error is the one to report; a lost connection rolls back.
        }
        throw;
    }
}

Recordset Connection::Query(const std::string& sql) {
    Backend& backend = Require();
    // Queries get no procedure emulation, only IsNull adapting outside T-SQL.
    if (backend.GetDialect() == Dialect::TSql || !MayNeedAdapting(sql)) return backend.Query(sql);
    return backend.Query(AdaptIsNull(sql, IsNullReplacement(backend.GetDialect())));
}

void Connection::RegisterProcedure(const std::string& name, Procedure procedure) {
    // Registering an existing name again, in any letter case, replaces its handler.
    for (auto& entry : procedures_) {
        if (IEquals(entry.first, name)) {
            entry.second = std::move(procedure);
            return;
        }
    }
    procedures_.emplace_back(name, std::move(procedure));
}

bool Connection::RunEmulatedProcedure(const std::string& sql) {
    ProcedureCall call;
    // Text that is not a call returns false, so Execute runs it normally. A call whose name has no
    // handler throws instead of reaching SQLite.
    if (!ParseProcedureCall(sql, call)) return false;
    for (auto& entry : procedures_) {
        if (IEquals(entry.first, call.name)) {
            entry.second(*this, call.args);
            return true;
        }
    }
    throw EDatabaseError("Could not find stored procedure '" + call.name + "'.");
}

}  // namespace kavar::db
