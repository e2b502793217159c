#include "platform/db/db.h"

#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace kavar::db {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Backend interface

class Backend {
  public:
    virtual ~Backend() = default;
    virtual Dialect GetDialect() const = 0;
    virtual std::string DbmsName() const = 0;
    virtual std::int64_t Execute(const std::string& sql) = 0;
    virtual std::int64_t Execute(const std::string& sql,
                                 const std::vector<std::string>& params) = 0;
    virtual Recordset Query(const std::string& sql) = 0;
};

namespace {

// ---------------------------------------------------------------------------------------
// SQLite

// Errors after which the handle no longer reaches a sound database file.
bool SQLiteConnectionLost(int extendedCode) {
    switch (extendedCode & 0xFF) {
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return extendedCode == SQLITE_READONLY_DBMOVED;
    }
}

// A file of the database that exists and that this process may not write.
void CheckWritable(const std::string& file) {
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) return;
    throw EDatabaseError(
        "the database file " + file + " cannot be written (" + std::strerror(errno) + ")", true);
}

class SQLiteBackend final : public Backend {
  public:
    SQLiteBackend(const std::string& path, Connection::OpenMode mode)
        : path_(path), forWriting_(mode == Connection::OpenMode::ForWriting) {
        if (forWriting_)
            for (const char* suffix : {"", "-wal", "-shm"}) CheckWritable(path + suffix);
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
        if (mode == Connection::OpenMode::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw EDatabaseError(msg + " (" + path + ")");
        }
        try {
            sqlite3_extended_result_codes(db_, 1);
            // Waiting for another process's lock is what both time-outs mean here:
            // the open waits up to the connection time-out, statements up to the
            // command time-out.
            sqlite3_busy_timeout(db_, kConnectionTimeoutSec * 1000);
            // SQLite opens lazily; reading the schema proves the file is a database.
            Exec("SELECT count(*) FROM sqlite_master");
            sqlite3_busy_timeout(db_, kCommandTimeoutSec * 1000);
            if (JournalMode() == "wal") {
                Exec("PRAGMA synchronous=NORMAL");
                // A checkpoint costs two flushes whatever its size; at the default of
                // 1000 pages one came every few hundred rows of a send cycle.
                Exec("PRAGMA wal_autocheckpoint=10000");
            }
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }

    ~SQLiteBackend() override {
        for (auto& entry : cache_) sqlite3_finalize(entry.second);
        // The last connection's close checkpoints, writing into the -shm mapping: with that
        // file unwritable the write would kill the process. The log stays for the next one.
        if (forWriting_ && ::faccessat(AT_FDCWD, (path_ + "-shm").c_str(), W_OK, AT_EACCESS) != 0 &&
            errno != ENOENT)
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db_);
    }

    Dialect GetDialect() const override { return Dialect::SQLite; }
    std::string DbmsName() const override { return "SQLite"; }

    std::int64_t Execute(const std::string& sql) override {
        CheckNotMoved();
        return Exec(sql);
    }

