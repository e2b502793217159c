// The ODBC backend (SQL Server, PostgreSQL, any data source) and its diagnostics.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <unordered_map>

#include "platform/db/db_internal.h"

namespace kavar::db {

using detail::IsBlank;

namespace {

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

}  // namespace

std::unique_ptr<Backend> detail::OpenOdbcBackend(const std::string& connectString) {
    return std::make_unique<OdbcBackend>(connectString);
}

}  // namespace kavar::db
