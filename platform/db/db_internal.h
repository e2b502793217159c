// Internals shared by the connection and its backends: the backend interface, the
// backends' factories and the adaptation of statements written for SQL Server to the other
// dialects. Not part of the public interface.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace kavar::db {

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

namespace detail {

inline bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

inline bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The embedded database file (sqlite.cpp) and an ODBC data source (odbc.cpp).
std::unique_ptr<Backend> OpenSQLiteBackend(const std::string& path, Connection::OpenMode mode);
std::unique_ptr<Backend> OpenOdbcBackend(const std::string& connectString);

// ISNULL(a, b) with `replacement` ("ifnull", "coalesce") in its place, outside literals,
// quoted names and comments.
std::string AdaptIsNull(const std::string& sql, std::string_view replacement);
// False when the statement certainly holds no ISNULL.
bool MayNeedAdapting(std::string_view sql);

// "EXEC [dbo].[Name] 'text',42": the procedure's name (schema dropped) and its arguments as
// text (string literals unquoted, numbers as written).
struct ProcedureCall {
    std::string name;
    std::vector<std::string> args;
};
// False when the statement is no such call.
bool ParseProcedureCall(std::string_view s, ProcedureCall& call);
// The call as PostgreSQL's "CALL Name(...)"; false when the statement is no call.
bool ProcedureCallForPostgreSql(const std::string& sql, std::string& call);

}  // namespace detail

}  // namespace kavar::db