    std::int64_t Execute(const std::string& sql, const std::vector<std::string>& params) override {
        CheckNotMoved();
        sqlite3_stmt* stmt = Cached(sql);
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
            throw EDatabaseError("the statement expects " +
                                 std::to_string(sqlite3_bind_parameter_count(stmt)) +
                                 " parameters, not " + std::to_string(params.size()));
        for (std::size_t i = 0; i < params.size(); ++i)
            // No copy: the texts outlive the step, and the bindings are cleared after it.
            Check(sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                                    static_cast<int>(params[i].size()), SQLITE_STATIC));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) Fail(rc);
        return sqlite3_changes64(db_);
    }

    Recordset Query(const std::string& sql) override {
        CheckNotMoved();
        Recordset rs;
        const char* tail = nullptr;
        sqlite3_stmt* stmt = nullptr;
        Check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail));
        if (!stmt) throw EDatabaseError("the query holds no statement");
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
        const char* end = sql.c_str() + sql.size();
        while (tail < end && (IsBlank(*tail) || *tail == ';')) ++tail;
        if (tail != end) throw EDatabaseError("a query must be a single statement");

        const int columns = sqlite3_column_count(stmt);
        std::vector<std::string> names;
        for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
        rs.SetFields(std::move(names));

        char number[32];
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) Fail(rc);
            for (int i = 0; i < columns; ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    case SQLITE_NULL:
                        rs.AppendNull();
                        break;
                    case SQLITE_INTEGER: {
                        auto r = std::to_chars(number, number + sizeof number,
                                               sqlite3_column_int64(stmt, i));
                        rs.AppendText(std::string_view(number, r.ptr - number));
                        break;
                    }
                    case SQLITE_FLOAT: {
                        auto r = std::to_chars(number, number + sizeof number,
                                               sqlite3_column_double(stmt, i));
                        rs.AppendText(std::string_view(number, r.ptr - number));
                        break;
                    }
                    default: {
                        // Text and blob alike: the bytes as stored.
                        const void* p = sqlite3_column_blob(stmt, i);
                        int n = sqlite3_column_bytes(stmt, i);
                        rs.AppendText(std::string_view(static_cast<const char*>(p), n));
                    }
                }
            }
            rs.EndRow();
        }
        return rs;
    }

  private:
    std::int64_t Exec(const std::string& sql) {
        const char* p = sql.c_str();
        const char* end = p + sql.size();
        std::int64_t changes = 0;
        while (p < end) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            Check(sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail));
            p = tail;
            if (!stmt) continue;  // blanks or a comment
            std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt,
                                                                             sqlite3_finalize);
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) Fail(rc);
            changes = sqlite3_changes64(db_);
        }
        return changes;
    }

    std::string JournalMode() {
        sqlite3_stmt* stmt = nullptr;
        Check(sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &stmt, nullptr));
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
        int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) Fail(rc);
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        return text ? text : "";
    }

    // Parameterised statements are few and repeat every row; a bounded cache keeps
    // their parsing out of the loop.
    sqlite3_stmt* Cached(const std::string& sql) {
        auto it = cache_.find(sql);
        if (it != cache_.end()) return it->second;
        if (cache_.size() >= kCacheSize) {
            for (auto& entry : cache_) sqlite3_finalize(entry.second);
            cache_.clear();
        }
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        Check(sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &stmt, &tail));
        if (!stmt) throw EDatabaseError("the statement is empty");
        cache_.emplace(sql, stmt);
        return stmt;
    }

    // A file deleted or renamed under an open handle still reads and, in WAL mode,
    // even writes fine on Linux: rows read from it would be sent and their outcome
    // written where nobody will find it. Checked where a transaction starts; inside
    // one, the check at its start holds.
    void CheckNotMoved() {
        if (!sqlite3_get_autocommit(db_)) return;
        int moved = 0;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            throw EDatabaseError("the database file was moved or deleted (" + path_ + ")", true);
        if (forWriting_) CheckWritable(path_ + "-shm");
    }

    void Check(int rc) {
        if (rc != SQLITE_OK) Fail(rc);
    }

    [[noreturn]] void Fail(int) {
        int code = sqlite3_extended_errcode(db_);
        throw EDatabaseError(sqlite3_errmsg(db_), SQLiteConnectionLost(code));
    }

    static constexpr std::size_t kCacheSize = 16;
    sqlite3* db_ = nullptr;
    std::string path_;
    bool forWriting_ = false;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// ---------------------------------------------------------------------------------------
// ODBC

struct Diagnostic {
    std::string state;
    std::string message;
    bool connectionLost = false;
};

// psqlODBC wraps the server's text: "ERROR: <text>\nDETAIL: <detail>;\nError while
// executing the query". The server's own words are kept, on one line, since every
// report is one entry of the log.
std::string CleanDriverText(std::string m) {
    for (const char* trailer :
         {";\nError while executing the query", "\nError while executing the query"}) {
        const std::size_t n = std::strlen(trailer);
        if (m.size() >= n && m.compare(m.size() - n, n, trailer) == 0) {
            m.erase(m.size() - n);
            break;
        }
    }
    // The place in a routine where it failed: the routine's own statement, not the error.
    if (std::size_t context = m.find("\nCONTEXT:"); context != std::string::npos) m.erase(context);
    for (const char* severity : {"ERROR:  ", "ERROR: "})
        if (m.rfind(severity, 0) == 0) {
            m.erase(0, std::strlen(severity));
            break;
        }
    while (!m.empty() && IsBlank(m.back())) m.pop_back();
    for (char& c : m)
        if (c == '\n' || c == '\r') c = ' ';
    return m;
}

Diagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic d;
    std::string firstError, firstWarning, errorState, warningState;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR text[2048];
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        std::string s(reinterpret_cast<char*>(state));
        std::string m = CleanDriverText(std::string(reinterpret_cast<char*>(text),
                                                    std::min<std::size_t>(len, sizeof text - 1)));
        // Class 08 is the link itself; 57P01-57P03 a server that shut down or restarts.
        if (s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03")
            d.connectionLost = true;
        // Warnings (class 01) come before the error that matters in some drivers.
        if (s.rfind("01", 0) == 0) {
            if (firstWarning.empty()) firstWarning = m, warningState = s;
        } else if (firstError.empty()) {
            firstError = m, errorState = s;
        }
    }
    if (!firstError.empty()) {
        d.message = firstError;
        d.state = errorState;
    } else {
        d.message = firstWarning;
        d.state = warningState;
    }
    if (d.message.empty()) d.message = "ODBC call failed without diagnostics";
    return d;
}

[[noreturn]] void ThrowOdbc(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic d = ReadDiagnostic(type, handle);
    throw EDatabaseError(d.message, d.connectionLost, d.state);
}

// Whether the driver knows its connection to be gone, whatever the error said.
bool ConnectionDead(SQLHDBC dbc) {
    SQLUINTEGER dead = SQL_CD_FALSE;
    return SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

class OdbcStatement {
  public:
    explicit OdbcStatement(SQLHDBC dbc) : dbc_(dbc) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_)))
            ThrowOdbc(SQL_HANDLE_DBC, dbc);
        // Not every driver honours a query time-out; a refusal is no reason to fail.
        SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kCommandTimeoutSec)), 0);
    }
    ~OdbcStatement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    // SQL_NO_DATA (an update that touched no row) is success.
    SQLRETURN Check(SQLRETURN rc) {
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            Diagnostic d = ReadDiagnostic(SQL_HANDLE_STMT, stmt_);
            throw EDatabaseError(d.message, d.connectionLost || ConnectionDead(dbc_), d.state);
        }
        return rc;
    }
    SQLHSTMT get() const { return stmt_; }

  private:
    SQLHDBC dbc_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

class OdbcBackend final : public Backend {
  public:
    explicit OdbcBackend(const std::string& connectString) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
            throw EDatabaseError("cannot allocate an ODBC environment");
        try {
            if (!SQL_SUCCEEDED(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                                             reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
                ThrowOdbc(SQL_HANDLE_ENV, env_);
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_)))
                ThrowOdbc(SQL_HANDLE_ENV, env_);
            SQLSetConnectAttr(
                dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kConnectionTimeoutSec)), 0);
            std::string in = connectString;
            SQLCHAR out[1024];
            SQLSMALLINT outLen = 0;
            SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                            SQL_NTS, out, sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
            if (!SQL_SUCCEEDED(rc)) ThrowOdbc(SQL_HANDLE_DBC, dbc_);
            connected_ = true;

            SQLCHAR name[256] = {};
            SQLSMALLINT nameLen = 0;
            if (!SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, sizeof name, &nameLen)))
                ThrowOdbc(SQL_HANDLE_DBC, dbc_);
            dbmsName_ = reinterpret_cast<char*>(name);
            dialect_ = dbmsName_.find("SQLite") != std::string::npos       ? Dialect::SQLite
                       : dbmsName_.find("PostgreSQL") != std::string::npos ? Dialect::PostgreSQL
                                                                           : Dialect::TSql;
            // The command time-out on the server itself: it ends a statement that waits
            // for another session's lock whatever the driver does with the statement
            // attribute.
            if (dialect_ == Dialect::PostgreSQL)
                Execute("SET statement_timeout = " + std::to_string(kCommandTimeoutSec * 1000));
        } catch (...) {
            Release();
            throw;
        }
    }

    ~OdbcBackend() override { Release(); }

    // An SQLite driver speaks SQLite, psqlODBC names its server "PostgreSQL"; every
    // other server we reach is SQL Server.
    Dialect GetDialect() const override { return dialect_; }
    std::string DbmsName() const override { return dbmsName_; }

    std::int64_t Execute(const std::string& sql) override {
        OdbcStatement st(dbc_);
        std::string text = sql;
        SQLRETURN rc =
            st.Check(SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS));
        return WalkResults(st, rc);
    }

    std::int64_t Execute(const std::string& sql, const std::vector<std::string>& params) override {
        if (params.empty()) return Execute(sql);
        // Prepared once per connection and kept: the statements with values repeat every
        // row, and a prepared one is neither sent nor planned again (psqlODBC keeps a named
        // statement on the server).
        Prepared& p = PreparedFor(sql);
        OdbcStatement& st = *p.statement;
        if (static_cast<SQLSMALLINT>(params.size()) != p.markers && p.markers >= 0)
            throw EDatabaseError("the statement expects " + std::to_string(p.markers) +
                                 " parameters, not " + std::to_string(params.size()));
        std::vector<SQLLEN> lengths(params.size());
        struct Reset {
            SQLHSTMT s;
            ~Reset() {
                SQLFreeStmt(s, SQL_CLOSE);
                SQLFreeStmt(s, SQL_RESET_PARAMS);
            }
        } reset{st.get()};
        for (std::size_t i = 0; i < params.size(); ++i) {
            lengths[i] = static_cast<SQLLEN>(params[i].size());
            st.Check(
                SQLBindParameter(st.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                 SQL_C_CHAR, SQL_VARCHAR, std::max<SQLULEN>(params[i].size(), 1), 0,
                                 const_cast<char*>(params[i].data()), lengths[i], &lengths[i]));
        }
        return WalkResults(st, st.Check(SQLExecute(st.get())));
    }

    Recordset Query(const std::string& sql) override {
        OdbcStatement st(dbc_);
        std::string text = sql;
        st.Check(SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS));
        SQLSMALLINT columns = 0;
        st.Check(SQLNumResultCols(st.get(), &columns));
        Recordset rs;
        std::vector<std::string> names;
        for (SQLSMALLINT i = 1; i <= columns; ++i) {
            SQLCHAR name[256] = {};
            SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            st.Check(SQLDescribeCol(st.get(), i, name, sizeof name, &nameLen, &type, &size, &digits,
                                    &nullable));
            names.emplace_back(reinterpret_cast<char*>(name));
        }
        rs.SetFields(std::move(names));

        std::string value;
        char buffer[4096];
        for (;;) {
            SQLRETURN rc = st.Check(SQLFetch(st.get()));
            if (rc == SQL_NO_DATA) break;
            for (SQLSMALLINT i = 1; i <= columns; ++i) {
                value.clear();
                bool null = false;
                for (;;) {
                    SQLLEN indicator = 0;
                    rc = st.Check(
                        SQLGetData(st.get(), i, SQL_C_CHAR, buffer, sizeof buffer, &indicator));
                    if (rc == SQL_NO_DATA) break;  // every part read
                    if (indicator == SQL_NULL_DATA) {
                        null = true;
                        break;
                    }
                    // A part fills the buffer but for its terminating zero.
                    std::size_t part = (indicator == SQL_NO_TOTAL ||
                                        indicator >= static_cast<SQLLEN>(sizeof buffer))
                                           ? sizeof buffer - 1
                                           : static_cast<std::size_t>(indicator);
                    value.append(buffer, part);
                    if (rc == SQL_SUCCESS) break;
                }
                if (null)
                    rs.AppendNull();
                else
                    rs.AppendText(value);
            }
            rs.EndRow();
        }
        return rs;
    }

  private:
    struct Prepared {
        std::unique_ptr<OdbcStatement> statement;
        SQLSMALLINT markers = -1;  // -1: the driver cannot tell
    };

    Prepared& PreparedFor(const std::string& sql) {
        auto it = prepared_.find(sql);
        if (it != prepared_.end()) return it->second;
        if (prepared_.size() >= kPreparedKept) prepared_.clear();
        Prepared p;
        p.statement = std::make_unique<OdbcStatement>(dbc_);
        std::string text = sql;
        p.statement->Check(SQLPrepare(p.statement->get(), reinterpret_cast<SQLCHAR*>(text.data()),
                                      static_cast<SQLINTEGER>(text.size())));
        SQLSMALLINT markers = 0;
        if (SQL_SUCCEEDED(SQLNumParams(p.statement->get(), &markers))) p.markers = markers;
        return prepared_.emplace(sql, std::move(p)).first->second;
    }

    // A batch reports an error of a later statement only when its results are walked,
    // so walk them all, also after a first statement that touched no row.
    static std::int64_t WalkResults(OdbcStatement& st, SQLRETURN rc) {
        std::int64_t changes = 0;
        for (;;) {
            SQLLEN count = 0;
            if (rc != SQL_NO_DATA && SQL_SUCCEEDED(SQLRowCount(st.get(), &count)) && count >= 0)
                changes = count;
            rc = st.Check(SQLMoreResults(st.get()));
            if (rc == SQL_NO_DATA) return changes;
        }
    }

    void Release() {
        prepared_.clear();  // statements before their connection
        if (dbc_ != SQL_NULL_HDBC) {
            if (connected_) SQLDisconnect(dbc_);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
            dbc_ = SQL_NULL_HDBC;
        }
        if (env_ != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, env_);
            env_ = SQL_NULL_HENV;
        }
    }

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    std::string dbmsName_;
    Dialect dialect_ = Dialect::TSql;
    static constexpr std::size_t kPreparedKept = 16;
    std::unordered_map<std::string, Prepared> prepared_;
};

// ---------------------------------------------------------------------------------------
// T-SQL's ISNULL(a, b) is SQLite's IFNULL(a, b) and PostgreSQL's COALESCE(a, b); in both
// ISNULL is a postfix operator and the server's form does not even parse. Rewritten
// outside literals, quoted names and comments, so statements written for the server run
// unchanged.

std::string AdaptIsNull(const std::string& sql, std::string_view replacement) {
    std::string out;
    out.reserve(sql.size());
    std::size_t i = 0;
    const std::size_t n = sql.size();
    auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < n) {
        char c = sql[i];
        char close = c == '\'' ? '\'' : c == '"' ? '"' : c == '[' ? ']' : c == '`' ? '`' : 0;
        if (close) {
            std::size_t end = sql.find(close, i + 1);
            end = end == std::string::npos ? n : end + 1;
            out.append(sql, i, end - i);
            i = end;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t end = sql.find('\n', i);
            end = end == std::string::npos ? n : end;
            out.append(sql, i, end - i);
            i = end;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            out.append(sql, i, end - i);
            i = end;
        } else if (isWord(c)) {
            std::size_t end = i;
            while (end < n && isWord(sql[end])) ++end;
            std::string_view word(sql.data() + i, end - i);
            std::size_t next = end;
            while (next < n && IsBlank(sql[next])) ++next;
            if (IEquals(word, "isnull") && next < n && sql[next] == '(')
                out += replacement;
            else
                out.append(word);
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Most statements hold no ISNULL at all; they run as they are, without a rewritten copy.
bool MayNeedAdapting(std::string_view sql) {
    for (std::size_t i = 0; i + 6 <= sql.size(); ++i)
        if ((sql[i] == 'i' || sql[i] == 'I') && IEquals(sql.substr(i, 6), "isnull")) return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// "EXEC [dbo].[Name] 'text',42" on a dialect without stored procedures.

struct ProcedureCall {
    std::string name;
    std::vector<std::string> args;
};

bool ParseProcedureCall(std::string_view s, ProcedureCall& call) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < s.size() && IsBlank(s[i])) ++i;
    };
    skipBlanks();
    std::string_view rest = s.substr(i);
    if (IStartsWith(rest, "EXECUTE") && rest.size() > 7 && IsBlank(rest[7]))
        i += 7;
    else if (IStartsWith(rest, "EXEC") && rest.size() > 4 && IsBlank(rest[4]))
        i += 4;
    else
        return false;
    skipBlanks();

    // Name: parts separated by ".", each bracketed or a plain identifier; the last
    // part is the procedure's name.
    for (;;) {
        std::string part;
        if (i < s.size() && s[i] == '[') {
            std::size_t close = s.find(']', i + 1);
            if (close == std::string_view::npos) return false;
            part = s.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            std::size_t start = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                                    s[i] == '#' || s[i] == '@' || s[i] == '$'))
                ++i;
            if (i == start) return false;
            part = s.substr(start, i - start);
        }
        call.name = part;
        if (i < s.size() && s[i] == '.') {
            ++i;
            continue;
        }
        break;
    }

    skipBlanks();
    bool expectArg = false;
    while (i < s.size() && s[i] != ';') {
        if (i < s.size() && (s[i] == 'N' || s[i] == 'n') && i + 1 < s.size() && s[i + 1] == '\'')
            ++i;
        if (s[i] == '\'') {
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size()) return false;
                if (s[i] == '\'') {
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        text += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s[i++];
            }
            call.args.push_back(std::move(text));
        } else {
            std::size_t start = i;
            if (s[i] == '-' || s[i] == '+') ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            if (i == start || !std::isdigit(static_cast<unsigned char>(s[i - 1]))) return false;
            call.args.emplace_back(s.substr(start, i - start));
        }
        expectArg = false;
        skipBlanks();
        if (i < s.size() && s[i] == ',') {
            ++i;
            expectArg = true;
            skipBlanks();
        } else {
            break;
        }
    }
    if (expectArg) return false;
    while (i < s.size() && (IsBlank(s[i]) || s[i] == ';')) ++i;
    return i == s.size();
}

// "EXEC [dbo].[Name] 'text',42" as PostgreSQL's "CALL Name('text', 42)". The routine
// lives in the database's search path, so the schema prefix goes; a name that is no
// plain identifier is no routine of ours.
bool ProcedureCallForPostgreSql(const std::string& sql, std::string& call) {
    ProcedureCall parsed;
    if (!ParseProcedureCall(sql, parsed)) return false;
    for (char c : parsed.name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            throw EDatabaseError("Could not find stored procedure '" + parsed.name + "'.");
    call = "CALL " + parsed.name + "(";
    // Every argument as a text literal: the server converts it to the parameter's type,
    // a number as well as a name.
    for (std::size_t i = 0; i < parsed.args.size(); ++i) {
        if (i) call += ", ";
        call += "'";
        for (char c : parsed.args[i]) {
            call += c;
            if (c == '\'') call += '\'';
        }
        call += "'";
    }
    call += ")";
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings

std::string OdbcQuote(std::string_view value) {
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
    port = std::to_string(kDefaultPostgreSqlPort);
    std::size_t colon = std::string_view::npos;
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
        std::string folder = server.substr(7);
        if (folder.empty()) folder = settings.DefaultFolder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        target.kind = ConnectionTarget::Kind::SQLiteFile;
        target.SQLitePath =
            (folder.empty() ? std::string() : folder + "/") + settings.Database + ".sqlite";
    } else if (IStartsWith(server, "odbc:")) {
        target.kind = ConnectionTarget::Kind::Odbc;
        target.OdbcConnectString = server.substr(5);
    } else if (IsPostgreSqlServer(server)) {
        target.kind = ConnectionTarget::Kind::Odbc;
        std::string host, port;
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
    if (null_) return 0;
    std::string_view t = text_;
    while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t value = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size())
        return value;
    // A real that holds a whole number (a value stored through a floating column).
    double real = 0;
    auto rr = std::from_chars(digits.data(), digits.data() + digits.size(), real);
    if (!digits.empty() && rr.ec == std::errc() && rr.ptr == digits.data() + digits.size() &&
        std::trunc(real) == real && real >= INT32_MIN && real <= INT32_MAX)
        return static_cast<std::int32_t>(real);
    throw EDatabaseError("'" + std::string(text_) + "' is not a valid integer value for field '" +
                         *name_ + "'");
}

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

Field Recordset::FieldAt(int index) const { return Value(static_cast<int>(row_), index); }

Field Recordset::Value(int row, int index) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rowCount_)
        throw EDatabaseError("no current record");
    if (index < 0 || static_cast<std::size_t>(index) >= names_.size())
        throw EDatabaseError("field index out of range");
    const Cell& c = cells_[static_cast<std::size_t>(row) * names_.size() + index];
    if (c.length == kNull) return Field(&names_[index], {}, true);
    return Field(&names_[index], std::string_view(data_).substr(c.offset, c.length), false);
}

void Recordset::SetFields(std::vector<std::string> names) {
    Clear();
    names_ = std::move(names);
}

void Recordset::AppendNull() { cells_.push_back({0, kNull}); }

void Recordset::AppendText(std::string_view text) {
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
    cells_.shrink_to_fit();
    data_.clear();
    data_.shrink_to_fit();
    rowCount_ = 0;
    row_ = 0;
}

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection() = default;
Connection::~Connection() = default;

void Connection::Open(const ConnectionSettings& settings, OpenMode mode) {
    ConnectionTarget target = ResolveTarget(settings);
    if (target.kind == ConnectionTarget::Kind::SQLiteFile)
        OpenSQLite(target.SQLitePath, mode);
    else
        OpenOdbc(target.OdbcConnectString);
}

void Connection::OpenSQLite(const std::string& path, OpenMode mode) {
    Close();
    serverPrepared_.clear();
    backend_ = std::make_unique<SQLiteBackend>(path, mode);
}

void Connection::OpenOdbc(const std::string& connectString) {
    Close();
    serverPrepared_.clear();
    backend_ = std::make_unique<OdbcBackend>(connectString);
}

void Connection::Close() noexcept { backend_.reset(); }

bool Connection::Connected() const { return backend_ != nullptr; }

Backend& Connection::Require() const {
    if (!backend_) throw EDatabaseError("the connection is closed");
    return *backend_;
}

Dialect Connection::GetDialect() const { return Require().GetDialect(); }

std::string Connection::DbmsName() const { return Require().DbmsName(); }

std::int64_t Connection::Execute(const std::string& sql) {
    Backend& backend = Require();
    switch (backend.GetDialect()) {
        case Dialect::TSql:
            return backend.Execute(sql);
        case Dialect::SQLite:
            if (RunEmulatedProcedure(sql)) return 0;
            if (!MayNeedAdapting(sql)) return backend.Execute(sql);
            return backend.Execute(AdaptIsNull(sql, "ifnull"));
        case Dialect::PostgreSQL: {
            std::string call;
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
    if (backend.GetDialect() == Dialect::TSql || !MayNeedAdapting(sql))
        return backend.Execute(sql, params);
    return backend.Execute(AdaptIsNull(sql, IsNullReplacement(backend.GetDialect())), params);
}

namespace {

// A text as a PostgreSQL escape-string literal: E'...' with "\" and "'" escaped, read alike
// whatever standard_conforming_strings says.
std::string PostgreSqlLiteral(std::string_view value) {
    std::string out = "E'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += c;
        out += c;
    }
    return out + "'";
}

// The statement with each "?" outside quotes replaced by `marker(n)`, n counting from 1.
template <typename Marker>
std::string ReplaceMarkers(const std::string& sql, std::size_t count, Marker marker) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = sql.find(c, i + 1);
            const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
            out.append(sql, i, stop - i);
            i = stop - 1;
        } else if (c == '?') {
            if (n >= count) throw EDatabaseError("the statement has more markers than values");
            out += marker(++n);
        } else {
            out += c;
        }
    }
    if (n != count) throw EDatabaseError("the statement has fewer markers than values");
    return out;
}

}  // namespace

std::string Connection::ServerPrepared(const std::string& sql,
                                       const std::vector<std::string>& params) {
    auto it = serverPrepared_.find(sql);
    if (it == serverPrepared_.end()) {
        // A statement that repeats with its values is prepared on the server once per
        // connection and then only executed: planning it costs more than running it.
        if (serverPrepared_.size() >= 16)
            return ReplaceMarkers(sql, params.size(),
                                  [&](std::size_t n) { return PostgreSqlLiteral(params[n - 1]); });
        const std::string name = "kavar_" + std::to_string(serverPrepared_.size() + 1);
        Require().Execute("PREPARE " + name + " AS " +
                          ReplaceMarkers(sql, params.size(),
                                         [](std::size_t n) { return "$" + std::to_string(n); }));
        it = serverPrepared_.emplace(sql, name).first;
    }
    std::string call = "EXECUTE " + it->second + "(";
    for (std::size_t i = 0; i < params.size(); ++i)
        call += (i ? ", " : "") + PostgreSqlLiteral(params[i]);
    return call + ")";
}

std::int64_t Connection::ExecuteBatch(const std::vector<Statement>& statements) {
    Backend& backend = Require();
    if (backend.GetDialect() == Dialect::PostgreSQL) {
        // Statements sent together run in one implicit transaction: an error rolls back
        // the ones before it.
        std::string text;
        for (const Statement& st : statements) {
            std::string one;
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
    Execute(tsql ? "BEGIN TRANSACTION" : "BEGIN");
    try {
        std::int64_t changed = 0;
        for (const Statement& st : statements)
            changed = st.Params.empty() ? Execute(st.Sql) : Execute(st.Sql, st.Params);
        Execute(tsql ? "COMMIT TRANSACTION" : "COMMIT");
        return changed;
    } catch (...) {
        try {
            Execute(tsql ? "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION" : "ROLLBACK");
        } catch (const std::exception&) {
            // The statement's own error is the one to report; a lost connection rolls back.
        }
        throw;
    }
}

Recordset Connection::Query(const std::string& sql) {
    Backend& backend = Require();
    if (backend.GetDialect() == Dialect::TSql || !MayNeedAdapting(sql)) return backend.Query(sql);
    return backend.Query(AdaptIsNull(sql, IsNullReplacement(backend.GetDialect())));
}

void Connection::RegisterProcedure(const std::string& name, Procedure procedure) {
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
